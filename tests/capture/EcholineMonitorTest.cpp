// The Echoline Monitor's pure parts: the computation, mode choice, socket renewal, node
// validity, the request forms, the time-out pass and what each kind of reply does.
#include <gtest/gtest.h>

#include <linux/net_tstamp.h>

#include <cstring>

#include "capture/Capture.h"
#include "capture/EcholineMonitor.h"
#include "capture/PtpVocabulary.h"
#include "core/Quorvane.h"
#include "foundation/Memory.h"
#include "foundation/MemoryStore.h"
#include "model/Dataset.h"
#include "model/Device.h"
#include "model/Instance.h"

namespace qv2::capture {
namespace {

// Hand-made stamps, JSON and byte buffers go into the monitor's functions here, and the results
// are compared with worked values; the current time is a parameter wherever it matters. The tests
// follow one request's life: a pending MonitorRequest sits in its node's list, receiveReply fills
// in the missing stamps and corrections, computeOffset derives the delays, and finishExchange
// removes the request and adds the samples. expireMonitorRequests takes out requests that stay
// unanswered. The reply helper builds the messages for both receive tests. All times are int64
// nanoseconds, so 100 * s is 100 seconds.
constexpr std::int64_t s = 1000000000;

// The rows pin down this arithmetic: forward is t2 - t1 less correctionA, backward is t4 - t3 less
// correctionB, mean is half their sum, and offset is backward - mean. The order matters for odd
// sums: delays of 1 and 2 give mean 1 and offset 2 - 1 = 1, whereas mean - forward would give 0.
TEST(EcholineMonitor, ComputeOffset)
{
    struct Row {
        // Corrections are in units of 1/65536 ns, so -6553600 is -100 ns; subtracting it raises
        // the forward delay from 1000 to 1100.
        std::int64_t t1, t2, t3, t4, correctionA, correctionB;
        std::int32_t mode;
        // Whole seconds, taken off t2 and t3 in socket mode: 137 s + 1000 ns less 37 s less t1 of
        // 100 s leaves 1000 ns. The first row passes 37 in hardware mode and expects no change.
        // 0xFFFF is the unknown value.
        std::uint16_t utcOffset;
        std::int64_t forward, backward, mean, offset;
    };
    const Row rows[] = {
        // The four stamps of the example, hardware: 1000 and 2000 ns, mean 1500, offset 500.
        {100 * s, 100 * s + 1000, 100 * s + 2000, 100 * s + 4000, 0, 0, TimestampMode::hardware, 37, 1000, 2000, 1500,
         500},
        // Corrections follow the TimeInterval rule: -100 ns, -1.5 -> -1 ns, 1.5 -> 1 ns.
        {100 * s, 100 * s + 1000, 100 * s + 2000, 100 * s + 4000, -6553600, 0, TimestampMode::hardware, 0, 1100, 2000,
         1550, 450},
        {100 * s, 100 * s + 1000, 100 * s + 2000, 100 * s + 4000, -98304, 98304, TimestampMode::hardware, 0, 1001,
         1999, 1500, 499},
        // Socket stamps are UTC: the node's TAI stamps lose 37 s; with 0 or unknown they do not.
        {100 * s, 137 * s + 1000, 137 * s + 2000, 100 * s + 4000, 0, 0, TimestampMode::socket, 37, 1000, 2000, 1500,
         500},
        {100 * s, 100 * s + 1000, 100 * s + 2000, 100 * s + 4000, 0, 0, TimestampMode::socket, 0, 1000, 2000, 1500,
         500},
        {100 * s, 100 * s + 1000, 100 * s + 2000, 100 * s + 4000, 0, 0, TimestampMode::system, 0xFFFF, 1000, 2000,
         1500, 500},
        // Mean truncates toward zero.
        {0, 1, 0, 2, 0, 0, TimestampMode::hardware, 0, 1, 2, 1, 1},
        {0, -1, 0, -2, 0, 0, TimestampMode::hardware, 0, -1, -2, -1, -1},
        // Far-apart stamps saturate instead of overflowing.
        {INT64_MIN, INT64_MAX, INT64_MIN, INT64_MAX, 0, 0, TimestampMode::hardware, 0, INT64_MAX, INT64_MAX, INT64_MAX,
         0},
    };
    for (const Row& row : rows) {
        MonitorRequest request;
        request.t1 = row.t1;
        request.t2 = row.t2;
        request.t3 = row.t3;
        request.t4 = row.t4;
        request.correctionA = row.correctionA;
        request.correctionB = row.correctionB;
        request.timestampMode = row.mode;
        request.computeOffset(row.utcOffset);
        EXPECT_EQ(request.delayForward, row.forward) << row.t2;
        EXPECT_EQ(request.delayBackward, row.backward) << row.t2;
        EXPECT_EQ(request.meanPathDelay, row.mean) << row.t2;
        EXPECT_EQ(request.offset, row.offset) << row.t2;
    }
}

// Without a wish for hardware stamps the choice is socket mode if the device has all the software
// bits, otherwise system mode. With the wish it is hardware mode or nothing: a missing capability
// gives -1 and no fallback to software stamps, even where those are available.
TEST(EcholineMonitor, ModeChoice)
{
    constexpr std::uint32_t software =
        SOF_TIMESTAMPING_TX_SOFTWARE | SOF_TIMESTAMPING_RX_SOFTWARE | SOF_TIMESTAMPING_SOFTWARE;
    // The raw bit is needed as well as the TX and RX bits: the row that has both directions but
    // lacks SOF_TIMESTAMPING_RAW_HARDWARE expects -1.
    constexpr std::uint32_t hardware =
        SOF_TIMESTAMPING_TX_HARDWARE | SOF_TIMESTAMPING_RX_HARDWARE | SOF_TIMESTAMPING_RAW_HARDWARE;
    struct Row {
        bool wanted;
        // txTypes is a bit mask with one bit per HWTSTAMP_TX value, so 3 means both OFF and ON are
        // offered, and 1u << HWTSTAMP_TX_OFF alone means the device cannot stamp what it sends.
        std::uint32_t capabilities, txTypes;
        std::int32_t mode;
    };
    const Row rows[] = {
        {false, software, 0, TimestampMode::socket},           // veth
        {false, software | hardware, 3, TimestampMode::socket}, // adapter stamps only when asked for
        {false, SOF_TIMESTAMPING_RX_SOFTWARE | SOF_TIMESTAMPING_SOFTWARE, 0, TimestampMode::system},
        {false, 0, 0, TimestampMode::system},
        {true, software | hardware, 1u << HWTSTAMP_TX_ON, TimestampMode::hardware},
        {true, software | hardware, 1u << HWTSTAMP_TX_OFF, -1},  // no TX stamps
        {true, software | SOF_TIMESTAMPING_TX_HARDWARE | SOF_TIMESTAMPING_RX_HARDWARE, 1u << HWTSTAMP_TX_ON, -1},
        {true, software, 0, -1},
    };
    for (const Row& row : rows) {
        ethtool_ts_info info{};
        info.so_timestamping = row.capabilities;
        info.tx_types = row.txTypes;
        EXPECT_EQ(chooseTimestampMode(row.wanted, info), row.mode) << row.capabilities << " " << row.wanted;
    }
}

// Three limits are covered, each passed only when exceeded by at least 1 ns. A socket that has
// received nothing is renewed more than 360 s after opening, whether or not it has sent. One that
// has only received is renewed more than 60 s after its last receive. One that has done both is
// judged by how far its last send lies after its last receive, so silence alone does not renew it.
TEST(EcholineMonitor, NeedsRenewal)
{
    struct Row {
        bool sent, received;
        std::int64_t openTime, lastSend, lastReceive, now;
        bool renew;
    };
    // In the sixth row the last send is exactly 60 s after the last receive, so the socket stays
    // even at 10000 s; 1 ns more in the seventh row renews it.
    const Row rows[] = {
        {false, false, 0, 0, 0, 360 * s, false},
        {false, false, 0, 0, 0, 360 * s + 1, true},
        {true, false, 0, 300 * s, 0, 361 * s, true},      // sending into the void
        {false, true, 0, 0, 100 * s, 160 * s, false},
        {false, true, 0, 0, 100 * s, 160 * s + 1, true},
        {true, true, 0, 160 * s, 100 * s, 10000 * s, false},  // quiet, but answered its last request
        {true, true, 0, 160 * s + 1, 100 * s, 160 * s + 1, true},
    };
    for (const Row& row : rows) {
        EcholineMonitorSocket socket;
        socket.sent = row.sent;
        socket.received = row.received;
        socket.openTime = row.openTime;
        socket.lastSend = row.lastSend;
        socket.lastReceive = row.lastReceive;
        EXPECT_EQ(socket.needsRenewal(row.now), row.renew) << row.now;
    }
}

// A valid node has a parseable address, a domain from -1 to 255 and an interval from 1 to 3600.
// The range check has to see the number as it stands in the JSON, before it is stored in a
// narrower type, or 65791 would pass as 255.
TEST(EcholineMonitor, NodeValidityAndAddressForm)
{
    struct Row {
        nlohmann::json node;
        bool valid;
        // An address that cannot be parsed, or is absent, is stored as an empty string, while a
        // bad domain or interval leaves the address in place and only makes the node invalid.
        const char* address;
    };
    const Row rows[] = {
        {{{"address", "192.0.2.20"}, {"domain", 0}, {"interval", 5}}, true, "192.0.2.20"},
        {{{"address", "192.0.2.20"}}, true, "192.0.2.20"},  // domain -1, interval 30
        {{{"address", "192.0.2.20"}, {"domain", 255}, {"interval", 3600}}, true, "192.0.2.20"},
        {{{"address", "192.0.2.20"}, {"domain", 256}}, false, "192.0.2.20"},
        {{{"address", "192.0.2.20"}, {"domain", 65791}}, false, "192.0.2.20"},  // 255 once narrowed
        {{{"address", "192.0.2.20"}, {"domain", -2}}, false, "192.0.2.20"},
        {{{"address", "192.0.2.20"}, {"interval", 0}}, false, "192.0.2.20"},
        {{{"address", "192.0.2.20"}, {"interval", 3601}}, false, "192.0.2.20"},
        {{{"address", "192.0.2"}}, false, ""},
        {{{"domain", 0}}, false, ""},
        // Kept in the form the sender of an answer is printed in.
        {{{"address", "02:AB:0:1:2:3"}}, true, "02:ab:00:01:02:03"},
        {{{"address", "2001:DB8:0:0:0:0:0:1"}}, true, "2001:db8::1"},
    };
    for (const Row& row : rows) {
        const MonitorNode node = MonitorNode::fromJson(row.node);
        EXPECT_EQ(node.isValid(), row.valid) << row.node.dump();
        EXPECT_EQ(node.address, row.address) << row.node.dump();
    }
    // Loading settings drops invalid nodes instead of keeping them or rejecting the whole list:
    // the entry with interval 0 disappears and the next one moves to index 0.
    MonitorSettings settings;
    settings.fromJson({{"enabled", true},
                       {"specificNodes", {{{"address", "192.0.2.1"}, {"interval", 0}}, {{"address", "192.0.2.2"}}}}});
    ASSERT_EQ(settings.specificNodes.size(), 1u);
    EXPECT_EQ(settings.specificNodes[0].address, "192.0.2.2");
    EXPECT_FALSE(MonitorNode("192.0.2.3", 0, 0).isValid());
    EXPECT_TRUE(MonitorNode("192.0.2.3", 255, 1).isValid());
}

// Both forms share a 44-byte start and differ in what follows: three TLVs of 10 bytes make 74,
// three of 4 bytes make 56. The template fixes the identity, port and form; setMonitorRequest then
// writes only what varies between requests, the domain and the sequenceId.
TEST(EcholineMonitor, RequestForms)
{
    const std::array<std::uint8_t, 6> mac{0x02, 0x52, 0x00, 0xAA, 0xBB, 0xCC};
    auto recent = monitorRequestTemplate(mac, 0xFF80, false);
    auto legacy = monitorRequestTemplate(mac, 0xFF80, true);
    setMonitorRequest(recent, 255, 0x1234);
    setMonitorRequest(legacy, 3, 7);
    // These are the first 34 bytes. The low length byte is at 3, the domain at 4, and the identity
    // at 20 to 27, made of the MAC address with 0x29 0x03 inserted in its middle. The port 0xFF80
    // follows at 28 and the sequenceId 0x1234 at 30, both high byte first.
    const std::uint8_t recentHead[] = {0x01, 0x02, 0x00, 74, 255, 0, 0x04, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                       0x02, 0x52, 0x00, 0x29, 0x03, 0xAA, 0xBB, 0xCC, 0xFF, 0x80, 0x12, 0x34, 0x01,
                                       0x7F};
    ASSERT_EQ(recent.size(), 74u);
    EXPECT_EQ(std::memcmp(recent.data(), recentHead, sizeof recentHead), 0);
    // Each TLV has a 2-byte type, a 2-byte length of 6 and six value bytes; the three differ only
    // in the last byte.
    const std::uint8_t tlvs[] = {0x00, 0x03, 0x00, 0x06, 0x7A, 0xD3, 0x51, 0x00, 0x00, 0x01,
                                 0x00, 0x03, 0x00, 0x06, 0x7A, 0xD3, 0x51, 0x00, 0x00, 0x03,
                                 0x00, 0x03, 0x00, 0x06, 0x7A, 0xD3, 0x51, 0x00, 0x00, 0x05};
    EXPECT_EQ(std::memcmp(recent.data() + 44, tlvs, sizeof tlvs), 0);
    ASSERT_EQ(legacy.size(), 56u);
    EXPECT_EQ(legacy[3], 56);
    EXPECT_EQ(legacy[4], 3);
    // The older form's TLVs have length 0, so each is just its 4-byte type and length.
    const std::uint8_t legacyTlvs[] = {0x21, 0xFE, 0, 0, 0x22, 0x00, 0, 0, 0x22, 0x02, 0, 0};
    EXPECT_EQ(std::memcmp(legacy.data() + 44, legacyTlvs, sizeof legacyTlvs), 0);
}

// A reply message of type (0 Sync, 8 Follow_Up, 9 Delay_Resp).
std::vector<std::uint8_t> reply(int type, std::uint16_t sequenceId, std::int64_t seconds, std::uint32_t ns,
                                std::uint8_t flags0 = 0x04, std::int64_t correction = 0, std::size_t length = 54)
{
    // The buffer starts zeroed, so fields not written below, such as the domain in byte 4, read as
    // 0 and match nodes of domain 0. The length must be at least 1, because the type byte is
    // written without a check; the later writes are guarded so that cut-off messages can be built.
    std::vector<std::uint8_t> m(length, 0);
    m[0] = static_cast<std::uint8_t>(type);
    if (length > 1)
        m[1] = 2;
    if (length > 6)
        m[6] = flags0;
    // Eight bytes, high byte first. The cast to unsigned keeps the shift well defined for negative
    // corrections. A correction of 65536 * 10 is 0x0A0000 and puts 0x0A into byte 13.
    for (int i = 0; i < 8 && 8 + i < static_cast<int>(length); ++i)
        m[8 + i] = static_cast<std::uint8_t>(static_cast<std::uint64_t>(correction) >> (56 - 8 * i));
    if (length > 31) {
        m[30] = static_cast<std::uint8_t>(sequenceId >> 8);
        m[31] = static_cast<std::uint8_t>(sequenceId);
    }
    // Seconds take 48 bits at bytes 34 to 39, which is why the shift starts at 40; the nanoseconds
    // follow at 40 to 43. A 43-byte message therefore lacks the last nanosecond byte.
    for (int i = 0; i < 6 && 34 + i < static_cast<int>(length); ++i)
        m[34 + i] = static_cast<std::uint8_t>(static_cast<std::uint64_t>(seconds) >> (40 - 8 * i));
    for (int i = 0; i < 4 && 40 + i < static_cast<int>(length); ++i)
        m[40 + i] = static_cast<std::uint8_t>(ns >> (24 - 8 * i));
    return m;
}

struct Step {
    std::vector<std::uint8_t> message;
    const char* sender = "10.0.0.2";
    // Zero stands for a message without a receive stamp. A Sync needs one, since it becomes t4;
    // the other replies carry their stamp inside.
    std::int64_t rxStamp = 0;
};

struct ReplyCase {
    const char* name;
    std::vector<Step> steps;
    // Only the result of the last step is compared; a case without steps compares the default
    // ReplyOutcome.
    ReplyResult last;
    bool complete;  // the request ends complete
};

// A request is complete once t2 from the Delay_Resp, t3 and t4 are all there, in whatever order
// they came. With flags 0x04 the Sync itself supplies t3; with 0x06 t3 has to come from a
// Follow_Up. A stamp of zero counts as still missing, so the "zero stamps" case gets every message
// and ends only matched.
TEST(EcholineMonitor, RepliesFedToTheReceiveStep)
{
    constexpr std::uint8_t unicast = 0x04, twoStep = 0x06;
    const std::int64_t rx = 200 * s + 50;
    const ReplyCase cases[] = {
        {"none", {}, ReplyResult::ignored, false},
        {"Delay_Resp only", {{reply(9, 7, 100, 1000)}}, ReplyResult::matched, false},
        {"unicastFlag clear", {{reply(0, 7, 100, 2000, 0x00), "10.0.0.2", rx}, {reply(9, 7, 100, 1000, 0x00)}},
         ReplyResult::ignored, false},
        {"wrong sequenceId", {{reply(0, 8, 100, 2000), "10.0.0.2", rx}, {reply(9, 8, 100, 1000)}},
         ReplyResult::unmatched, false},
        {"wrong sender", {{reply(0, 7, 100, 2000), "10.0.0.3", rx}, {reply(9, 7, 100, 1000), "10.0.0.3"}},
         ReplyResult::unmatched, false},
        {"one-step Sync", {{reply(9, 7, 100, 1000)}, {reply(0, 7, 100, 2000), "10.0.0.2", rx}},
         ReplyResult::complete, true},
        {"Follow_Up before Sync",
         {{reply(8, 7, 100, 2000)}, {reply(9, 7, 100, 1000)}, {reply(0, 7, 0, 0, twoStep), "10.0.0.2", rx}},
         ReplyResult::complete, true},
        {"Sync without rx stamp", {{reply(9, 7, 100, 1000)}, {reply(0, 7, 100, 2000)}}, ReplyResult::noStamp, false},
        {"43 bytes", {{reply(9, 7, 100, 1000, unicast, 0, 43)}}, ReplyResult::ignored, false},
        {"34 bytes", {{reply(9, 7, 100, 1000, unicast, 0, 34)}}, ReplyResult::ignored, false},
        {"ns 10^9", {{reply(9, 7, 100, 1000000000)}}, ReplyResult::ignored, false},
        {"seconds past int64 ns", {{reply(9, 7, 0x7FFFFFFFFFFF, 0)}}, ReplyResult::ignored, false},
        {"zero stamps",
         {{reply(9, 7, 0, 0)}, {reply(8, 7, 0, 0)}, {reply(0, 7, 0, 0, twoStep), "10.0.0.2", rx}},
         ReplyResult::matched, false},
        {"Announce", {{reply(0xB, 7, 100, 1000)}}, ReplyResult::ignored, false},
    };
    for (const ReplyCase& c : cases) {
        std::vector<MonitorNode> known;
        std::vector<MonitorNode> specific{MonitorNode("10.0.0.2", 0, 5)};
        MonitorRequest pending;
        pending.sequenceId = 7;
        pending.t1 = 100 * s;
        pending.timestampMode = TimestampMode::socket;
        // The one open request has sequenceId 7 and belongs to 10.0.0.2. A reply must agree with
        // both, or it is unmatched.
        specific[0].requests.push_back(pending);
        ReplyOutcome outcome;
        for (const Step& step : c.steps)
            outcome = receiveReply(known, specific, step.message.data(), step.message.size(), step.sender, step.rxStamp,
                                   TimestampMode::socket);
        EXPECT_EQ(outcome.result, c.last) << c.name;
        // receiveReply leaves even a complete request in the list; taking it out is left to
        // finishExchange. The assert also guards the index on the next line.
        ASSERT_EQ(specific[0].requests.size(), 1u) << c.name;
        EXPECT_EQ(specific[0].requests[0].isComplete(), c.complete) << c.name;
    }
}

// Sync and Follow_Up corrections add up in correctionB, 10 + 5 = 15 ns, while the Delay_Resp's 20
// ns goes to correctionA. Repeated messages carry different stamps, so the checks on t3 and t4
// show that the first of each kind is kept.
TEST(EcholineMonitor, CompleteExchangeCarriesEveryCorrectionOnce)
{
    std::vector<MonitorNode> known;
    std::vector<MonitorNode> specific{MonitorNode("02:00:00:00:00:02", 0, 5)};
    MonitorRequest pending;
    pending.sequenceId = 3;
    pending.t1 = 100 * s;
    pending.timestampMode = TimestampMode::hardware;
    specific[0].requests.push_back(pending);
    const char* node = "02:00:00:00:00:02";
    const auto feed = [&](const std::vector<std::uint8_t>& m, std::int64_t rxStamp) {
        return receiveReply(known, specific, m.data(), m.size(), node, rxStamp, TimestampMode::hardware);
    };
    feed(reply(0, 3, 0, 0, 0x06, 65536 * 10), 100 * s + 4000);
    // A second Sync for the same request must not add its correction again.
    feed(reply(0, 3, 0, 0, 0x06, 65536 * 10), 100 * s + 9000);
    feed(reply(8, 3, 100, 2000, 0x04, 65536 * 5), 0);
    // A second Follow_Up neither.
    feed(reply(8, 3, 100, 2500, 0x04, 65536 * 5), 0);
    const ReplyOutcome outcome = feed(reply(9, 3, 100, 1000, 0x04, 65536 * 20), 0);
    // This must stop the test on failure, because outcome.request is used as an index straight
    // after.
    ASSERT_EQ(outcome.result, ReplyResult::complete);
    MonitorRequest& request = specific[0].requests[outcome.request];
    EXPECT_EQ(request.t4, 100 * s + 4000);
    EXPECT_EQ(request.t3, 100 * s + 2000);
    EXPECT_EQ(request.correctionB, 65536 * 15);
    request.computeOffset(0);
    EXPECT_EQ(request.delayForward, 1000 - 20);
    // Backward is 4000 - 2000 - 15 = 1985 ns; counting the repeated Sync or Follow_Up again would
    // make it smaller.
    EXPECT_EQ(request.delayBackward, 2000 - 15);
}

// A request expires at an age of exactly 1 s. The third time-out in a row flips the node between
// recent and legacy form and resets both the count and the sequenceId; only requests sent in the
// node's current form are counted.
TEST(EcholineMonitor, TimeOutsSwitchTheFormAfterThree)
{
    std::vector<MonitorNode> nodes{MonitorNode("10.0.0.2", 0, 1)};
    MonitorNode& node = nodes[0];
    std::int64_t now = 1000 * s;
    // The lambda captures now by reference, so each request is stamped with the time the test has
    // advanced to. It takes the form as a parameter so that a request can differ from the node's
    // current form.
    const auto pending = [&](bool legacy) {
        MonitorRequest request;
        request.sequenceId = node.sequenceId++;
        request.legacy = legacy;
        request.sendTime = now;
        node.requests.push_back(request);
    };
    // Exactly 1 s old is not yet timed out.
    pending(false);
    Capture::expireMonitorRequests(nodes, now + 999999999);
    EXPECT_EQ(node.requests.size(), 1u);
    Capture::expireMonitorRequests(nodes, now + s);
    EXPECT_TRUE(node.requests.empty());
    EXPECT_EQ(node.timeouts, 1u);
    for (int i = 0; i < 2; ++i) {
        now += 2 * s;
        pending(false);
        Capture::expireMonitorRequests(nodes, now + s);
    }
    EXPECT_TRUE(node.legacy);
    EXPECT_EQ(node.timeouts, 0u);
    EXPECT_EQ(node.sequenceId, 0);
    // A late time-out of the old form does not count against the new one.
    pending(false);
    // The node is already legacy while this request is of the recent form, so it expires without
    // raising the count.
    Capture::expireMonitorRequests(nodes, now + 3 * s);
    EXPECT_EQ(node.timeouts, 0u);
    for (int i = 0; i < 3; ++i) {
        now += 2 * s;
        pending(true);
        Capture::expireMonitorRequests(nodes, now + s);
    }
    EXPECT_FALSE(node.legacy);
}

// The node's instance is found by its address and supplies the UTC offset. In this test series[4]
// holds the offsets and series[6] the mean path delays.
TEST(EcholineMonitor, FinishedExchangeFeedsTheNodesInstanceOnly)
{
    auto* service = new Quorvane(0, 0);
    service->memoryStore = new MemoryStore(64ull << 20, 1ull << 20);
    model::Instance* instance = nullptr;
    {
        // The data lock ends with this block, so it is not held while finishExchange runs; later
        // reads of the instance take it again.
        auto data = lockData();
        model::Device* device =
            service->current.getDevice({model::parseClockIdentity("025100fffe000002"), 1}, false);
        instance = service->current.getInstance(device, 1, nullptr, false);
        instance->address = "10.0.0.2";
        instance->utcOffset = 37;
    }
    // Two exchanges with the node: the first only primes it and adds no sample.
    const auto exchange = [&](const char* address) {
        // Each call starts with a new, unprimed node, so its first round adds no sample and only
        // the second can.
        MonitorNode node(address, 0, 1);
        for (int round = 0; round < 2; ++round) {
            // Set to a non-zero value so that the check below proves a finished exchange clears
            // the count.
            node.timeouts = 2;
            MonitorRequest request;
            request.timestampMode = TimestampMode::socket;
            request.t1 = 100 * s;
            request.t2 = 137 * s + 1000;
            request.t3 = 137 * s + 2000;
            request.t4 = 100 * s + 4000;
            node.requests.push_back(request);
            finishExchange(node, 0);
            EXPECT_TRUE(node.requests.empty());
            EXPECT_EQ(node.timeouts, 0u);
            EXPECT_TRUE(node.primed);
            if (round == 0) {
                auto data = lockData();
                EXPECT_TRUE(instance->series[4].empty());
                EXPECT_TRUE(instance->series[6].empty());
            }
        }
    };
    // No instance: only logged.
    exchange("10.0.0.3");
    {
        auto data = lockData();
        EXPECT_TRUE(instance->series[4].empty());
    }
    exchange("10.0.0.2");
    {
        auto data = lockData();
        // Two rounds ran but only one sample is expected, as the first exchange was used for
        // priming.
        ASSERT_EQ(instance->series[4].size(), 1u);
        // With 37 s taken off t2 and t3 the delays are 1000 and 2000 ns, so the mean is 1500 and
        // the offset 2000 - 1500 = 500.
        EXPECT_EQ(instance->series[4].back().value, 500);   // the node's 37 s taken off
        EXPECT_EQ(instance->series[6].back().value, 1500);
        EXPECT_FALSE(instance->measuredOffsetHwTimestamp);
    }
    delete service;
}

} // namespace
} // namespace qv2::capture
