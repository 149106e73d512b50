// Capture sources run through the service: capture-file imports against tcpdump's count
// with the same filter, the fallback for a missing file, a damaged file, and the remote
// client against a small server speaking the remote-capture protocol.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pcap/pcap.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <thread>

#include "capture/Capture.h"
#include "capture/LoopBackoff.h"
#include "capture/PacketFrames.h"
#include "capture/RemoteProtocol.h"
#include "core/Quorvane.h"
#include "support/TestSupport.h"

namespace qv2::test {
namespace {

using nlohmann::json;

// Ends in a slash, so the tests append a bare file name. QV_SOURCE_DIR has to be defined by the
// build as a string.
const std::string fixtures = std::string(QV_SOURCE_DIR) + "/tests/fixtures/";

// A service applied with the given capture section, logging to a file.
class CaptureService : public ::testing::Test {
protected:
    // Makes the service, stores the configuration and applies it, in that order. It overwrites the
    // pointer without deleting what was there, so a test that calls it once per round must delete
    // the service and set the pointer to null before the next call.
    void start(const json& capture)
    {
        service = new Quorvane(0, 0);
        // The log file is the only log output left on, because the tests check messages by reading
        // it back through log(). The HTTP interface is off, as no test here needs it.
        service->setConfig({{"logging",
                             {{"standardStreams", {{"enabled", false}}},
                              {"syslog", {{"enabled", false}}},
                              {"file", {{"enabled", true}, {"severity", "debug"}, {"filename", dir.file("log")}}}}},
                            {"api", {{"http", {{"enabled", false}}}}},
                            {"capture", capture}},
                           "");
        service->applyConfig(0);
    }
    // Also runs when an ASSERT leaves the test early, so a service from an unfinished round is
    // freed here. Deleting null is allowed, which covers the tests that have already freed theirs.
    void TearDown() override { delete service; }

