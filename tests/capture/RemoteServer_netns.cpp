// The remote-capture server against raw protocol clients on the loopback of a network
// namespace of this process: who is admitted and who is refused, how long a silent peer
// may hold the accept thread, what is forwarded, and that a client that hung up is
// dropped so that it can come back.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pcap/pcap.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "capture/Packet.h"
#include "foundation/Logger.h"
#include "capture/RemoteProtocol.h"
#include "capture/RemoteServer.h"
#include "core/Quorvane.h"
#include "model/Instance.h"
#include "capture/RemoteTestSockets.h"
#include "support/TestSupport.h"

namespace qv2::test {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// The tests run a real service in this process and talk to its server in hand-made protocol bytes.
// The fixture moves the suite into a network namespace once, gives each test a fresh service and
// log file, and offers waits with a time limit, because the server works on threads of its own.
// Results are read from three sides: what a client's framer decodes, the client count the server
// reports, and the lines in the log. A server pointer is good only until the next configureRemote,
// which may replace the object.
const std::string key = "0123456789abcdef0123456789ABCDEF";
// Ends in a slash because the tests append bare file names.
const std::string fixtures = std::string(QV_SOURCE_DIR) + "/tests/fixtures/";

// One raw client: connects from a loopback address of its choice, speaks bytes.
class Client {
public:
    Client(std::uint16_t port, const char* from = "127.0.0.1")
    {
        fd = connectFrom(from, port);
        // Kept apart from fd, which close() resets, so it still tells whether the connect itself
        // succeeded.
        connected = fd >= 0;
    }
    ~Client() { close(); }
    // May be called more than once: fd is reset, so the destructor cannot close a descriptor
    // number that something else has been given since.
    void close()
    {
        if (fd >= 0)
            ::close(fd);
        fd = -1;
    }
    // The server may have closed already; MSG_NOSIGNAL turns the SIGPIPE this would raise into an
    // error that is ignored.
    void send(const std::uint8_t* data, std::size_t size) { ::send(fd, data, size, MSG_NOSIGNAL); }
    void sendInit(std::int32_t encType)
    {
        std::uint8_t init[remote::remoteHeaderSize];
        send(init, remote::buildInit(init, encType));
    }
    // Reads into the framer until a message of this type is framed; false on end or time-out.
    bool next(remote::RemoteFramer& framer, remote::RemoteMessage& message, std::uint8_t type,
              std::chrono::milliseconds within = 5s)
    {
        const auto end = std::chrono::steady_clock::now() + within;
        while (true) {
            // Messages already framed come before the clock and the socket. If one read brought
            // three packets, three calls return them one by one without another recv. Messages of
            // other types are consumed on the way and cannot be asked for later.
            while (framer.next(message))
                if (message.type == type)
                    return true;
            // Tested after every read as well as every empty poll, so a steady stream of other
            // messages cannot keep the loop going past the limit.
            if (std::chrono::steady_clock::now() > end)
                return false;
            pollfd p = {fd, POLLIN, 0};
            if (::poll(&p, 1, 100) <= 0)
                continue;
            const ssize_t n = ::recv(fd, framer.freeSpace(), framer.freeBytes(), 0);
            if (n <= 0)
                return false;
            // Raw bytes, including those of messages that were skipped; the allowlist test
            // compares this with exact sizes.
            received += static_cast<std::size_t>(n);
            framer.commit(static_cast<std::size_t>(n));
        }
    }
    // The server closed without sending a byte, within the time given.
    bool closedSilently(std::chrono::milliseconds within)
    {
        const auto end = std::chrono::steady_clock::now() + within;
        std::uint8_t byte;
        while (std::chrono::steady_clock::now() < end) {
            pollfd p = {fd, POLLIN, 0};
            if (::poll(&p, 1, 100) <= 0)
                continue;
            // A single byte is enough to decide. 1 means the server did send something, 0 is an
            // orderly close, and -1 covers a reset, which TCP sends when a socket is closed with
            // unread data, as after a client has sent junk.
            return ::recv(fd, &byte, 1, 0) <= 0;
        }
        return false;
    }

