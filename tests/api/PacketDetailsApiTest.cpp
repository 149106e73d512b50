// The packet view of the REST API: the details route of an imported capture file answers
// the packet's own dissection tree.
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <thread>

#include "support/ApiService.h"
#include "capture/Packet.h"
#include "core/Quorvane.h"

using nlohmann::json;
using qv2::test::ApiService;
using qv2::test::basicHeader;
using qv2::test::curl;
using qv2::test::freePort;

namespace packetDetailsApi {

// Imports a capture file, waits for its packets to reach the model, then compares the details
// route with the tree that Packet::toJson builds in the same process. The expected tree is taken
// under dataMutex, and the packet is then asked for over HTTP by its id rather than its position.
TEST(PacketDetailsApi, DetailsRouteEqualsThePacketsTree)
{
    const std::string reader = basicHeader("reader:read");
    ApiService api(json{{"http", {{"enabled", true}, {"port", freePort()}}}});
    json withImport = api.service->getConfig();
    withImport["capture"] = {{"file", std::string(QV_SOURCE_DIR) + "/tests/fixtures/ptp-mgmt.pcap"}};
    api.service->setConfig(withImport, "");
    api.service->applyConfig(0);
    // ptp-mgmt.pcap holds 30 management messages: 10 GETs and 20 responses.
    json count = json::object();
    // Waits at most 100 * 100 ms, about 10 seconds.
    for (int i = 0; i < 100 && count.value("total", 0) != 30; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        count = curl(reader + " " + api.url("/api/current/packets/count")).json();
        // value() throws on anything but an object, so another reply counts as zero packets.
        if (!count.is_object())
            count = json::object();
    }
    ASSERT_EQ(count.value("total", 0), 30) << count.dump();

    int compared = 0;
    // The first, the second and the last of the 30.
    for (const std::size_t index : {0u, 1u, 29u}) {
        std::int64_t id = -1;
        json expected;
        {
            // Released before the request, so the service can lock the model to answer it.
            std::lock_guard data(api.service->dataMutex);
            const qv2::Packet* packet = api.service->current.packets[static_cast<std::uint32_t>(index)];
            id = packet->id;
            expected = packet->toJson("details");
        }
        SCOPED_TRACE("packet " + std::to_string(id));
        // The single quotes keep the shell from expanding $ and the id.
        const auto reply = curl(reader + " '" + api.url("/api/current/packets/$" + std::to_string(id) + "/details") + "'");
        EXPECT_EQ(reply.status, 200);
        EXPECT_EQ(reply.headers.at("content-type").rfind("application/json", 0), 0u);
        EXPECT_EQ(reply.json(), expected);
        // Two trees that both lack the management data would also be equal.
        EXPECT_TRUE(expected.contains("ptp2ManagementData")) << expected.dump();
        ++compared;
    }
    EXPECT_EQ(compared, 3);
}

} // namespace packetDetailsApi
