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
#include <thread>

#include "capture/Capture.h"
#include "capture/RemoteProtocol.h"
#include "core/Quorvane.h"
#include "support/TestSupport.h"

namespace qv2::test {
namespace {

using nlohmann::json;

const std::string fixtures = std::string(QV_SOURCE_DIR) + "/tests/fixtures/";

// A service applied with the given capture section, logging to a file.
class CaptureService : public ::testing::Test {
protected:
    void start(const json& capture)
    {
        service = new Quorvane(0, 0);
        service->setConfig({{"logging",
                             {{"standardStreams", {{"enabled", false}}},
                              {"syslog", {{"enabled", false}}},
                              {"file", {{"enabled", true}, {"severity", "debug"}, {"filename", dir.file("log")}}}}},
                            {"api", {{"http", {{"enabled", false}}}}},
                            {"capture", capture}},
                           "");
        service->applyConfig(0);
    }
    void TearDown() override { delete service; }

    std::size_t packets()
    {
        std::lock_guard data(service->dataMutex);
        return service->current.packets.size();
    }
    // Waits until the only capture has ended by itself (at most 30 s).
    bool importEnded()
    {
        for (int i = 0; i < 300; ++i) {
            {
                std::lock_guard state(service->stateMutex);
                if (service->captures.size() == 1 && !service->captures.at(0)->isRunning())
                    return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return false;
    }
    std::string log() { return readFile(dir.file("log")); }

    TempDir dir;
    Quorvane* service = nullptr;
};

TEST_F(CaptureService, FileImportKeepsWhatTheCaptureFilterPasses)
{
    for (const char* name : {"ptp-l2-e2e.pcap", "ptp-udp4-e2e.pcap", "ptp-udp6-e2e.pcap", "ptp-vlan.pcap",
                             "ptp-two-domains.pcap", "ptp-mgmt.pcap", "ptp-v1.pcap"}) {
        SCOPED_TRACE(name);
        const std::string file = fixtures + name;
        const int expected =
            std::stoi(run("tcpdump -r " + file + " --count '" + capture::captureFilter + "' 2>/dev/null"));
        ASSERT_GT(expected, 0);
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
        const std::string text = log();
        EXPECT_NE(text.find("Capture file " + file + " is being imported"), std::string::npos) << text;
        EXPECT_NE(text.find("Capture file " + file + " closed"), std::string::npos) << text;
        delete service;
        service = nullptr;
    }
}

TEST_F(CaptureService, MissingFileFallsBackToLiveCapture)
{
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
    std::filesystem::copy_file(fixtures + "ptp-l2-e2e.pcap", file);
    std::filesystem::resize_file(file, std::filesystem::file_size(file) - 10);
    start({{"file", file}});
    ASSERT_TRUE(importEnded());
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
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address = {};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
        ::listen(listener_, 1);
        socklen_t length = sizeof address;
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
        port = ntohs(address.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    ~TestServer()
    {
        stop_ = true;
        thread_.join();
        ::close(listener_);
    }

    std::uint16_t port = 0;
    int sent = 0;

private:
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
        while (got < remote::remoteHeaderSize && waitFor(client, POLLIN)) {
            const ssize_t n = ::recv(client, buffer + got, remote::remoteHeaderSize - got, 0);
            if (n <= 0)
                break;
            got += static_cast<std::size_t>(n);
        }
        const auto init = remote::RemoteMessageHeader::readFrom(buffer);
        if (got == remote::remoteHeaderSize && remote::isValidInit(init)) {
            std::uint8_t out[remote::remoteBufferSize];
            ::send(client, out, remote::buildInitResponse(out, init, encType_, key_), MSG_NOSIGNAL);
            char error[PCAP_ERRBUF_SIZE];
            pcap_t* in = pcap_open_offline_with_tstamp_precision(fixture_.c_str(), PCAP_TSTAMP_PRECISION_NANO, error);
            pcap_pkthdr* header;
            const u_char* bytes;
            while (in && pcap_next_ex(in, &header, &bytes) == 1) {
                remote::PacketRecord record;
                record.seconds = static_cast<std::uint32_t>(header->ts.tv_sec);
                record.fraction = static_cast<std::uint32_t>(header->ts.tv_usec);
                record.caplen = header->caplen;
                record.len = header->caplen;
                record.source = "eth0";
                record.flags = 0x08;
                record.frame = bytes;
                std::uint8_t payload[remote::remoteBufferSize];
                const std::size_t length = remote::encodePacketRecord(record, payload, sizeof payload);
                remote::RemoteMessageHeader head;
                head.init(remote::RemoteMessageType::packet, static_cast<std::uint8_t>(encType_),
                          static_cast<std::uint16_t>(length));
                head.toNetworkOrder();
                const std::size_t size = remote::buildMessage(out, head, payload, encType_, key_);
                if (size > 0 && ::send(client, out, size, MSG_NOSIGNAL) == static_cast<ssize_t>(size))
                    ++sent;
            }
            if (in)
                pcap_close(in);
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
    for (const auto& [encType, name] : {std::pair{0, "none"}, std::pair{1, "aes-256"}}) {
        SCOPED_TRACE(name);
        TestServer server(encType, key, fixtures + "ptp-udp4-e2e.pcap");
        start({{"initDuration", 0},
               {"remoteConnections",
                json::array({{{"host", "127.0.0.1"}, {"port", server.port}, {"encType", name}, {"encKey", key}}})}});
        ASSERT_EQ(service->captures.size(), 1u);
        for (int i = 0; i < 100 && packets() < 180; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        EXPECT_EQ(server.sent, 180);
        EXPECT_EQ(packets(), 180u);
        {
            std::lock_guard data(service->dataMutex);
            ASSERT_GT(service->current.packets.size(), 0u);
            const Packet* first = service->current.packets.at(0);
            EXPECT_EQ(first->source, "eth0@127.0.0.1");
            EXPECT_TRUE(first->flags & PacketFlag::remote);
        }
        EXPECT_NE(log().find("Connection to remote capture server 127.0.0.1 established"), std::string::npos)
            << log();
        delete service;
        service = nullptr;
    }
}

} // namespace
} // namespace qv2::test