    // Public, since one test shuts down only the sending half of the connection.
    int fd = -1;
    bool connected = false;
    std::size_t received = 0;
};

// Each test runs on the loopback of a namespace of its own; the test process returns to
// its original one afterwards.
class RemoteServer : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // Opened before unshare, because afterwards this path names the new namespace.
        // Close-on-exec keeps the descriptor out of the commands that run() starts.
        original = ::open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
        // unshare moves only the calling thread, but threads and processes started from it later
        // inherit the namespace, so the server's threads and the ip and ss commands end up in it
        // too.
        isolated = geteuid() == 0 && ::unshare(CLONE_NEWNET) == 0;
        // A new namespace starts with its loopback down; until it is up no 127.x.x.x address can
        // be reached.
        if (isolated)
            run("ip link set lo up");
    }
    static void TearDownTestSuite()
    {
        // Needs the saved descriptor, hence before the close.
        if (isolated)
            ::setns(original, CLONE_NEWNET);
        ::close(original);
    }
    void SetUp() override
    {
        // Skipping here leaves service null; TearDown still runs, and deleting a null pointer does
        // nothing.
        if (!isolated)
            QV_LIVE_SKIP() << "a network namespace of our own needs root";
        service = new Quorvane(0, 0);
        // The log goes to a file in this test's own directory, so the counts of each test start
        // from zero.
        service->configureLogging({{"standardStreams", {{"enabled", false}}},
                                   {"syslog", {{"enabled", false}}},
                                   {"file", {{"enabled", true}, {"severity", "eleven"}, {"filename", dir.file("log")}}}});
        service->configureMemory({{"percentage", 1}, {"chunkSize", 1048576}});
    }
    // Runs after the test body, whose clients are locals and have hung up by then, and before dir
    // is destroyed, so the log's directory outlasts the service.
    void TearDown() override { delete service; }

    // Builds the service's server from the section (enabled is added).
    remote::Connection* serve(json section)
    {
        // The section is a copy, so a caller can pass the same one again, as the replacement test
        // does in its loop.
        section["enabled"] = true;
        service->configureRemote(section);
        // Wait for the listener without connecting to it (that would be a client).
        const std::string port = std::to_string(service->remoteServer->listenPort());
        // Bounds here are for what never happens: a loaded machine may take seconds.
        const auto end = std::chrono::steady_clock::now() + 60s;
        // ss prints nothing, not even a heading, while no socket listens on the port. When the
        // time runs out the loop just ends and the caller's own checks fail.
        while (std::chrono::steady_clock::now() < end && run("ss -Hltn 'sport = :" + port + "'").empty())
            std::this_thread::sleep_for(20ms);
        return service->remoteServer;
    }
    bool logged(const std::string& text, std::chrono::milliseconds within = 60s)
    {
        const auto end = std::chrono::steady_clock::now() + within;
        // The file is read at least once, whatever the limit. A line written earlier matches as
        // well, so a test that expects one more of the same text compares count() before and
        // after.
        do {
            if (log().find(text) != std::string::npos)
                return true;
            std::this_thread::sleep_for(50ms);
        } while (std::chrono::steady_clock::now() < end);
        return false;
    }
    // Lines written and lines the flood limit summarised alike.
    std::size_t count(const std::string& text) { return loggedLines(log(), text); }
    bool clientsBecome(remote::Connection* server, std::size_t n)
    {
        const auto end = std::chrono::steady_clock::now() + 60s;
        while (std::chrono::steady_clock::now() < end) {
            // Wants exactly n at one of the samples taken every 50 ms; a count that only passes
            // through n in between can be missed.
            if (server->clientCount() == n)
                return true;
            std::this_thread::sleep_for(50ms);
        }
        return false;
    }
    std::string log() { return readFile(dir.file("log")); }

    // Static because the namespace is entered and left once for the suite, while gtest makes a new
    // fixture object for each test.
    static inline int original = -1;
    static inline bool isolated = false;
    TempDir dir;
    Quorvane* service = nullptr;
};

// Five entries of which two are usable. The third has a key of 31 characters instead of 32, the
// fourth a host name where an address is wanted, the fifth an unknown encryption. The capitals in
// the second show that the type is matched without regard to case.
const json allowlist = json::array({
    {{"address", "127.0.0.1"}, {"encType", "none"}},
    {{"address", "127.0.0.1"}, {"encType", "AES-256"}, {"encKey", key}},
    {{"address", "127.0.0.3"}, {"encType", "aes-256"}, {"encKey", key.substr(1)}},
    {{"address", "server.example"}, {"encType", "none"}},
    {{"address", "127.0.0.4"}, {"encType", "des"}},
});

