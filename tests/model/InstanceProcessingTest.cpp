// What received messages and supervision results change in an instance: management
// answers (and truncated ones), announce, PTPv1 sync, sequence-id gaps, intervals,
// address, peers.
#include <functional>

#include "ModelFixture.h"
#include "model/Device.h"
#include "model/Scope.h"
#include "supervision/SupervisionResponse.h"

namespace qv2::test {
namespace {

using model::Instance;
using Bytes = std::vector<std::uint8_t>;

// Patches index the whole Ethernet frame, so PTP offsets are written as ptpAt plus the offset
// within the message; byte 33 of the header is frame byte 47.
constexpr std::size_t ptpAt = 14;  // Ethernet frames

// Big-endian, as PTP fields are on the wire: be16(0xFFFF) gives two 0xFF bytes, be16(3) gives 0,
// 3.
Bytes be16(std::uint16_t v)
{
    return {static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)};
}

// The shift works on the unsigned value, so a negative number keeps its two's complement bytes.
// Byte 0 takes the top 8 bits (shift 56), byte 7 the lowest (shift 0).
Bytes be64(std::int64_t v)
{
    Bytes b(8);
    for (std::size_t i = 0; i < 8; ++i)
        b[i] = static_cast<std::uint8_t>(static_cast<std::uint64_t>(v) >> (56 - 8 * i));
    return b;
}

// Concatenates the parts in the order given. Field order and sizes are the caller's business, as
// nothing is padded or aligned here.
Bytes join(std::initializer_list<Bytes> parts)
{
    Bytes all;
    for (const Bytes& part : parts)
        all.insert(all.end(), part.begin(), part.end());
    return all;
}

// A length byte followed by the characters, without a terminator. The vector is first filled with
// the length in every byte, then the text overwrites everything from index 1: "hw" becomes 2, 'h',
// 'w'. The length has one byte, so texts must stay within 255 characters.
Bytes ptpText(const std::string& text)
{
    Bytes b(1 + text.size(), static_cast<std::uint8_t>(text.size()));
    std::copy(text.begin(), text.end(), b.begin() + 1);
    return b;
}

// The vendor text the network gave: the vendor when the registry had none, else the
// alternate one.
std::string vendorText(const model::Device& device)
{
    return device.alternateVendor.empty() ? device.vendor : device.alternateVendor;
}

// A management RESPONSE carrying one management TLV with this id and data.
FrameSpec answer(std::uint16_t managementId, const Bytes& data)
{
    FrameSpec s;
    s.wire = Wire::l2;
    s.messageType = 13;
    s.management = 2;
    // The management id is part of the TLV's value, so the value is two bytes longer than the
    // data: 4 data bytes make a TLV of 6.
    s.tlvs = {{0x0001, join({be16(managementId), data})}};
    return s;
}

// The fields follow each other without gaps and several have a variable length, so a parser has to
// walk through them in this order. The leading 0x80, 0x00 is the clock type expected as an
// ordinary clock below; the six zero bytes at the end are the profile identity.
Bytes clockDescription(const std::string& product, const std::string& revision, const std::string& user)
{
    return join({{0x80, 0x00}, ptpText("IEEE 802.3"), be16(6), Bytes(6, 0x11), be16(3), be16(6), Bytes(6, 0x22),
                 {0x00, 0x1B, 0x21, 0x00}, ptpText(product), ptpText(revision), ptpText(user), Bytes(6, 0)});
}

// Fixture that sends hand-built frames through the path a captured packet takes: decoding, lookup
// of scope, device and instance, then processing. A test calls process() once per message and
// reads the results from the instance it leaves behind.
class InstanceProcessing : public ModelTest {
protected:
    // Decodes the frame (patched first), files it in "current" and has the sender's
    // instance process it at the given processing time.
    Packet* process(const FrameSpec& spec, const std::function<void(Bytes&)>& patch = {}, std::int64_t seconds = 1000,
                    std::int64_t nanoseconds = 0, std::size_t capLen = SIZE_MAX)
    {
        // The patch runs on the finished frame and before decoding, so a test can set bytes for
        // which FrameSpec has no field.
        Bytes frame = buildFrame(spec);
        if (patch)
            patch(frame);
        pcap_pkthdr header{};
        header.ts.tv_sec = 1700000000;
        // caplen may be smaller than len, which imitates a capture that cut the frame. The default
        // SIZE_MAX is reduced to the frame's size, so nothing is cut.
        header.caplen = static_cast<std::uint32_t>(std::min(capLen, frame.size()));
        header.len = static_cast<std::uint32_t>(frame.size());
        auto* p = new Packet("eth0", 0xFFFF, header, frame.data(), 0);
        EXPECT_TRUE(p->isValid());
        p->id = static_cast<std::int64_t>(Packet::assignId());
        // Tests that measure periods or expect evidence times rely on this processing time. The
        // capture time above is the same for every packet.
        p->setProcessingTimestamp({seconds, static_cast<std::int32_t>(nanoseconds)});
        // Comes back as the evidence interval of 10 s in the PORT_DATA_SET case.
        p->interval = 10;
        p->flags |= PacketFlag::answersOwnRequest;  // answers to our requests, as the capture marks them
        current().statistics.lastPacket = p;
        // Scope and device are looked up first because getInstance needs both. The port number
        // comes from the packet's own source port identity, so frames with the same sender reach
        // the same instance.
        model::Scope* scope = current().getScopeForPacket(*p);
        model::Device* device = current().getDevice(p->sourcePortIdentity(), false);
        instance = current().getInstance(device, p->sourcePortIdentity().portNumber, scope, false);
        current().addPacket(p);
        scope->addPacket(p);
        // Processing comes last, when the packet is already filed in the snapshot and in its
        // scope.
        instance->processPacket(p);
        current().statistics.lastPacket = nullptr;
        return p;
    }
    // Sender of the latest processed frame. Each process() call replaces it, so a test that sends
    // from several clocks sees the last sender, and after a TearDown() it must not be read until
    // process() has run again.
    Instance* instance = nullptr;
};

// Each row sends one answer to an empty model and checks the fields that this data set fills.
// Values are chosen to differ from the initial ones, so an ignored field shows up.
TEST_F(InstanceProcessing, ManagementAnswersUpdateInstanceAndDevice)
{
    struct Case {
        const char* name;
        FrameSpec spec;
        std::function<void(const Instance&)> check;
    };
    // 26 bytes: port identity (10), state 9, delay request interval 0xFE = -2, peer delay (8),
    // announce interval 1, receipt timeout 3, sync interval 0xFD = -3, delay mechanism 2, peer
    // delay request interval 0xFC = -4, version 2. The intervals are signed bytes holding log2 of
    // seconds.
    const Bytes portData =
        join({Bytes(10, 0), {9, 0xFE}, Bytes{0, 0, 0, 0, 0, 0x64, 0, 0}, {1, 3, 0xFD, 2, 0xFC, 2}});
    const Case cases[] = {
        {"PORT_DATA_SET", answer(0x2004, portData),
         [](const Instance& i) {
             EXPECT_EQ(i.portState, 9);
             EXPECT_TRUE(i.evidence.external());
             // The state rests on the answers while they come, to cycles asked every 10 s.
             EXPECT_EQ(i.evidence.holdUntil, 0);
             // The processing time of 1000 s, in nanoseconds.
             EXPECT_EQ(i.evidence.at, 1000 * std::int64_t{1000000000});
             EXPECT_EQ(i.evidence.interval, 10 * std::int64_t{1000000000});
             EXPECT_EQ(i.delayMechanism, 2u);
             EXPECT_EQ(i.runs.interval(MessageKind::announce), 1);
             EXPECT_EQ(i.runs.interval(MessageKind::sync), -3);
             EXPECT_EQ(i.runs.interval(MessageKind::delayReq), -2);
             EXPECT_EQ(i.runs.interval(MessageKind::pDelayReq), -4);
             EXPECT_EQ(i.announceReceiptTimeout, 3);
         }},
        {"CURRENT_DATA_SET", answer(0x2001, join({be16(3), be64(-1500ll * 65536), be64(700ll * 65536)})),
         [](const Instance& i) {
             EXPECT_EQ(i.stepsRemoved, 3);
             // Offset and delay travel in units of 1/65536 ns: -1500 * 65536 on the wire is -1500
             // ns in the series.
             EXPECT_EQ(i.latestValue(Metric::reportedOffset), -1500);
             EXPECT_EQ(i.latestValue(Metric::reportedDelay), 700);
             EXPECT_EQ(i.series[Metric::reportedOffset].size(), 1u);
         }},
        {"CURRENT_DATA_SET of a port without values", answer(0x2001, join({be16(1), be64(0), be64(0)})),
         [](const Instance& i) {
             EXPECT_EQ(i.stepsRemoved, 1);
             // A zero offset or delay is taken as no value, so the series stay empty while
             // stepsRemoved is still applied.
             EXPECT_TRUE(i.series[Metric::reportedOffset].empty());
             EXPECT_TRUE(i.series[Metric::reportedDelay].empty());
         }},
        {"TIME_PROPERTIES_DATA_SET", answer(0x2003, {0, 37, 0x3C, 0x20}),
         [](const Instance& i) {
             // The flags byte 0x3C is binary 111100: offset valid (0x04), PTP timescale (0x08),
             // time traceable (0x10) and frequency traceable (0x20). The two leap bits, 0x01 and
             // 0x02, are clear.
             EXPECT_EQ(i.utcOffset, 37);
             EXPECT_EQ(i.leap61, 0);
             EXPECT_EQ(i.leap59, 0);
             EXPECT_EQ(i.timescale, 1);
             EXPECT_EQ(i.timeTraceable, 1);
             EXPECT_EQ(i.frequencyTraceable, 1);
             EXPECT_EQ(i.timeSource, 0x20u);
         }},
        {"TIME_PROPERTIES_DATA_SET without a valid offset", answer(0x2003, {0, 37, 0x03, 0xA0}),
         [](const Instance& i) {
             // The flags 0x03 set both leap bits but not 0x04, so the 37 in the message is ignored
             // and the offset stays at 0xFFFF, the mark for unknown.
             EXPECT_EQ(i.utcOffset, 0xFFFF);
             EXPECT_EQ(i.leap61, 1);
             EXPECT_EQ(i.leap59, 1);
             EXPECT_EQ(i.timescale, 0);
         }},
        {"DEFAULT_DATA_SET", answer(0x2000, join({{0x01, 0, 0, 1, 128, 248, 0xFE}, be16(0xFFFF), {128}, Bytes(10, 0)})),
         [](const Instance& i) { EXPECT_EQ(i.timestampMechanism, 2u); }},
        {"CLOCK_DESCRIPTION", answer(0x0001, clockDescription(" Acme ;Model X;unit 1", "hw 1;fw 2;sw 3", "Rack;Room 4")),
         [](const Instance& i) {
             EXPECT_EQ(i.device->type, model::DeviceType::ordinaryClock);
             // The product text is split at the semicolons into vendor, model and a third part,
             // and blanks around a part are dropped: " Acme " becomes "Acme".
             EXPECT_EQ(vendorText(*i.device), "Acme");
             EXPECT_EQ(i.device->modelName, "Model X");
             EXPECT_EQ(i.device->hardwareRevision, "hw 1");
             EXPECT_EQ(i.device->firmwareRevision, "fw 2");
             EXPECT_EQ(i.device->softwareRevision, "sw 3");
             // The user text splits the same way, first part to the alias and second to the
             // location.
             EXPECT_EQ(i.device->alias, "Rack");
             EXPECT_EQ(i.device->location, "Room 4");
         }},
        {"CLOCK_DESCRIPTION without separators", answer(0x0001, clockDescription("Acme", "hw", "Rack")),
         [](const Instance& i) {
             // Without a semicolon the whole text is the first part: "hw" becomes the hardware
             // revision, and the fields of the later parts are left empty.
             EXPECT_EQ(i.device->modelName, "");
             EXPECT_EQ(i.device->hardwareRevision, "hw");
             EXPECT_EQ(i.device->firmwareRevision, "");
             EXPECT_EQ(i.device->location, "");
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The framework has already called SetUp() for the test and will call TearDown() after it.
        // Tearing down first and setting up again keeps the pairs balanced and gives the row an
        // empty model.
        TearDown();
        SetUp();
        process(c.spec);
        c.check(*instance);
        // A count of 1 also shows that the row started with a new instance.
        EXPECT_EQ(instance->packetCount, 1u);
    }
}

// A clock has one CURRENT_DATA_SET, whichever port answers for it: its offset and delay
// belong to the port that measures (Uncalibrated or Slave), never to a boundary clock's
// master port; stepsRemoved stays with the port that answered.
TEST_F(InstanceProcessing, CurrentDataSetGoesToThePortThatMeasures)
{
    // Which port is expected to get the offset and delay samples: the one that answered, the other
    // port of the clock, or neither.
    enum Holder { answering, sibling, none };
    const struct {
        const char* name;
        std::int32_t answeringState;
        std::int32_t siblingState;  // -2: the clock has no second port
        bool boundaryClock;
        Holder holder;
    } rows[] = {
        {"answered by the slave port", PortState::slave, PortState::master, true, answering},
        {"answered by the master port", PortState::master, PortState::uncalibrated, true, sibling},
        {"no port measures", PortState::master, PortState::passive, true, none},
        {"an ordinary clock not evaluated yet", PortState::notEvaluated, -2, false, answering},
        {"a boundary clock's port not evaluated yet", PortState::notEvaluated, -2, true, none},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        TearDown();
        SetUp();
        // A TIME_PROPERTIES answer is used for this because it carries no offset or delay, so both
        // series are still empty when the CURRENT_DATA_SET arrives.
        process(answer(0x2003, {0, 37, 0x3C, 0x20}));  // creates the answering port
        Instance* port = instance;
        Instance* other = nullptr;
        if (row.siblingState != -2) {
            // Same device and scope but port number 2, which makes it a sibling of the answering
            // port.
            other = current().getInstance(port->device, 2, port->scope, false);
            other->setPortState(row.siblingState, true, true, 0);
        }
        if (row.boundaryClock)
            port->device->setType(model::DeviceType::boundaryClock);
        // States are set after the ports exist and before the second answer, because the receiving
        // port is chosen from the states at that moment.
        port->setPortState(row.answeringState, true, true, 0);
        process(answer(0x2001, join({be16(2), be64(-1500ll * 65536), be64(700ll * 65536)})));
        // Holds in every row, including those where the sibling takes the samples or nobody does.
        EXPECT_EQ(port->stepsRemoved, 2);
        // In the rows with "none" the holder is null, so both ports are expected to be without
        // samples.
        const Instance* holder = row.holder == answering ? port : row.holder == sibling ? other : nullptr;
        for (const Instance* i : {port, other})
            if (i) {
                // latestValue gives 0 for an empty series, so 0 stands for "got no sample" here.
                // The values sent, -1500 and 700, cannot be confused with it.
                EXPECT_EQ(i->latestValue(Metric::reportedOffset), i == holder ? -1500 : 0) << i->portNumber;
                EXPECT_EQ(i->latestValue(Metric::reportedDelay), i == holder ? 700 : 0) << i->portNumber;
            }
    }
}

// An answer that is too short must be dropped as a whole rather than applied up to the point where
// its data ends. Each row therefore expects all the fields below at their initial values.
TEST_F(InstanceProcessing, ShortOrUnansweredManagementChangesNothing)
{
    // The defaults describe the usual row: the frame is captured in full and the port state stays
    // at -1, not evaluated.
    struct Case {
        const char* name;
        FrameSpec spec;
        std::size_t capLen = SIZE_MAX;
        std::int32_t state = -1;
    };
    // The data has the full 26 bytes, so the row differs from a valid PORT_DATA_SET answer only in
    // its action.
    FrameSpec get = answer(0x2004, Bytes(26, 0));
    get.management = 0;  // a GET is no answer
    // The TLV itself is intact; the row's capLen cuts it. 14 (Ethernet) + 34 (header) + 14
    // (management body) + 4 (TLV header) + 2 (id) + 3 leaves three of the four data bytes.
    FrameSpec overlong = answer(0x2003, {0, 37, 0x3C, 0x20});
    const Case cases[] = {
        {"PORT_DATA_SET one byte short", answer(0x2004, Bytes(25, 0))},
        {"TIME_PROPERTIES_DATA_SET one byte short", answer(0x2003, {0, 37, 0x3C})},
        {"DEFAULT_DATA_SET one byte short", answer(0x2000, Bytes(19, 0xFF))},
        {"CLOCK_DESCRIPTION with a text past the TLV",
         answer(0x0001, [] {
             // The last text, "Rack;Room", has the length byte 9. Cutting 8 bytes takes the 6 of
             // the profile identity and 2 characters, so the text claims 9 bytes where 7 are left.
             Bytes b = clockDescription("Acme;X", "hw", "Rack;Room");
             b.resize(b.size() - 8);  // userDescription overruns, profileIdentity is gone
             return b;
         }())},
        {"GET, which marks a monitor", get, SIZE_MAX, PortState::monitor},
        // The TLV claims 6 bytes, the capture holds 3 of its data bytes.
        {"TLV cut by the capture", overlong, 14 + 34 + 14 + 4 + 2 + 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        process(c.spec, {}, 1000, 0, c.capLen);
        EXPECT_EQ(instance->portState, c.state);
        // Here 0xFFFF, 0, -1 and 0xFF are the initial values, which mean that nothing has been
        // learnt yet.
        EXPECT_EQ(instance->utcOffset, 0xFFFF);
        EXPECT_EQ(instance->timeSource, 0u);
        EXPECT_EQ(instance->leap61, -1);
        EXPECT_EQ(instance->timestampMechanism, 0u);
        EXPECT_EQ(instance->announceReceiptTimeout, 0xFF);
        EXPECT_EQ(instance->device->modelName, "");
        EXPECT_EQ(instance->device->type, 0);
        // The packet is still counted, although its content was not applied.
        EXPECT_EQ(instance->packetCount, 1u);
    }
}

// PTPv1 puts its management data at fixed positions in a payload with a separate length field.
// Each row names the message key, the claimed length and the payload bytes that matter; the rest
// of the payload is zero.
TEST_F(InstanceProcessing, PtpV1ManagementAnswers)
{
    struct Case {
        const char* name;
        std::uint8_t key;
        std::uint16_t length;
        std::function<void(Bytes&)> payload;  // payload bytes from index 0
        std::function<void(const Instance&)> check;
    };
    const Case cases[] = {
        {"PORT_DATA_SET", 15, 52, [](Bytes& p) { p[7] = 4; },  // PTP_PRE_MASTER, one below ours
         [](const Instance& i) {
             // PTPv1 numbers this state 4 and the model 5, so the received value is raised by one.
             EXPECT_EQ(i.portState, 5);
             EXPECT_TRUE(i.evidence.external());
         }},
        {"GLOBAL_TIME_DATA_SET", 17, 24,
         [](Bytes& p) {
             // Both are the lowest bytes of big-endian fields: index 11 ends the UTC offset, index
             // 15 the leap59 flag.
             p[11] = 35;
             p[15] = 1;
         },
         [](const Instance& i) {
             EXPECT_EQ(i.utcOffset, 35);
             EXPECT_EQ(i.leap59, 1);
             EXPECT_EQ(i.leap61, 0);
         }},
        {"CLOCK_IDENTITY", 2, 64,
         [](Bytes& p) {
             // The text starts at payload index 16 and is split at the semicolon, with the blanks
             // on both sides of it removed.
             const std::string text = "Acme ; Grand 1";
             std::copy(text.begin(), text.end(), p.begin() + 16);
         },
         [](const Instance& i) {
             EXPECT_EQ(vendorText(*i.device), "Acme");
             EXPECT_EQ(i.device->modelName, "Grand 1");
         }},
        {"DEFAULT_DATA_SET", 8, 76,
         [](Bytes& p) {
             // The identifier "GPS" becomes time source 0x20, the code PTPv2 uses for it. The
             // three single bytes give the two-step mechanism, the boundary clock type and the
             // sync interval of 1.
             std::copy_n("GPS", 3, p.begin() + 20);
             p[31] = 1;
             p[47] = 1;
             p[51] = 1;
         },
         [](const Instance& i) {
             EXPECT_EQ(i.timestampMechanism, 2u);
             EXPECT_EQ(i.timeSource, 0x20u);
             EXPECT_EQ(i.device->type, model::DeviceType::boundaryClock);
             EXPECT_EQ(i.runs.interval(MessageKind::sync), 1);
         }},
        {"CURRENT_DATA_SET", 11, 20, [](Bytes& p) { p[3] = 2; },
         [](const Instance& i) { EXPECT_EQ(i.stepsRemoved, 2); }},
        {"PORT_DATA_SET too short", 15, 51, [](Bytes& p) { p[7] = 4; },
         [](const Instance& i) { EXPECT_EQ(i.portState, -1); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        FrameSpec spec;
        spec.wire = Wire::l2;
        spec.ptpVersion = 1;
        spec.messageType = 4;
        spec.management = c.key;
        // 20 bytes precede the payload, and 76 is the longest payload in the table. The frame is
        // equally long in every row, so the row "too short" is rejected because of its length
        // field, 51 instead of 52, and not for lack of bytes.
        spec.bodySize = 20 + 76;
        process(spec, [&](Bytes& frame) {
            // The PTPv1 header has 40 bytes, against 34 in PTPv2.
            const std::size_t body = ptpAt + 40;
            // The length goes into bytes 18 and 19 of the body, high byte first, directly in front
            // of the payload.
            frame[body + 18] = static_cast<std::uint8_t>(c.length >> 8);
            frame[body + 19] = static_cast<std::uint8_t>(c.length);
            Bytes payload(76, 0);
            c.payload(payload);
            std::copy(payload.begin(), payload.end(), frame.begin() + static_cast<long>(body + 20));
        });
        c.check(*instance);
    }
}

// An announce body: currentUtcOffset 37, priority1 100, clockClass 6, timeSource GNSS.
Bytes announceBody(std::uint16_t stepsRemoved)
{
    // Positions in the body: UTC offset 10-11, priority1 13, clock quality 14-17, priority2 18,
    // grandmaster identity 19-26, stepsRemoved 27-28, timeSource 29.
    Bytes b(30, 0);
    b[11] = 37;
    b[13] = 100;
    b[14] = 6;
    b[15] = 0x21;
    b[18] = 128;
    // Only the low byte of stepsRemoved is written, so callers must pass values below 256.
    b[28] = static_cast<std::uint8_t>(stepsRemoved);
    b[29] = 0x20;
    return b;
}

FrameSpec announceSpec(std::uint16_t sequenceId, std::uint8_t flags0 = 0)
{
    FrameSpec s;
    s.wire = Wire::l2;
    s.messageType = 11;
    s.sequenceId = sequenceId;
    s.flags0 = flags0;
    return s;
}

TEST_F(InstanceProcessing, AnnounceFields)
{
    // 0x04 is the flag that declares the UTC offset valid. The body carries 37 in both runs, and
    // only the flag decides whether it is taken.
    for (const std::uint8_t flags : {0x04, 0x00}) {
        SCOPED_TRACE(static_cast<int>(flags));
        TearDown();
        SetUp();
        process(announceSpec(1), [&](Bytes& frame) {
            // Second flag byte of the header. 0x18 sets PTP timescale (0x08) and time traceable
            // (0x10) but leaves out frequency traceable (0x20), so that one is expected as 0
            // below.
            frame[ptpAt + 7] = static_cast<std::uint8_t>(flags | 0x18);
            const Bytes b = announceBody(1);
            std::copy(b.begin(), b.end(), frame.begin() + ptpAt + 34);
        });
        EXPECT_EQ(instance->utcOffset, flags ? 37 : 0xFFFF);
        EXPECT_EQ(instance->stepsRemoved, 1);
        EXPECT_EQ(instance->timeSource, 0x20u);
        // Sending an announce is enough to be seen as master; no management answer is involved.
        EXPECT_EQ(instance->portState, PortState::master);
        EXPECT_EQ(instance->timescale, 1);
        EXPECT_EQ(instance->timeTraceable, 1);
        EXPECT_EQ(instance->frequencyTraceable, 0);
        EXPECT_EQ(instance->sequenceIdAnnounce, 1);
        // The source MAC of the frame.
        EXPECT_EQ(instance->address, "00:11:22:33:44:55");
    }
}

// The sequence id must rise by one from announce to announce, modulo 65536, so 65535 followed by 0
// is continuous. A repeated id counts as a gap, and unicast messages are left out of the check.
TEST_F(InstanceProcessing, SequenceIdGaps)
{
    struct Case {
        const char* name;
        std::vector<std::uint16_t> ids;
        std::uint8_t flags0;
        std::size_t events;
    };
    const Case cases[] = {
        {"first and continuous", {5, 6, 7}, 0, 0},
        {"wrap", {65535, 0}, 0, 0},
        {"one gap", {5, 7}, 0, 1},
        {"two gaps", {5, 7, 8, 10}, 0, 2},
        {"repeat", {5, 5}, 0, 1},
        {"unicast", {5, 7, 11}, 0x04, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        for (std::uint16_t id : c.ids)
            process(announceSpec(id, c.flags0));
        const auto gaps = eventsOf(EventKind::uncontinuousSequenceID);
        EXPECT_EQ(gaps.size(), c.events);
        // Guards front(): should the count be wrong, the test reports that instead of reading from
        // an empty list.
        if (c.events > 0 && !gaps.empty()) {
            // Events come newest first, and each row with gaps ends in one. For 5, 7, 8, 10 the
            // newest event is the step from 8 to 10, so "after" is 10.
            EXPECT_EQ(gaps.front()->details["after"], c.ids.back());
            EXPECT_EQ(gaps.front()->instance, instance);
        }
        // Unicast announces do not touch the stored id, which stays at -1.
        EXPECT_EQ(instance->sequenceIdAnnounce, c.flags0 ? -1 : c.ids.back());
    }
}

// A PTPv1 sync carries what PTPv2 spreads over sync and announce, so one message has to fill time
// properties, stepsRemoved and the master state.
TEST_F(InstanceProcessing, PtpV1Sync)
{
    FrameSpec spec;
    spec.wire = Wire::l2;
    spec.ptpVersion = 1;
    spec.messageType = 0;
    for (const bool assist : {false, true}) {
        SCOPED_TRACE(assist);
        TearDown();
        SetUp();
        process(spec, [&](Bytes& frame) {
            // With 0x08 the sync says that a followUp will carry the exact timestamp, which makes
            // the sender two-step.
            frame[ptpAt + 35] = static_cast<std::uint8_t>(0x01 | (assist ? 0x08 : 0));  // leap61
            // The body begins after the 40-byte header. The numbers set below are the lowest bytes
            // of big-endian fields.
            std::uint8_t* b = frame.data() + ptpAt + 40;
            b[3] = 100;  // originTimestamp seconds
            b[7] = 5;    // nanoseconds
            b[11] = 33;  // currentUtcOffset
            b[51] = 2;   // localStepsRemoved
            std::copy_n("NTP", 3, b + 56);
            b[83] = 1;  // utcReasonable
        });
        EXPECT_EQ(instance->utcOffset, 33);
        EXPECT_EQ(instance->stepsRemoved, 2);
        EXPECT_EQ(instance->timeSource, 0x50u);
        EXPECT_EQ(instance->portState, PortState::master);
        EXPECT_EQ(instance->leap61, 1);
        EXPECT_EQ(instance->leap59, 0);
        EXPECT_EQ(instance->timestampMechanism, assist ? 2u : 1u);
        // With the assist flag the origin in the sync is only an estimate, so no timestamp is
        // taken from it.
        EXPECT_EQ(instance->latestTimestamp.seconds, assist ? 0 : 100);
        EXPECT_EQ(instance->latestTimestamp.nanoseconds, assist ? 0 : 5);
    }
}

TEST_F(InstanceProcessing, TimestampsMechanismsAndIntervals)
{
    FrameSpec sync;
    sync.wire = Wire::l2;
    FrameSpec followUp = sync;
    followUp.messageType = 8;
    // The syncs state no interval: a silence counts as one only beyond 150 s.
    const auto stamp = [](std::uint8_t seconds) {
        return [seconds](Bytes& frame) {
            // 0x7F is the log interval that states nothing, so the period has to be measured from
            // arrival times.
            frame[ptpAt + 33] = 0x7F;
            // The origin's seconds take 48 bits from PTP byte 34; byte 39 is the lowest.
            frame[ptpAt + 34 + 5] = seconds;
        };
    };
    // Two-step: the timestamp comes from the followUp.
    sync.flags0 = 0x02;
    process(sync, stamp(9), 1000, 0);
    EXPECT_EQ(instance->timestampMechanism, 2u);
    // The 9 s in the two-step sync are ignored until its followUp brings the real value.
    EXPECT_EQ(instance->latestTimestamp.seconds, 0);
    process(followUp, stamp(7), 1000, 500000000);
    EXPECT_EQ(instance->latestTimestamp.seconds, 7);
    // One-step: from the sync itself; two syncs 1 s apart give interval 0.
    sync.flags0 = 0;
    process(sync, stamp(11), 1001, 0);
    EXPECT_EQ(instance->latestTimestamp.seconds, 11);
    EXPECT_EQ(instance->timestampMechanism, 1u);
    // The first sync came at 1000 s and this one at 1001 s: log2 of 1 s is 0. The followUp between
    // them does not count as a sync.
    EXPECT_EQ(instance->runs.interval(MessageKind::sync), 0);
    // A period of 2^2.5 s does not replace a known interval; any period below 1 s does.
    process(sync, stamp(12), 1011, 313708499);
    // The three syncs span 11.313708499 s, so the mean of the two periods is 5.656854 s, which is
    // 2^2.5 and lies exactly between two whole intervals.
    EXPECT_EQ(instance->runs.interval(MessageKind::sync), 0);
    TearDown();
    SetUp();
    for (int i = 0; i < 16; ++i)
        process(sync, {}, 1000, i * 125000000);
    // 125 ms is 2^-3 s. The nanoseconds run on to 1,875,000,000 without a carry into the seconds,
    // which still fits 32 bits.
    EXPECT_EQ(instance->runs.interval(MessageKind::sync), -3);

    // Delay mechanisms by message kind.
    struct Case {
        std::uint8_t type;
        std::uint32_t mechanism;
    };
    // Delay request (1) and response (9) belong to the end-to-end mechanism, 1. The peer delay
    // messages 2, 3 and 10 show peer-to-peer, 2.
    for (const Case& c : {Case{1, 1}, Case{9, 1}, Case{2, 2}, Case{10, 2}, Case{3, 2}}) {
        TearDown();
        SetUp();
        FrameSpec s;
        s.wire = Wire::l2;
        s.messageType = c.type;
        process(s);
        // The cast prints the type as a number; a uint8_t would appear as a character.
        EXPECT_EQ(instance->delayMechanism, c.mechanism) << int(c.type);
    }
}

TEST_F(InstanceProcessing, AddressReReadEveryTenthPacket)
{
    FrameSpec s;
    s.wire = Wire::l2;
    // Frame byte 11 is the last byte of the source MAC, so packet i comes from an address ending
    // in i. The final 0a is i = 10, the 11th packet.
    for (int i = 0; i < 11; ++i)
        process(s, [i](Bytes& frame) { frame[11] = static_cast<std::uint8_t>(i); });
    // The first packet set it; the 11th read it again.
    EXPECT_EQ(instance->address, "00:11:22:33:44:0a");
    EXPECT_EQ(instance->packetCount, 11u);
    EXPECT_EQ(instance->packetsByKind[MessageKind::sync].size(), 11u);
}

TEST_F(InstanceProcessing, PeersAndTheirViews)
{
    model::Device* d = current().getDevice(identity(1), false);
    Instance* a = current().getInstance(d, 1, nullptr, false);
    Instance* b = current().getInstance(d, 2, nullptr, false);
    Instance* c = current().getInstance(d, 3, nullptr, false);
    a->addPeer(b, 0, 1);
    a->addPeer(b, 0, 2);  // same partner and role: new data only
    a->addPeer(b, 1, 3);
    a->setPeerInterval(b, 1, -3);
    a->setPeerInterval(c, 0, -3);  // creates nothing
    // Partner and role together identify an entry: b appears once for role 0 and once for role 1,
    // while c, known only from setPeerInterval, has none.
    ASSERT_EQ(a->peers.size(), 2u);
    EXPECT_EQ(a->peers[0].data, 2);
    // 127 means that no interval is known. setPeerInterval named role 1, so the entry for role 0
    // keeps it.
    EXPECT_EQ(a->peers[0].logInterval, 127);
    EXPECT_EQ(a->peers[1].logInterval, -3);
    struct Case {
        std::int32_t state;
        bool clients, servers;
    };
    // Both peer entries exist throughout; only the port state decides which of the two lists the
    // JSON view shows.
    for (const Case& s : {Case{12, true, false}, Case{13, true, true}, Case{11, false, true}, Case{9, false, false}}) {
        a->portState = s.state;
        const nlohmann::json view = a->toJson(-1, true);
        EXPECT_EQ(view.contains("clients"), s.clients) << s.state;
        EXPECT_EQ(view.contains("servers"), s.servers) << s.state;
    }
    // The loop ended with state 9, where toJson shows neither list. field() still returns them, so
    // it does not depend on the state.
    EXPECT_EQ(a->field("clients"), nlohmann::json::array({b->id}));
    EXPECT_EQ(a->field("servers"), nlohmann::json::array({b->id}));
}

// A clock is marked when its peer delay response comes from the same MAC as syncs that name
// another clock and whose corrections add up to something other than 0.
TEST_F(InstanceProcessing, OnlyTheClockPassingCorrectedSyncsOnIsATransparentClock)
{
    constexpr std::array<std::uint8_t, 8> gm{0x00, 0x1B, 0x21, 0xFF, 0xFE, 0x00, 0x00, 0x01};
    constexpr std::array<std::uint8_t, 8> responder{0x00, 0x1B, 0x21, 0xFF, 0xFE, 0x00, 0x00, 0x02};
    constexpr std::uint8_t own = 0x10;   // the pDelayResp sender's MAC
    constexpr std::uint8_t other = 0x20;
    const auto frame = [](std::uint8_t type, const std::array<std::uint8_t, 8>& clock) {
        FrameSpec s;
        s.wire = Wire::l2;
        s.messageType = type;
        s.clockIdentity = clock;
        return s;
    };
    // Builds a patch that sets the source MAC to 02:02:02:02:02:mac and writes the correction
    // big-endian into header bytes 8 to 15. The inner lambda captures by value because it outlives
    // the parameters.
    const auto from = [](std::uint8_t mac, std::int64_t correction) {
        return [=](Bytes& f) {
            for (std::size_t i = 0; i < 6; ++i)
                f[6 + i] = i == 5 ? mac : 0x02;
            for (std::size_t i = 0; i < 8; ++i)
                f[ptpAt + 8 + i] = static_cast<std::uint8_t>(static_cast<std::uint64_t>(correction) >> (56 - 8 * i));
        };
    };
    constexpr std::int64_t none = 0;
    // In each row the responder answers a peer delay request last. The sync and followUp before it
    // vary in MAC, clock identity and corrections.
    const struct {
        const char* what;
        bool sync;
        bool syncNamesResponder;
        std::uint8_t sentFrom;
        std::int64_t syncCorrection;
        bool followUp;
        std::int64_t followUpCorrection;
        bool marked;
    } cases[] = {
        {"passes the grandmaster's corrected sync on; no followUp counts 0", true, false, own, 1000, false, none, true},
        {"two-step: the correction rides in the followUp", true, false, own, 0, true, 500, true},
        {"the slave behind a TC answers its peer-delay requests", true, false, other, 1000, true, 500, false},
        {"a clock correcting its own syncs", true, true, own, 1000, false, none, false},
        {"nothing corrected", true, false, own, 0, true, 0, false},
        {"corrections that cancel out", true, false, own, 5, true, -5, false},
        {"largest corrections saturate", true, false, own, INT64_MAX, true, INT64_MAX, true},
        {"smallest corrections saturate", true, false, own, INT64_MIN, true, INT64_MIN, true},
        {"no sync and no followUp at all", false, false, own, 0, false, none, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TearDown();
        SetUp();
        if (c.sync)
            process(frame(0, c.syncNamesResponder ? responder : gm), from(c.sentFrom, c.syncCorrection));
        if (c.followUp)
            process(frame(8, c.syncNamesResponder ? responder : gm), from(c.sentFrom, c.followUpCorrection));
        // The response comes after the syncs, since the decision needs what was already seen from
        // this MAC. It also makes the responder the current instance, on which the checks below
        // run.
        process(frame(3, responder), from(own, 0));
        // The sum of the two corrections must saturate: if INT64_MIN + INT64_MIN wrapped around,
        // it would give 0 and the clock would go unmarked.
        EXPECT_EQ(instance->device->type == model::DeviceType::transparentClock, c.marked);
        EXPECT_EQ(instance->delayMechanism, DelayMechanism::p2p);
    }
}

TEST_F(InstanceProcessing, ProcessingLeavesTheStoredFrameAsItWas)
{
    FrameSpec announce;
    announce.wire = Wire::l2;
    announce.messageType = 11;
    const Bytes portData =
        join({Bytes(10, 0), {6, 0xFE}, Bytes{0, 0, 0, 0, 0, 0x64, 0, 0}, {1, 3, 0xFD, 2, 0xFC, 2}});
    // The three messages go into the same model without a reset, so the checks after the loop see
    // their combined effect.
    for (const FrameSpec& spec : {announce, answer(0x2004, portData), answer(0x2003, {0, 37, 0x3C, 0x20})}) {
        Packet* p = process(spec);
        ASSERT_NE(p->data(), nullptr);
        // process() got no patch, so building the frame again from the same spec gives the bytes
        // that went in.
        const Bytes expected = buildFrame(spec);
        EXPECT_EQ(Bytes(p->data(), p->data() + p->capLen()), expected) << static_cast<int>(spec.messageType);
    }
    EXPECT_EQ(instance->portState, PortState::master);  // the answers were applied
    EXPECT_EQ(instance->utcOffset, 37);
}

TEST_F(InstanceProcessing, SupervisionPort)
{
    // The instance is created directly and without a scope, as no packet takes part: everything
    // set below comes from the supervision result.
    model::Instance* i = current().getInstance(current().getDevice(identity(1), false), 1, nullptr, false);
    supervision::SupervisionResponse response;
    response.interval = 20;
    supervision::SupervisedClock clock;
    supervision::SupervisedPort port;
    port.portState = PortState::slave;
    port.logSyncInterval = -3;
    port.logAnnounceInterval = 1;
    port.logMinDelayReqInterval = -4;
    port.delayMechanism = DelayMechanism::p2p;
    port.timestampMechanism = TimestampMechanism::twoStep;
    port.announceReceiptTimeout = 4;
    port.timeProperties = {true, 37, 0x04, 0x20};
    port.address = "10.0.0.9";
    const std::int64_t before = std::time(nullptr);
    i->applySupervisionPort(response, clock, port);
    EXPECT_EQ(i->portState, PortState::slave);
    EXPECT_TRUE(i->evidence.external());
    // With a polling interval of 20 s the state must hold for at least 30 s, one and a half
    // intervals, so a slightly late poll does not drop it. It is a lower bound because the clock
    // may move on after "before" was read.
    EXPECT_GE(i->evidence.holdUntil, before + 30);
    EXPECT_EQ(i->runs.interval(MessageKind::sync), -3);
    EXPECT_EQ(i->runs.interval(MessageKind::announce), 1);
    // The port reports a single delay request interval. As its mechanism is peer-to-peer, the -4
    // goes to pDelayReq and not to delayReq.
    EXPECT_EQ(i->runs.interval(MessageKind::pDelayReq), -4);
    EXPECT_EQ(i->runs.interval(MessageKind::delayReq), -8);
    EXPECT_EQ(i->delayMechanism, 2u);
    EXPECT_EQ(i->timestampMechanism, 2u);
    EXPECT_EQ(i->announceReceiptTimeout, 4);
    EXPECT_EQ(i->utcOffset, 37);
    EXPECT_EQ(i->timeSource, 0x20u);
    EXPECT_EQ(i->address, "10.0.0.9");
    // Nothing reported: nothing but the state changes.
    i->applySupervisionPort(response, clock, supervision::SupervisedPort{});
    // Fields that an empty result leaves unset must not overwrite what an earlier one reported.
    EXPECT_EQ(i->announceReceiptTimeout, 4);
    EXPECT_EQ(i->address, "10.0.0.9");
}

} // namespace
} // namespace qv2::test