    // Takes dataMutex itself, so the tests call it before they open their own block under that
    // lock.
    std::size_t packets()
    {
        std::lock_guard data(service->dataMutex);
        return service->current.packets.size();
    }
    // Waits until the only capture has ended by itself (at most 30 s).
    bool importEnded()
    {
        // 300 rounds of 100 ms make the 30 s. The lock ends with the inner block, before the
        // sleep, so the service can take stateMutex between two looks.
        for (int i = 0; i < 300; ++i) {
            {
                std::lock_guard state(service->stateMutex);
                // The size is checked first because at(0) needs an entry. Having no capture, or
                // more than one, counts as not ended, so a test that expects a single import also
                // fails here when further captures were made.
                if (service->captures.size() == 1 && !service->captures.at(0)->isRunning())
                    return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return false;
    }
    std::string log() { return readFile(dir.file("log")); }

    // The directory must outlive the service that writes its log into it. TearDown() deletes the
    // service before the fixture's members are destroyed, so this holds.
    TempDir dir;
    Quorvane* service = nullptr;
};

TEST_F(CaptureService, FileImportKeepsWhatTheCaptureFilterPasses)
{
    // One service per fixture file, so the packet count and the log of a round come from that
    // import. The log file keeps its name between rounds, which is why the messages looked for
    // include the path of the capture file.
    for (const char* name : {"ptp-l2-e2e.pcap", "ptp-udp4-e2e.pcap", "ptp-udp6-e2e.pcap", "ptp-vlan.pcap",
                             "ptp-two-domains.pcap", "ptp-mgmt.pcap", "ptp-v1.pcap"}) {
        SCOPED_TRACE(name);
        const std::string file = fixtures + name;
        // tcpdump gets the very filter string the capture uses, so the expected count follows the
        // filter when that changes. If tcpdump prints no number, std::stoi throws and the test
        // fails rather than comparing with 0.
        const int expected =
            std::stoi(run("tcpdump -r " + file + " --count '" + capture::captureFilter + "' 2>/dev/null"));
        // Without this, a filter that passes nothing would give 0 on both sides and the comparison
        // below would hold.
        ASSERT_GT(expected, 0);
        // An interface is configured beside the file on purpose: importEnded() wants exactly one
        // capture, so the test also shows that no live capture is made during a file import.
        start({{"file", file}, {"interfaces", json::array({"lo"})}});
        ASSERT_TRUE(importEnded());
        EXPECT_TRUE(service->fileImport);
        EXPECT_EQ(packets(), static_cast<std::size_t>(expected));
        {
            std::lock_guard data(service->dataMutex);
            const capture::Capture* import = service->captures.at(0);
            EXPECT_EQ(import->type, capture::CaptureType::file);
            EXPECT_TRUE(import->nanosecondPrecision);
        }
        // Read as soon as the import has stopped running and before the service is deleted, so the
        // closing message has to be in the file by then and cannot come from the shutdown.
        const std::string text = log();
        EXPECT_NE(text.find("Capture file " + file + " is being imported"), std::string::npos) << text;
        EXPECT_NE(text.find("Capture file " + file + " closed"), std::string::npos) << text;
        delete service;
        // TearDown() deletes whatever the pointer holds, so leaving the old address here would
        // free the last service twice.
        service = nullptr;
    }
}

TEST_F(CaptureService, MissingFileFallsBackToLiveCapture)
{
    // With an initDuration of 0 there is no initialization phase to wait for, so isInitialized()
    // can be checked right after start().
    start({{"file", dir.file("missing.pcap")}, {"initDuration", 0}});
    EXPECT_FALSE(service->fileImport);
    EXPECT_TRUE(service->isCaptureRunning());
    EXPECT_TRUE(service->isInitialized());
    const std::string text = log();
    EXPECT_NE(text.find("warning: Capture file " + dir.file("missing.pcap") +
                        " does not exist or may not be used. Falling back to live capture..."),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("info: Starting capture thread(s), initialization phase disabled"), std::string::npos);
}

TEST_F(CaptureService, DamagedFileEndsTheImport)
{
    // The last record cut short: libpcap reports it, and the import ends there.
    const std::string file = dir.file("cut.pcap");
    // The cut is made on a copy in the temporary directory, since the other tests read the same
    // fixture.
    std::filesystem::copy_file(fixtures + "ptp-l2-e2e.pcap", file);
    std::filesystem::resize_file(file, std::filesystem::file_size(file) - 10);
    start({{"file", file}});
    ASSERT_TRUE(importEnded());
    // The frames before the damaged record stay in the model: the import ends early but takes
    // nothing back.
    EXPECT_EQ(packets(), 199u);
    EXPECT_NE(log().find("truncated"), std::string::npos) << log();
}

// A remote-capture server for one client: answers the init, then sends every frame of a
// fixture as a packet message, and keep-alives until the client goes.
class TestServer {
public:
    TestServer(std::int32_t encType, std::string key, std::string fixture)
        : encType_(encType), key_(std::move(key)), fixture_(std::move(fixture))
    {
        // The socket listens before the constructor returns, so a client may connect at once, even
        // if the thread has not reached accept() yet: the connection waits in the backlog.
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // Zeroing the structure leaves the port at 0, which lets the system pick a free one.
        // getsockname() then tells which, and the test puts that port into the service's
        // configuration.
        sockaddr_in address = {};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
        ::listen(listener_, 1);
        socklen_t length = sizeof address;
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
        port = ntohs(address.sin_port);
        // Started last, when every member that serve() reads has its value.
        thread_ = std::thread([this] { serve(); });
    }
    ~TestServer()
    {
        // The order matters: stop_ ends the waits in serve(), the join makes sure the thread no
        // longer uses the listener, and only then is it closed. Those waits look at stop_ about
        // every 100 ms, so they delay the end by no more than that.
        stop_ = true;
        thread_.join();
        ::close(listener_);
    }

    std::uint16_t port = 0;
    int sent = 0;

private:
    // Waits up to 30 s in steps of 100 ms, so that stop_ is noticed in between. Any event poll()
    // reports counts, a hang-up too: the recv() that follows then returns 0 or less and the caller
    // leaves its loop.
    bool waitFor(int fd, short events)
    {
        for (int i = 0; i < 300 && !stop_; ++i) {
            pollfd p = {fd, events, 0};
            if (::poll(&p, 1, 100) > 0)
                return true;
        }
        return false;
    }
    void serve()
    {
        if (!waitFor(listener_, POLLIN))
            return;
        const int client = ::accept(listener_, nullptr, nullptr);
        std::uint8_t buffer[remote::remoteBufferSize];
        std::size_t got = 0;
        // TCP may deliver the header in pieces, so each recv() asks only for the bytes still
        // missing and appends them at the place reached.
        while (got < remote::remoteHeaderSize && waitFor(client, POLLIN)) {
            const ssize_t n = ::recv(client, buffer + got, remote::remoteHeaderSize - got, 0);
            if (n <= 0)
                break;
            got += static_cast<std::size_t>(n);
        }
        const auto init = remote::RemoteMessageHeader::readFrom(buffer);
        // Only a whole and valid init is answered. Otherwise the connection is closed without a
        // byte sent.
        if (got == remote::remoteHeaderSize && remote::isValidInit(init)) {
            std::uint8_t out[remote::remoteBufferSize];
            ::send(client, out, remote::buildInitResponse(out, init, encType_, key_), MSG_NOSIGNAL);
            char error[PCAP_ERRBUF_SIZE];
            // At nanosecond precision libpcap puts nanoseconds into tv_usec, whatever its name
            // says, and the fraction below is filled from it unconverted. If the file cannot be
            // opened the result is null, no packets are sent and only keep-alives follow.
            pcap_t* in = pcap_open_offline_with_tstamp_precision(fixture_.c_str(), PCAP_TSTAMP_PRECISION_NANO, error);
            pcap_pkthdr* header;
            const u_char* bytes;
            while (in && pcap_next_ex(in, &header, &bytes) == 1) {
                remote::PacketRecord record;
                record.seconds = static_cast<std::uint32_t>(header->ts.tv_sec);
                record.fraction = static_cast<std::uint32_t>(header->ts.tv_usec);
                record.caplen = header->caplen;
                // Both lengths are set to the captured one, so the client sees a complete frame
                // even where the fixture holds a shortened one.
                record.len = header->caplen;
                record.source = "eth0";
                record.flags = 0x08;
                record.frame = bytes;
                std::uint8_t payload[remote::remoteBufferSize];
                const std::size_t length = remote::encodePacketRecord(record, payload, sizeof payload);
                remote::RemoteMessageHeader head;
                // The header is filled in host byte order first, with the length of the encoded
                // record, and converted once after that. Setting a field after the conversion
                // would leave it in the wrong order.
                head.init(remote::RemoteMessageType::packet, static_cast<std::uint8_t>(encType_),
                          static_cast<std::uint16_t>(length));
                head.toNetworkOrder();
                // A size of 0 means no message was built. A frame counts as sent only when send()
                // took the whole message, so the test can compare the count with what reached the
                // model.
                const std::size_t size = remote::buildMessage(out, head, payload, encType_, key_);
                if (size > 0 && ::send(client, out, size, MSG_NOSIGNAL) == static_cast<ssize_t>(size))
                    ++sent;
            }
            if (in)
                pcap_close(in);
            // Keeps the connection open until the destructor sets stop_, as a failed send does not
            // end the loop. MSG_NOSIGNAL matters here: once the client has gone, sending would
            // otherwise raise SIGPIPE and end the test program.
            while (!stop_) {
                ::send(client, out, remote::buildKeepAlive(out, encType_), MSG_NOSIGNAL);
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
        }
        ::close(client);
    }

    std::int32_t encType_;
    std::string key_;
    std::string fixture_;
    int listener_ = -1;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

TEST_F(CaptureService, RemoteClientFillsTheModelWithTheServersPackets)
{
    const std::string key = "0123456789abcdef0123456789ABCDEF";
    // The number goes to the server and the name into the client's configuration, so the test also
    // ties the two forms of the encryption type together.
    for (const auto& [encType, name] : {std::pair{0, "none"}, std::pair{1, "aes-256"}}) {
        SCOPED_TRACE(name);
        TestServer server(encType, key, fixtures + "ptp-udp4-e2e.pcap");
        start({{"initDuration", 0},
               {"remoteConnections",
                json::array({{{"host", "127.0.0.1"}, {"port", server.port}, {"encType", name}, {"encKey", key}}})}});
        ASSERT_EQ(service->captures.size(), 1u);
        // Waits at most 10 s and stops as soon as 180 packets are there. The exact comparison
        // follows separately, so too many packets fail as well.
        for (int i = 0; i < 100 && packets() < 180; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        EXPECT_EQ(server.sent, 180);
        EXPECT_EQ(packets(), 180u);
        {
            std::lock_guard data(service->dataMutex);
            ASSERT_GT(service->current.packets.size(), 0u);
            const Packet* first = service->current.packets.at(0);
            // The server names only the interface. The client adds the host, which keeps equal
            // interface names on different servers apart.
            EXPECT_EQ(first->source, "eth0@127.0.0.1");
            EXPECT_TRUE(first->flags & PacketFlag::remote);
        }
        EXPECT_NE(log().find("Connection to remote capture server 127.0.0.1 established"), std::string::npos)
            << log();
        delete service;
        service = nullptr;
    }
}


// The filters of a live capture, in their order: each case names what differs from a capture
// without filters and one frame, and whether the frame reaches the model.
TEST_F(PacketTest, HandlePacketFilters)
{
    service->initFinished = true;
    // The defaults are the values under which nothing is filtered, as the first case shows, so a
    // case names only the filter it is about. The domain uses -1 for this because 0 is a real
    // domain.
    struct Filters {
        std::int32_t version = 0;
        std::string subdomain{};
        std::int16_t domain = -1;
        std::int32_t protocol = 0;
        std::vector<std::string> addresses{};
        std::vector<std::int32_t> kinds{};  // none: every kind
        std::int32_t action = ManagementAction::invalid;
    };
    struct Case {
        const char* what;
        Filters filters;
        FrameSpec frame;
        bool passes;
    };
    const FrameSpec v1Sync{.ptpVersion = 1, .messageType = 0};
    const FrameSpec management{.messageType = 0x0D, .management = ManagementAction::get};
    // A filter on a field that a frame's PTP version lacks lets that frame through: a domain
    // filter passes v1 frames and a subdomain filter passes v2 frames.
    const Case cases[] = {
        {"no filter", {}, {}, true},
        {"version v2, v1 frame", {.version = PtpVersion::v2}, v1Sync, false},
        {"version v2, v2 frame", {.version = PtpVersion::v2}, {}, true},
        {"version any, v1 frame", {.version = PtpVersion::any}, v1Sync, true},
        {"domain 4, domain 4", {.domain = 4}, {.domain = 4}, true},
        {"domain 4, domain 0", {.domain = 4}, {}, false},
        {"domain 4, v1 frame (no domain)", {.domain = 4}, v1Sync, true},
        {"subdomain _ALT, v1 _ALT", {.subdomain = "_ALT"}, {.ptpVersion = 1, .subdomain = "_ALT"}, true},
        {"subdomain _ALT, v1 _DFLT", {.subdomain = "_ALT"}, v1Sync, false},
        {"subdomain _ALT, v2 frame", {.subdomain = "_ALT"}, {}, true},
        // All 16 bytes of the name count: a name that differs only in its last byte is another.
        {"subdomain of 16, same 16", {.subdomain = "0123456789abcdef"},
         {.ptpVersion = 1, .subdomain = "0123456789abcdef"}, true},
        {"subdomain of 15, frame with a 16th byte", {.subdomain = "0123456789abcde"},
         {.ptpVersion = 1, .subdomain = "0123456789abcdeX"}, false},
        {"transport 802.3, 802.3", {.protocol = Transport::ieee8023}, {.wire = Wire::l2}, true},
        {"transport 802.3, UDP/IPv4", {.protocol = Transport::ieee8023}, {}, false},
        {"transport any, UDP/IPv6", {.protocol = Transport::any}, {.wire = Wire::udp6}, true},
        {"address listed", {.addresses = {"10.0.0.1", "192.168.1.10"}}, {}, true},
        {"address not listed", {.addresses = {"192.168.1.11"}}, {}, false},
        {"kinds announce, sync", {.kinds = {MessageKind::announce}}, {}, false},
        {"kinds announce, announce", {.kinds = {MessageKind::announce}}, {.messageType = 0x0B}, true},
        {"action get, get", {.action = ManagementAction::get}, management, true},
        {"action get, set",
         {.action = ManagementAction::get},
         {.messageType = 0x0D, .management = ManagementAction::set},
         false},
        {"action every, set", {}, {.messageType = 0x0D, .management = ManagementAction::set}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::array<bool, 16> kinds;
        // An empty list means every kind, so all entries start true. With a list they start false
        // and the loop sets those named: for {announce} only the announce entry is true.
        kinds.fill(c.filters.kinds.empty());
        for (std::int32_t kind : c.filters.kinds)
            kinds[static_cast<std::size_t>(kind)] = true;
        // On an interface that does not exist the capture thread ends at once: the frames
        // come from the test alone.
        capture::Capture capture("qv-none", "", 0xFFFF, capture::ManagementSettings(), capture::MonitorSettings(),
                                 false, c.filters.version, c.filters.subdomain, c.filters.domain, c.filters.protocol,
                                 c.filters.addresses, kinds, c.filters.action, true, false, false);
        const std::vector<std::uint8_t> frame = buildFrame(c.frame);
        pcap_pkthdr header{};
        header.ts.tv_sec = 1700000000;
        header.caplen = header.len = static_cast<std::uint32_t>(frame.size());
        // The cases share one service and its packets add up, so each case looks at the growth,
        // which is 1 or 0. The lock is released before handlePacket() is called.
        std::size_t before;
        {
            std::lock_guard data(service->dataMutex);
            before = service->current.packets.size();
        }
        capture.handlePacket(&header, frame.data());
        std::lock_guard data(service->dataMutex);
        EXPECT_EQ(service->current.packets.size() - before, c.passes ? 1u : 0u);
    }
}

TEST_F(PacketTest, CaptureJson)
{
    const std::string key(32, 'k');
    // The expected values of the two nested objects come from their own toJson(), so this test
    // covers where they appear and not what is in them.
    const auto management = [](const capture::Capture& c) { return c.management.toJson(); };
    const auto monitor = [](const capture::Capture& c) { return c.echolineMonitor.toJson(); };
    capture::Capture plain(capture::CaptureType::interface, "qv-none", "", 0xFFFF);
    capture::Capture named("qv-none", "uplink", 3, capture::ManagementSettings(), capture::MonitorSettings(), true,
                           0, "", -1, 0, {}, {}, ManagementAction::invalid, true, false, true);
    capture::Capture file(capture::CaptureType::file, "/no/such.pcap", "ignored", 0xFFFF);
    capture::Capture none("10.0.0.1", 5000, EncryptionType::none, "", "", 0xFFFF);
    capture::Capture aes("10.0.0.2", 5001, EncryptionType::aes256, key, "peer", 0xFFFF);
    capture::Capture odd("10.0.0.3", 5002, 7, "x", "", 0xFFFF);
    struct Case {
        const capture::Capture* capture;
        std::int64_t index;
        json expected;
    };
    // Shows which keys are left out: "_index" for -1 but not for 0, an empty alias, an empty key,
    // and the alias of a file capture even when one was given. An encryption type without a name
    // prints "unknown" and still shows its key.
    const Case cases[] = {
        {&plain, -1,
         {{"id", plain.id}, {"type", "interface"}, {"name", "qv-none"}, {"management", management(plain)},
          {"echolineMonitor", monitor(plain)}, {"captureTimeOffsets", false}, {"hardwareTimestamps", false},
          {"noMeasurements", false}}},
        {&named, 2,
         {{"id", named.id}, {"_index", 2}, {"type", "interface"}, {"name", "qv-none"}, {"alias", "uplink"},
          {"management", management(named)}, {"echolineMonitor", monitor(named)}, {"captureTimeOffsets", true},
          {"hardwareTimestamps", false}, {"noMeasurements", true}}},
        {&file, 0, {{"id", file.id}, {"_index", 0}, {"type", "file"}, {"file", "/no/such.pcap"}}},
        {&none, -1, {{"id", none.id}, {"type", "remote"}, {"host", "10.0.0.1"}, {"port", 5000}, {"encType", "none"}}},
        {&aes, -1,
         {{"id", aes.id}, {"type", "remote"}, {"host", "10.0.0.2"}, {"port", 5001}, {"encType", "aes-256"},
          {"encKey", key}, {"alias", "peer"}}},
        {&odd, -1,
         {{"id", odd.id}, {"type", "remote"}, {"host", "10.0.0.3"}, {"port", 5002}, {"encType", "unknown"},
          {"encKey", "x"}}},
    };
    std::lock_guard data(service->dataMutex);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expected.dump());
        EXPECT_EQ(c.capture->toJson(c.index), c.expected);
    }
}

TEST_F(CaptureService, CaptureSectionKeysAsRead)
{
    const std::string key(32, 'k');
    // Only the first two entries are usable. The others each break one rule: key length,
    // encryption name, type or range of the port, a missing port, type or family of the host, or
    // not being an object at all.
    const json remote = json::array({
        {{"host", "127.0.0.1"}, {"port", 9}, {"encType", "none"}, {"alias", "plain"}},
        {{"host", "127.0.0.1"}, {"port", 9}, {"encType", "aes-256"}, {"encKey", key}, {"alias", "secret"}},
        {{"host", "127.0.0.1"}, {"port", 9}, {"encType", "aes-256"}, {"encKey", key.substr(1)}},  // 31 characters
        {{"host", "127.0.0.1"}, {"port", 9}, {"encType", "des"}},
        {{"host", "127.0.0.1"}, {"port", "9"}},
        {{"host", "127.0.0.1"}, {"port", 65545}},  // would be port 9 cut to 16 bits
        {{"host", "127.0.0.1"}, {"port", 0}},
        {{"host", "127.0.0.1"}},
        {{"host", 2130706433}, {"port", 9}},
        {{"host", "::1"}, {"port", 9}},  // connected over IPv4 only: refused at once
        "127.0.0.1:9",
    });
    // The interface does not exist: its capture is not made, but its object is converted.
    start({{"initDuration", 0},
           {"captureTimeOffset", {{"enabled", true}, {"threshold", 500}, {"deltaThreshold", 100}}},
           {"interfaces", json::array({{{"name", "qv-none"}, {"noMeasurements", true}}})},
           {"remoteConnections", remote}});
    const json config = service->getConfig();
    // The legacy switch moved onto the interfaces, its limits into "statistics".
    EXPECT_EQ(config["capture"]["captureTimeOffset"], (json{{"threshold", 500}, {"deltaThreshold", 100}}));
    // Enabling the old switch sets captureTimeOffsets on the interface, and the noMeasurements
    // given there does not survive the conversion.
    EXPECT_EQ(config["capture"]["interfaces"][0], (json{{"name", "qv-none"}, {"captureTimeOffsets", true}}));
    // Each old limit becomes one warning threshold: 500 goes to "cto" and 100 to "ctoDelta". The
    // service then holds two thresholds in effect, as checked below.
    EXPECT_EQ(config["statistics"],
              (json{{"thresholds",
                     {{{"metric", "cto"}, {"severity", "warning"}, {"threshold", 500}},
                      {{"metric", "ctoDelta"}, {"severity", "warning"}, {"threshold", 100}}}}}));
    {
        std::lock_guard data(service->dataMutex);
        EXPECT_EQ(service->thresholds.size(), 2u);
    }
    std::vector<std::string> aliases;
    {
        std::lock_guard state(service->stateMutex);
        for (capture::Capture* capture : service->captures.items()) {
            EXPECT_EQ(capture->type, capture::CaptureType::remote);
            aliases.push_back(capture->alias);
        }
    }
    // The refused entries have no alias, so one accepted by mistake would show up as an empty
    // string. Comparing the whole list also checks that the order of the configuration is kept.
    EXPECT_EQ(aliases, (std::vector<std::string>{"plain", "secret"}));
    EXPECT_NE(log().find("error: Could not connect to remote server ::1: only IPv4 addresses are supported!"),
              std::string::npos)
        << log();

    // With "statistics" in the document the legacy object simply goes.
    json document = config;
    // Emptied so that the second apply has no remote servers to connect to.
    document["capture"]["remoteConnections"] = json::array();
    service->setConfig(document, "");
    service->applyConfig(0);
    EXPECT_FALSE(service->getConfig()["capture"].contains("captureTimeOffset"));
    // Unchanged statistics show that the limits are not converted a second time, which would list
    // each threshold twice.
    EXPECT_EQ(service->getConfig()["statistics"], config["statistics"]);
}

// A live loop that keeps failing: the pause doubles up to 10 s, the error is logged at once
// and then once a minute with the count held back, and a quiet minute starts it all again.
TEST(LoopBackoff, DoublesThePauseAndThinsTheLog)
{
    using namespace std::chrono;
    capture::LoopBackoff backoff;
    // A made-up start time. fail() gets the time as an argument, so the test covers more than
    // three minutes without sleeping.
    const auto t0 = capture::LoopBackoff::Clock::time_point() + hours(1);
    struct Step {
        milliseconds at;
        milliseconds pause;
        bool log;
        std::uint32_t heldBack;
    };
    // At 12700 ms doubling 6400 would give 12800, so the 10000 cap applies. The nine failures from
    // 100 to 52700 ms are held back and reported at 60000, a full minute after the first log,
    // while the pause stays at its cap. The failure at 70000 is held back too; the next comes 120
    // s later, so the pause starts again at 100 and the log reports that one.
    const Step steps[] = {
        {0ms, 100ms, true, 0},           {100ms, 200ms, false, 0},       {300ms, 400ms, false, 0},
        {700ms, 800ms, false, 0},        {1500ms, 1600ms, false, 0},     {3100ms, 3200ms, false, 0},
        {6300ms, 6400ms, false, 0},      {12700ms, 10000ms, false, 0},   {22700ms, 10000ms, false, 0},
        {52700ms, 10000ms, false, 0},    {60000ms, 10000ms, true, 9},    {70000ms, 10000ms, false, 0},
        {190000ms, 100ms, true, 1},      {190100ms, 200ms, false, 0},
    };
    // The steps build on each other through the state kept in backoff, so they must run in order
    // of time. A step that is not logged reports 0 held back.
    for (const Step& step : steps) {
        SCOPED_TRACE(step.at.count());
        const capture::LoopBackoff::Step got = backoff.fail(t0 + step.at);
        EXPECT_EQ(got.pause, step.pause);
        EXPECT_EQ(got.log, step.log);
        EXPECT_EQ(got.heldBack, step.heldBack);
    }
}

} // namespace
} // namespace qv2::test