TEST_F(RemoteServer, AllowlistAdmitsOneConnectionPerAddressAndEncryption)
{
    remote::Connection* server = serve({{"clients", allowlist}});
    ASSERT_TRUE(server);
    EXPECT_EQ(server->listenPort(), remote::defaultRemotePort);
    // Entries that cannot be used are skipped, each with its warning; the others stay.
    EXPECT_EQ(count("skipping allowlist entry"), 3u) << log();
    EXPECT_NE(log().find("Invalid remote capture client (server.example), skipping allowlist entry"), std::string::npos);

    Client plain(remote::defaultRemotePort);
    plain.sendInit(remote::encryptionNone);
    remote::RemoteFramer plainFramer(remote::encryptionNone, "", "server");
    remote::RemoteMessage message;
    ASSERT_TRUE(plain.next(plainFramer, message, 2)) << log();
    // A header of 64 bytes and a payload of 128. As received counts every byte, this also shows
    // that nothing else was sent before or along with the init response.
    EXPECT_EQ(plain.received, 192u);
    EXPECT_EQ(message.payloadLength, 128u);

    Client sealed(remote::defaultRemotePort);
    sealed.sendInit(remote::encryptionAes256);
    remote::RemoteFramer sealedFramer(remote::encryptionAes256, key, "server");
    ASSERT_TRUE(sealed.next(sealedFramer, message, 2)) << log();
    // The same 192 bytes plus 16 that encryption adds.
    EXPECT_EQ(sealed.received, 208u);
    EXPECT_TRUE(clientsBecome(server, 2));

    struct Refusal {
        const char* from;
        std::int32_t encType;
        const char* reason;
    };
    for (const Refusal& row : {Refusal{"127.0.0.1", remote::encryptionNone, "already connected"},
                               Refusal{"127.0.0.1", remote::encryptionAes256, "already connected"},
                               Refusal{"127.0.0.2", remote::encryptionNone, "not in allowlist"},
                               Refusal{"127.0.0.3", remote::encryptionAes256, "not in allowlist"},
                               Refusal{"127.0.0.4", remote::encryptionNone, "not in allowlist"}}) {
        SCOPED_TRACE(std::string(row.from) + " " + row.reason);
        // The reasons repeat from row to row, so one line more than before is what proves this
        // refusal; the text alone could come from the previous row.
        const std::size_t before = count(row.reason);
        Client refused(remote::defaultRemotePort, row.from);
        refused.sendInit(row.encType);
        EXPECT_TRUE(refused.closedSilently(3s));
        EXPECT_TRUE(logged(std::string("Connection to remote capture client ") + row.from + " denied, " + row.reason));
        EXPECT_EQ(count(row.reason), before + 1);
    }
    EXPECT_EQ(server->clientCount(), 2u);
    // The admitted ones still get their keep-alives.
    EXPECT_TRUE(plain.next(plainFramer, message, 3));
    EXPECT_TRUE(sealed.next(sealedFramer, message, 3));
}

TEST_F(RemoteServer, EncryptionThatDiffersFromTheAllowlistGetsNothing)
{
    remote::Connection* server = serve({{"port", 4711},
                                        {"clients", json::array({{{"address", "127.0.0.1"}, {"encType", "aes-256"},
                                                                  {"encKey", key}}})}});
    ASSERT_EQ(server->listenPort(), 4711);
    // Unencrypted where the entry wants aes-256: refused.
    Client plain(4711);
    plain.sendInit(remote::encryptionNone);
    EXPECT_TRUE(plain.closedSilently(3s));
    // The right type with another key: admitted (the key is never sent), but nothing it
    // receives opens.
    Client wrongKey(4711);
    wrongKey.sendInit(remote::encryptionAes256);
    std::string other = key;
    // Only the first character changes, so the key keeps its valid length and differs in content
    // alone.
    other[0] = 'X';
    remote::RemoteFramer framer(remote::encryptionAes256, other, "server");
    remote::RemoteMessage message;
    // This wait is meant to run out, hence the short limit in place of the default 5 s.
    EXPECT_FALSE(wrongKey.next(framer, message, 2, 1500ms));
    // Without this, a server that sent nothing at all would pass as well: messages did arrive, and
    // the framer could not open them.
    EXPECT_GE(framer.invalidMessages, 1u);
}

// Each row sends something other than an init and then stays connected, so it has to be the server
// that ends the connection.
TEST_F(RemoteServer, InitMissingWithinTheBudgetClosesTheConnection)
{
    remote::Connection* server = serve({{"clients", json::array({{{"address", "127.0.0.1"}}})}});
    ASSERT_TRUE(server);
    std::uint8_t notInit[remote::remoteHeaderSize];
    // A well-formed header of the wrong type; it tells a check of the message type from a mere
    // search for the marker.
    remote::buildKeepAlive(notInit, remote::encryptionNone);
    std::vector<std::uint8_t> garbage(remote::remoteBufferSize * 2, 'x');
    // More than one buffer in total, so the junk behind a valid header cannot all be held while
    // the server waits for more.
    std::vector<std::uint8_t> markerThenJunk(remote::remoteBufferSize + 100, 'y');
    std::memcpy(markerThenJunk.data(), notInit, sizeof notInit);
    const struct {
        const char* name;
        std::vector<std::uint8_t> bytes;
    } rows[] = {
        {"nothing", {}},
        {"a header that is no init", std::vector<std::uint8_t>(notInit, notInit + sizeof notInit)},
        {"bytes without a marker", garbage},
        {"a marker, then more than a buffer of junk", markerThenJunk},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const std::size_t before = count("denied, missing init packet");
        Client client(remote::defaultRemotePort);
        if (!row.bytes.empty())
            client.send(row.bytes.data(), row.bytes.size());
        EXPECT_TRUE(client.closedSilently(4s));
        EXPECT_TRUE(logged("Connection to remote capture client 127.0.0.1 denied, missing init packet"));
        EXPECT_EQ(count("denied, missing init packet"), before + 1);
    }
    // Garbage before a valid init is skipped.
    Client late(remote::defaultRemotePort);
    // 100 bytes of the filler, well under one buffer, so that the init behind them can still be
    // found.
    late.send(garbage.data(), 100);
    late.sendInit(remote::encryptionNone);
    remote::RemoteFramer framer(remote::encryptionNone, "", "server");
    remote::RemoteMessage message;
    EXPECT_TRUE(late.next(framer, message, 2));
    EXPECT_TRUE(clientsBecome(server, 1));
}

