// The large GET replies (instance list, packet ranges, event list) of models replayed from
// recorded traffic, compared byte for byte with checked-in files: however the replies are
// taken from the model, what a client reads stays the same. QV_UPDATE_GOLDEN=1 rewrites
// the files; read the diff before committing it.
#include <gtest/gtest.h>
#include <pcap/pcap.h>

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <regex>
#include <vector>

#include "support/ApiService.h"
#include "capture/Packet.h"
#include "core/Quorvane.h"
#include "event/Event.h"

using nlohmann::json;

namespace largeRepliesGolden {

using qv2::test::ApiService;
using qv2::test::basicHeader;
using qv2::test::curl;
using qv2::test::freePort;

// Every valid frame of the fixture through the service as a file import hands it over.
int replay(qv2::Quorvane& service, const std::string& fixture)
{
    {
        std::lock_guard data(service.dataMutex);
        service.initFinished = true;  // keep the model's events
    }
    service.fileImport = true;  // no watchdogs: nothing ages while the replies are read
    const std::string path = std::string(QV_SOURCE_DIR) + "/tests/fixtures/" + fixture;
    char error[PCAP_ERRBUF_SIZE];
    pcap_t* in = pcap_open_offline_with_tstamp_precision(path.c_str(), PCAP_TSTAMP_PRECISION_NANO, error);
    if (!in)
        return 0;
    pcap_pkthdr* header;
    const u_char* bytes;
    int processed = 0;
    while (pcap_next_ex(in, &header, &bytes) == 1) {
        auto* p = new qv2::Packet(fixture, 0xFFFF, *header, bytes,
                                  qv2::PacketFlag::fromFile | qv2::PacketFlag::nanosecondPrecision);
        if (!p->isValid()) {
            delete p;
            continue;
        }
        service.onPacket(p);
        ++processed;
    }
    pcap_close(in);
    service.computeImportRates();
    // Events are dated by the wall clock and numbered by a counter of the process: give
    // them one fixed time, and ids from 0 in the order they were raised.
    std::lock_guard data(service.dataMutex);
    std::vector<qv2::event::Event*> raised(service.events.items().begin(), service.events.items().end());
    std::sort(raised.begin(), raised.end(), [](auto* a, auto* b) { return a->id < b->id; });
    for (std::size_t i = 0; i < raised.size(); ++i) {
        raised[i]->id = i;
        raised[i]->seconds = 1700000000;
        raised[i]->nanoseconds = 0;
    }
    return processed;
}

// Instance colours are drawn with std::rand, whose sequence goes on across the tests of
// one process: every "#" and six hex digits reads "#color".
std::string withoutColours(const std::string& text)
{
    static const std::regex colour("#[0-9a-f]{6}");
    return std::regex_replace(text, colour, "#color");
}

TEST(LargeRepliesGolden, RepliesOfReplayedModelsMatchTheirFiles)
{
    // Queries are percent-encoded as a browser sends them: [ is %5B, ] is %5D, " is %22.
    const char* paths[] = {
        "/api/current/instances",
        "/api/current/instances/*",
        "/api/current/instances/[-1,2]",
        "/api/current/instances/*/state",
        "/api/current/packets/[0,16]",
        "/api/current/packets/[-1,8]?instanceFilter=%5B0,1,2%5D",
        "/api/current/packets/[0,12]?messageFilter=%5B%22announce%22,%22sync%22%5D",
        "/api/current/packets/[2,5]?scopeFilter=0",
        "/api/current/packets/$3",
        "/api/events",
        "/api/events/[-1,3]",
        "/api/events/0",
        "/api/current/instances/0",
        "/api/current/instances/*/statistics",
        "/api/current/packets/count",
        "/api/current/scopes",
        "/api/current/segments",
        "/api/cache",
        "/api/cache/instances",
    };
    const std::string reader = basicHeader("reader:read");
    for (const char* fixture : {"ptp-failover.pcap", "ptp-maker-tlv.pcap", "ptp-mgmt.pcap", "ptp-v1.pcap",
                                "ptp-unicast.pcap", "ptp-udp6-e2e.pcap"}) {
        SCOPED_TRACE(fixture);
        ApiService api(json{{"http", {{"enabled", true}, {"port", freePort()}}}});
        ASSERT_GT(replay(*api.service, fixture), 0);
        std::string text;
        for (const char* path : paths) {
            const auto reply = curl("-g " + reader + " '" + api.url(path) + "'");
            text += std::string("GET ") + path + "\n" + std::to_string(reply.status) + " " + reply.body + "\n";
        }
        // The whole-model view as sent, but its packet rates, which the statistics thread
        // smooths by the wall clock.
        static const std::regex rates("\"perSecond\":\\{[^}]*\\}");
        const auto whole = curl(reader + " '" + api.url("/api/current") + "'");
        ASSERT_TRUE(whole.json().is_object());
        text += "GET /api/current without packets/perSecond\n" + std::to_string(whole.status) + " " +
                std::regex_replace(whole.body, rates, "\"perSecond\":{}") + "\n";
        // The device views, then again once a device names another as its chief: the
        // chief's "subordinates" come from the custom links then.
        const auto devices = [&](const std::string& title) {
            for (const char* path : {"/api/current/devices", "/api/current/devices/0", "/api/current/devices/-1",
                                     "/api/current/devices/*/subordinates"}) {
                const auto reply = curl("-g " + reader + " '" + api.url(path) + "'");
                text += "GET " + std::string(path) + title + "\n" + std::to_string(reply.status) + " " + reply.body +
                        "\n";
            }
        };
        devices("");
        {
            std::lock_guard data(api.service->dataMutex);
            auto& list = api.service->current.devices;
            if (list.size() >= 2)
                list.at(static_cast<std::uint32_t>(list.size() - 1))->setCustomChief(list.at(0)->id);
        }
        devices(" with a custom chief");
        const std::string base = std::string(fixture).substr(0, std::string(fixture).size() - 5);
        const std::string golden = std::string(QV_SOURCE_DIR) + "/tests/api/golden/" + base + ".txt";
        if (std::getenv("QV_UPDATE_GOLDEN"))
            qv2::test::writeFile(golden, text);
        EXPECT_EQ(withoutColours(text), withoutColours(qv2::test::readFile(golden))) << "golden " << golden;
    }
}

} // namespace largeRepliesGolden