TEST_F(RemoteServer, PortOutsideTheRangeListensNowhere)
{
    // The last three would turn into other ports if cut to 16 bits: 65536 becomes 0, -1 becomes
    // 65535 and 98304 becomes 32768. They are kept as json so that dump() gives the number as the
    // log prints it.
    for (const json& port : {json(0), json(65536), json(-1), json(98304)}) {
        SCOPED_TRACE(port.dump());
        service->configureRemote({{"enabled", true}, {"port", port}});
        // The server object exists even for an unusable port; a listenPort of 0 is how it shows
        // that it does not listen.
        ASSERT_TRUE(service->remoteServer);
        EXPECT_EQ(service->remoteServer->listenPort(), 0);
        EXPECT_TRUE(logged("Remote capture port " + port.dump() + " is not between 1 and 65535, not listening"));
        // Not the low 16 bits of it either.
        Client client(static_cast<std::uint16_t>(port.get<std::int64_t>()));
        // Tries the port that the cut number would give, for example 32768 for 98304.
        EXPECT_FALSE(client.connected);
    }
    service->configureRemote({{"enabled", false}});
    EXPECT_FALSE(service->remoteServer);
}

TEST_F(RemoteServer, HungUpClientIsDroppedAndMayComeBack)
{
    remote::Connection* server = serve({{"clients", json::array({{{"address", "127.0.0.1"}}})}});
    remote::RemoteFramer framer(remote::encryptionNone, "", "server");
    remote::RemoteMessage message;
    {
        Client first(remote::defaultRemotePort);
        first.sendInit(remote::encryptionNone);
        ASSERT_TRUE(first.next(framer, message, 2));
        // The server must have counted the first client before it hangs up, or the reconnect below
        // would not meet an old entry at all.
        ASSERT_TRUE(clientsBecome(server, 1));
    }
    // Reconnecting at once is not refused as "already connected": the old one is gone.
    Client again(remote::defaultRemotePort);
    again.sendInit(remote::encryptionNone);
    // The framer is used again for a new connection; part of a message left over from the first
    // one would otherwise stand in front of the new stream.
    framer.clear();
    EXPECT_TRUE(again.next(framer, message, 2)) << log();
    EXPECT_TRUE(logged("Remote capture client (127.0.0.1) disconnected"));
    EXPECT_EQ(count("already connected"), 0u);
    // One, not two: the new connection took the place of the old one.
    EXPECT_TRUE(clientsBecome(server, 1));
}

// Sends recorded frames and then hand-made samples through the service and expects both clients to
// decode the same content in the same order, one in clear and one encrypted.
TEST_F(RemoteServer, PacketsAndTheMeasuredSeriesReachEveryClientInItsEncryption)
{
    remote::Connection* server =
        serve({{"clients", json::array({{{"address", "127.0.0.1"}},
                                        {{"address", "127.0.0.1"}, {"encType", "aes-256"}, {"encKey", key}}})}});
    Client plain(remote::defaultRemotePort), sealed(remote::defaultRemotePort);
    plain.sendInit(remote::encryptionNone);
    sealed.sendInit(remote::encryptionAes256);
    remote::RemoteFramer plainFramer(remote::encryptionNone, "", "server");
    remote::RemoteFramer sealedFramer(remote::encryptionAes256, key, "server");
    remote::RemoteMessage message;
    ASSERT_TRUE(plain.next(plainFramer, message, 2));
    ASSERT_TRUE(sealed.next(sealedFramer, message, 2));
    // Both must be admitted before the first packet goes in, because the checks below expect the
    // recording from its first frame.
    ASSERT_TRUE(clientsBecome(server, 2));

    // The frames of a recording through the service's packet intake.
    char error[PCAP_ERRBUF_SIZE];
    // With nanosecond precision pcap stores nanoseconds in tv_usec. That is why the packets carry
    // the nanosecondPrecision flag and why fraction is compared with tv_usec unscaled.
    pcap_t* in = pcap_open_offline_with_tstamp_precision((fixtures + "ptp-udp4-e2e.pcap").c_str(),
                                                         PCAP_TSTAMP_PRECISION_NANO, error);
    ASSERT_TRUE(in) << error;
    std::vector<std::vector<std::uint8_t>> frames;
    std::vector<pcap_pkthdr> headers;
    pcap_pkthdr* header;
    const u_char* bytes;
    while (pcap_next_ex(in, &header, &bytes) == 1 && frames.size() < 20) {
        // pcap reuses its buffer with the next read, so frame and header are copied for the
        // comparison later.
        frames.emplace_back(bytes, bytes + header->caplen);
        headers.push_back(*header);
        service->onPacket(new Packet("eth7", 12, *header, bytes, PacketFlag::nanosecondPrecision));
    }
    pcap_close(in);
    for (auto* side : {&plain, &sealed}) {
        remote::RemoteFramer& framer = side == &plain ? plainFramer : sealedFramer;
        for (std::size_t i = 0; i < frames.size(); ++i) {
            SCOPED_TRACE(i);
            // Keep-alives that fall between the packets are passed over by next(), so index i
            // stays in step with the recording.
            ASSERT_TRUE(side->next(framer, message, 4));
            const remote::PacketRecord& record = message.packet;
            EXPECT_EQ(record.source, "eth7");
            EXPECT_EQ(record.segment, 12);
            EXPECT_EQ(record.flags & 0x08, 0x08);
            EXPECT_EQ(record.seconds, static_cast<std::uint32_t>(headers[i].ts.tv_sec));
            EXPECT_EQ(record.fraction, static_cast<std::uint32_t>(headers[i].ts.tv_usec));
            // An assertion, because the memcmp after it reads record.len bytes from frames[i] and
            // must not run past its end.
            ASSERT_EQ(record.len, frames[i].size());
            EXPECT_EQ(std::memcmp(record.frame, frames[i].data(), record.len), 0);
        }
    }

    // Every series is added; only measuredOffset, measuredDelay and cto go out.
    PortIdentity identity;
    {
        // Held while the instance is looked up and changed; the identity is copied out so that the
        // comparisons below need no lock.
        std::lock_guard data(service->dataMutex);
        // Nothing but the recorded packets has reached this service, so an instance here comes
        // from them.
        ASSERT_GT(service->current.instances.size(), 0u);
        model::Instance* instance = service->current.instances.at(0);
        identity = instance->portIdentity();
        // Each metric gets a value of its own, 1000 plus its number, so a mix-up would show:
        // metric 6 must arrive as 1006.
        for (std::int32_t metric = 0; metric < 10; ++metric)
            instance->addSample(metric, 3, 1000 + metric, 0);
    }
    for (auto* side : {&plain, &sealed}) {
        remote::RemoteFramer& framer = side == &plain ? plainFramer : sealedFramer;
        // The three that go out, in the order in which they were added.
        for (std::uint8_t metric : {4, 6, 8}) {
            SCOPED_TRACE(int(metric));
            ASSERT_TRUE(side->next(framer, message, 5));
            EXPECT_EQ(message.measurement.metric, metric);
            EXPECT_EQ(message.measurement.sampleCode, 3);
            EXPECT_EQ(message.measurement.value, 1000 + metric);
            EXPECT_EQ(message.measurement.portNumber, identity.portNumber);
            EXPECT_EQ(std::memcmp(message.measurement.clockIdentity, identity.clockIdentity.data(), 8), 0);
        }
        // No fourth measurement may follow, so the other seven of the ten samples were held back.
        EXPECT_FALSE(side->next(framer, message, 5, 1500ms));
    }
}

// A thread keeps feeding one frame while the main thread builds the server four times over and at
// last removes it; in every round a new client has to be admitted and receive packets.
TEST_F(RemoteServer, ReplacedAndRemovedWhilePacketsFlow)
{
    char error[PCAP_ERRBUF_SIZE];
    pcap_t* in = pcap_open_offline((fixtures + "ptp-l2-e2e.pcap").c_str(), error);
    ASSERT_TRUE(in) << error;
    pcap_pkthdr* header;
    const u_char* bytes;
    ASSERT_EQ(pcap_next_ex(in, &header, &bytes), 1);
    const pcap_pkthdr first = *header;
    // Frame and header are copied because the pointers from pcap end with pcap_close, while the
    // thread below uses the data for the whole test.
    const std::vector<std::uint8_t> frame(bytes, bytes + header->caplen);
    pcap_close(in);
    {
        std::lock_guard data(service->dataMutex);
        service->evaluationEnabled = false; // the model is not what this is about
    }
    std::atomic<bool> done{false};
    std::thread capture([&] {
        while (!done) {
            service->onPacket(new Packet("eth0", 0xFFFF, first, frame.data(), 0));
            std::this_thread::sleep_for(1ms);
        }
    });
    const json section = {{"clients", json::array({{{"address", "127.0.0.1"}}})}};
    for (int round = 0; round < 4; ++round) {
        SCOPED_TRACE(round);
        // From the second round on a server is already running, so this call replaces it in the
        // middle of the packet flow.
        serve(section);
        Client client(remote::defaultRemotePort);
        client.sendInit(remote::encryptionNone);
        remote::RemoteFramer framer(remote::encryptionNone, "", "server");
        remote::RemoteMessage message;
        EXPECT_TRUE(client.next(framer, message, 2));
        // Five packets from the running thread show that the intake feeds the new server and not
        // just the one before it.
        for (int i = 0; i < 5; ++i)
            EXPECT_TRUE(client.next(framer, message, 4));
    }
    // Removed before the thread is told to stop, so onPacket is also called while there is no
    // server.
    service->configureRemote({{"enabled", false}});
    EXPECT_FALSE(service->hasRemoteServer());
    done = true;
    // Joined before the body ends: the thread uses frame and first, and TearDown deletes the
    // service.
    capture.join();
}

// Opens 100 connections that say nothing and then a real one, first from the same address and then
// from another, and measures whether the real one has to queue behind them.
TEST_F(RemoteServer, RealClientIsAdmittedAtOnceBehindSilentConnections)
{
    remote::Connection* server = serve({{"clients", json::array({{{"address", "127.0.0.1"}}, {{"address", "127.0.0.2"}}})}});
    ASSERT_TRUE(server);
    // Silent connections from the real client's own host, or from another listed one.
    for (const char* silentFrom : {"127.0.0.1", "127.0.0.2"}) {
        SCOPED_TRACE(silentFrom);
        const std::size_t replacedBefore = count("replaced by a newer connection");
        // Held by pointer because Client has a destructor but no move: a growing vector would copy
        // the objects, and destroying the old ones would close descriptors still in use.
        std::vector<std::unique_ptr<Client>> silent;
        for (int i = 0; i < 100; ++i)
            silent.push_back(std::make_unique<Client>(remote::defaultRemotePort, silentFrom));
        const auto start = std::chrono::steady_clock::now();
        Client real(remote::defaultRemotePort, "127.0.0.1");
        real.sendInit(remote::encryptionNone);
        remote::RemoteFramer framer(remote::encryptionNone, "", "server");
        remote::RemoteMessage message;
        // Each silent one has 2 s for its init; waiting behind even one of them would take longer.
        EXPECT_TRUE(real.next(framer, message, 2, 1000ms)) << log();
        std::printf("admitted behind 100 silent connections from %s after %lld ms\n", silentFrom,
                    static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                               std::chrono::steady_clock::now() - start)
                                               .count()));
        EXPECT_TRUE(clientsBecome(server, 1));
        // One connection waits per address: the older ones went at once, each with one line.
        EXPECT_TRUE(silent.front()->closedSilently(500ms));
        const std::size_t replaced = std::string(silentFrom) == "127.0.0.1" ? 100 : 99;
        // A burst from one address is summarised once its second is over, with the next line.
        for (int i = 0; i < 40 && count("replaced by a newer connection") < replacedBefore + replaced; ++i) {
            std::this_thread::sleep_for(50ms);
            if (i == 25)
                qlog().info("one more line, after the flood limit's window");
        }
        EXPECT_EQ(count("replaced by a newer connection"), replacedBefore + replaced);
        // Closed by hand, as the test waits for a count of 0 while real is still in scope; the
        // second pass needs the place free again.
        real.close();
        EXPECT_TRUE(clientsBecome(server, 0));
    }
}

// Nine kinds of bad opening run side by side, each from its own address, while a good client has
// to get in within a second.
TEST_F(RemoteServer, MalformedOpeningMessagesAreRefusedEachOnItsOwnDeadline)
{
    std::uint8_t init[remote::remoteHeaderSize];
    remote::buildInit(init, remote::encryptionNone);
    // Overwrites the two length fields of a valid init, high byte first: payload in bytes 20 and
    // 21, total in 22 and 23. A total of 4288 is 0x10C0 and is stored as 0x10, 0xC0.
    const auto withLengths = [&init](std::uint16_t payload, std::uint16_t total) {
        std::vector<std::uint8_t> bytes(init, init + sizeof init);
        bytes[20] = static_cast<std::uint8_t>(payload >> 8);
        bytes[21] = static_cast<std::uint8_t>(payload);
        bytes[22] = static_cast<std::uint8_t>(total >> 8);
        bytes[23] = static_cast<std::uint8_t>(total);
        return bytes;
    };
    std::vector<std::uint8_t> wrongType(init, init + sizeof init);
    // Byte 16 holds the message type; 2 is the init response, which only the server should send.
    wrongType[16] = 2;
    std::vector<std::uint8_t> junkAfterMarker(remote::remoteBufferSize + 100, 'y');
    std::memcpy(junkAfterMarker.data(), wrongType.data(), wrongType.size());
    struct Row {
        const char* name;
        std::vector<std::uint8_t> bytes;
        bool hangUp; // the peer closes after sending
    };
    // In the row with a payload the lengths agree, 64 + 1 = 65, so it is turned down for having a
    // payload at all and not for a contradiction.
    const std::vector<Row> rows = {
        {"nothing", {}, false},
        {"an init response instead of an init", wrongType, false},
        {"an init with a payload length", withLengths(1, 65), false},
        {"an init whose total length is not 64", withLengths(0, 4288), false},
        {"an init whose total length is below 64", withLengths(0, 10), false},
        {"half an init", std::vector<std::uint8_t>(init, init + 32), false},
        {"half an init, then the peer closes", std::vector<std::uint8_t>(init, init + 32), true},
        {"two buffers of bytes without a marker", std::vector<std::uint8_t>(remote::remoteBufferSize * 2, 'x'), false},
        {"a header that is no init, then more than a buffer of junk", junkAfterMarker, false},
    };
    json list = json::array();
    for (std::size_t i = 0; i < rows.size(); ++i)
        list.push_back({{"address", "127.0.1." + std::to_string(i + 1)}});
    list.push_back({{"address", "127.0.0.1"}});
    remote::Connection* server = serve({{"clients", list}});
    ASSERT_TRUE(server);
    // All at once: each has its own 2 s, none waits for another's.
    std::vector<std::unique_ptr<Client>> clients;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        clients.push_back(std::make_unique<Client>(remote::defaultRemotePort, ("127.0.1." + std::to_string(i + 1)).c_str()));
        if (!rows[i].bytes.empty())
            clients.back()->send(rows[i].bytes.data(), rows[i].bytes.size());
        // Closes only the sending half: the server sees the end of the stream, while this side can
        // still observe how the server closes.
        if (rows[i].hangUp)
            ::shutdown(clients.back()->fd, SHUT_WR);
    }
    // Admitted meanwhile, while every malformed one still waits.
    Client good(remote::defaultRemotePort);
    good.sendInit(remote::encryptionNone);
    remote::RemoteFramer framer(remote::encryptionNone, "", "server");
    remote::RemoteMessage message;
    // The limit of 1 s is below the 2 s that each bad opening may take, so an answer in time means
    // that the good client did not wait for them.
    EXPECT_TRUE(good.next(framer, message, 2, 1000ms)) << log();
    for (std::size_t i = 0; i < rows.size(); ++i) {
        SCOPED_TRACE(rows[i].name);
        // The deadlines run at the same time, so once the first connection has closed the others
        // are due at about the same moment and the limits do not add up.
        EXPECT_TRUE(clients[i]->closedSilently(3500ms));
    }
    for (std::size_t i = 0; i < rows.size(); ++i) {
        SCOPED_TRACE(rows[i].name);
        // One line per refused connection, never one per byte or per read.
        EXPECT_EQ(count("Connection to remote capture client 127.0.1." + std::to_string(i + 1) + " denied, missing init packet"),
                  1u) << log();
    }
    // The total equals the number of rows, so the good client caused no such line.
    EXPECT_EQ(count("missing init packet"), rows.size());
    EXPECT_EQ(server->clientCount(), 1u);
}

// A frame of size bytes from the start of a recorded one, padded with zeros.
std::vector<std::uint8_t> paddedFrame(std::size_t size, pcap_pkthdr& header)
{
    char error[PCAP_ERRBUF_SIZE];
    pcap_t* in = pcap_open_offline((fixtures + "ptp-l2-e2e.pcap").c_str(), error);
    // Zeros from the start, so whatever the recorded frame does not cover is already the padding.
    std::vector<std::uint8_t> frame(size, 0);
    pcap_pkthdr* first;
    const u_char* bytes;
    // If the recording cannot be read, header is left as the caller passed it and the frame is all
    // zeros; the caller notices by checking caplen.
    if (in && pcap_next_ex(in, &first, &bytes) == 1) {
        // A recorded frame longer than size is cut, a shorter one leaves the zeros behind it.
        std::memcpy(frame.data(), bytes, std::min<std::size_t>(first->caplen, size));
        header = *first;
        header.caplen = header.len = static_cast<bpf_u_int32>(size);
    }
    if (in)
        pcap_close(in);
    return frame;
}

// One client reads everything and another never calls recv. The test shows that the second loses
// messages of its own while the first gets every packet, the locks stay available and neither is
// disconnected.
TEST_F(RemoteServer, ClientThatNeverReadsCostsThePacketPathNothingAndCountsItsDrops)
{
    remote::Connection* server = serve({{"clients", json::array({{{"address", "127.0.0.1"}}, {{"address", "127.0.0.2"}}})}});
    {
        std::lock_guard data(service->dataMutex);
        service->evaluationEnabled = false; // the model is not what this is about
    }
    pcap_pkthdr header = {};
    const std::vector<std::uint8_t> frame = paddedFrame(1400, header);
    // Still 0 if the recording could not be read, so this catches a missing fixture.
    ASSERT_EQ(header.caplen, 1400u);

    Client reader(remote::defaultRemotePort, "127.0.0.1");
    reader.sendInit(remote::encryptionNone);
    remote::RemoteFramer framer(remote::encryptionNone, "", "server");
    remote::RemoteMessage message;
    ASSERT_TRUE(reader.next(framer, message, 2));
    // The stalled one takes its init response and then never reads again.
    const int stalled = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Set before connect, so that the connection starts with a small receive window and the
    // server's output backs up soon. That is why this is a bare socket and not a Client, which
    // connects in its constructor.
    const int small = 4096;
    ::setsockopt(stalled, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in local = {};
    local.sin_family = AF_INET;
    inet_pton(AF_INET, "127.0.0.2", &local.sin_addr);
    ::bind(stalled, reinterpret_cast<sockaddr*>(&local), sizeof local);
    sockaddr_in to = {};
    to.sin_family = AF_INET;
    to.sin_port = htons(remote::defaultRemotePort);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(stalled, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
    std::uint8_t init[remote::remoteHeaderSize];
    ::send(stalled, init, remote::buildInit(init, remote::encryptionNone), MSG_NOSIGNAL);
    // Both must be in the server's list before the packets start, or the stalled one would miss
    // some without counting them as dropped.
    ASSERT_TRUE(clientsBecome(server, 2));

    // A request handler's view of the locks while packets flow: it never waits in vain.
    std::atomic<bool> pumping{true};
    std::atomic<int> probes{0}, refused{0};
    std::thread prober([&] {
        while (pumping) {
            // A successful try takes both locks and has to be paired with the unlock; a failed one
            // holds nothing and is only counted.
            if (service->tryLockBoth(10))
                service->unlockStateAndData();
            else
                ++refused;
            // Counts every attempt, so the check for no refusals below cannot pass merely because
            // the thread never ran.
            ++probes;
            std::this_thread::sleep_for(20ms);
        }
    });
    // 32 MB for each client, far more than the stalled one's outbox and socket buffers
    // hold; the reader is waited for after every batch so that it never falls behind.
    constexpr int batches = 200, batch = 100;
    std::size_t packets = 0;
    for (int b = 0; b < batches; ++b) {
        for (int i = 0; i < batch; ++i)
            service->onPacket(new Packet("eth0", 0xFFFF, header, frame.data(), 0));
        // The target is the running total: after the third batch it is 300. A message that comes
        // late is still counted, and the first wait to fail ends the loop for this batch.
        while (packets < static_cast<std::size_t>((b + 1) * batch) && reader.next(framer, message, 4, 5s))
            ++packets;
    }
    pumping = false;
    // After the join the counters no longer change, and nothing else competes for the locks in the
    // checks that follow.
    prober.join();
    // 200 batches of 100 make 20,000 packets, 28,000,000 bytes of frames alone, and the reader has
    // to get each one.
    EXPECT_EQ(packets, static_cast<std::size_t>(batches * batch));
    EXPECT_GT(probes.load(), 0);
    EXPECT_EQ(refused.load(), 0);

    // Both stay connected; only the stalled one lost messages, counted and warned about once.
    const std::vector<remote::RemoteClientState> states = server->clientStates();
    ASSERT_EQ(states.size(), 2u);
    for (const remote::RemoteClientState& state : states) {
        SCOPED_TRACE(state.address);
        if (state.address == "127.0.0.1") {
            EXPECT_EQ(state.droppedMessages, 0u);
        } else {
            EXPECT_GT(state.droppedMessages, 0u);
            // The outbox is bounded: messages beyond clientQueueBytes are dropped and do not make
            // the queue grow.
            EXPECT_LE(state.queuedBytes, remote::clientQueueBytes);
        }
    }
    EXPECT_EQ(count("Remote capture client (127.0.0.2) does not keep up, dropping messages"), 1u) << log();
    // A full outbox costs messages, not the connection.
    EXPECT_EQ(count("disconnected"), 0u);

    // Writing to the clients needs no data lock: keep-alives go out while it is held.
    {
        // The test itself holds the lock during both waits. If the sending side needed it, no
        // keep-alive could go out and both calls would time out.
        std::lock_guard data(service->dataMutex);
        for (int i = 0; i < 2; ++i)
            EXPECT_TRUE(reader.next(framer, message, 3, 2500ms));
    }

    ::close(stalled);
    EXPECT_TRUE(clientsBecome(server, 1));
    // The line for a client that lost messages goes on after "disconnected" and mentions the
    // drops, so the loss can still be seen in the log once the client is gone.
    EXPECT_TRUE(logged("Remote capture client (127.0.0.2) disconnected, "));
    EXPECT_TRUE(logged("messages had been dropped for it"));
}

} // namespace
} // namespace qv2::test
