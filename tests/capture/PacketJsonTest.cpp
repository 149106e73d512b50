// The JSON views of a packet: node format, composite nodes, value texts, the summary, the
// fields by key and the layer positions of the details tree, on built frames and fixtures.
#include <pcap/pcap.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <tuple>
#include <sstream>

#include "PacketFrames.h"
#include "capture/PacketJson.h"
#include "support/TestSupport.h"

using namespace qv2;
using namespace qv2::test;
using nlohmann::json;

namespace {

// Compares the dumped text, so the expected strings list keys in alphabetical order, the order
// nlohmann::json keeps for its objects.
TEST(DissectionNode, Shapes)
{
    struct Case {
        bool withMetadata;
        const char* title;
        std::int32_t position, length, offset;
        json value;
        const char* expected;
    };
    // A null title, a null value or a -1 number drops its own key, while position 0 is still
    // written; with nothing left the node is an empty object. Without metadata the title and
    // numbers are ignored and the bare value comes back, or an empty object for a null value.
    const Case cases[] = {
        {true, "Clock ID", 3, -1, 4, "x", R"({"_offset":4,"_pos":3,"_title":"Clock ID","value":"x"})"},
        {true, nullptr, 0, 2, 1, true, R"({"_len":2,"_offset":1,"_pos":0,"value":true})"},
        {true, nullptr, 1, 10, 20, nullptr, R"({"_len":10,"_offset":20,"_pos":1})"},
        {true, nullptr, -1, -1, -1, nullptr, "{}"},
        {false, "Title", 1, 2, 3, nullptr, "{}"},
        {false, "Title", 1, 2, 3, 7u, "7"},
        {false, nullptr, 1, 2, 3, "text", R"("text")"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expected);
        EXPECT_EQ(addDissectionField(c.withMetadata, c.title, c.position, c.length, c.offset, c.value).dump(),
                  c.expected);
    }
}

TEST(DissectionNode, CompositeNodes)
{
    // The node's own offset is the one passed in, 34, but its children count from the start of the
    // node: seconds at 0 for 6 bytes, nanoseconds at 6 for 4 bytes. Together they fill the 10
    // bytes of _len.
    const PtpTimestamp stamp{1700000000, 5};
    EXPECT_EQ(timeValueToDisplayJson(stamp, true, 0, 34).dump(),
              R"({"_len":10,"_offset":34,"_pos":0,)"
              R"("nanoseconds":{"_len":4,"_offset":6,"_pos":1,"value":5},)"
              R"("seconds":{"_len":6,"_offset":0,"_pos":0,"value":1700000000},)"
              R"("value":"2023-11-14T22:13:20.000000005"})");
    // In the combined text the port number is decimal and padded to five digits, so port 1 reads
    // 00001, while the portID child keeps it as a plain number.
    const PortIdentity identity{{0x00, 0x1b, 0x21, 0xff, 0xfe, 0x4a, 0x5c, 0x10}, 1};
    EXPECT_EQ(portIdentityToDisplayJson(identity, true, 1, 10).dump(),
              R"({"_len":10,"_offset":10,"_pos":1,)"
              R"("clockID":{"_len":8,"_offset":0,"_pos":0,"_title":"Clock ID","value":"001b21fffe4a5c10"},)"
              R"("portID":{"_len":2,"_offset":8,"_pos":1,"_title":"Port ID","value":1},)"
              R"("value":"001b21fffe4a5c10:00001"})");
    // An interval counts units of 1/65536 ns: -98304 / 65536 = -1.5. The nanoseconds part carries
    // the sign and the femtoseconds part is a magnitude, so the pair is -1 and 500000.
    EXPECT_EQ(timeIntervalToDisplayJson(-98304, true, 7, 8).dump(),
              R"({"_len":8,"_offset":8,"_pos":7,)"
              R"("femtoseconds":{"_len":2,"_offset":6,"_pos":1,"value":500000},)"
              R"("nanoseconds":{"_len":6,"_offset":0,"_pos":0,"value":-1},"value":"-1.500000 ns"})");

    // The plain forms are the model's JSON forms of a timestamp and a port identity.
    EXPECT_EQ(timeValueToDisplayJson(stamp, false, 0, 34), timeValueToJson(stamp.seconds, stamp.nanoseconds));
    EXPECT_EQ(portIdentityToDisplayJson(identity, false, 1, 10), identity.toJson());
    EXPECT_EQ(timeIntervalToDisplayJson(0x28000, false, 0, 8).dump(),
              R"({"femtoseconds":500000,"nanoseconds":2,"value":"2.500000 ns"})");

    // Seconds are the unsigned 48-bit field, also with its top bit set.
    const std::uint8_t wire[10] = {0x80, 0, 0, 0, 0, 1, 0x3b, 0x9a, 0xc9, 0xff};
    // The first six bytes are big-endian seconds and the last four are nanoseconds; 0x3b9ac9ff is
    // 999999999, the largest value below a full second. A signed or 32-bit read of the seconds
    // would fail here.
    const PtpTimestamp read = readTimestamp(wire);
    EXPECT_EQ(read.seconds, 0x800000000001u);
    EXPECT_EQ(read.nanoseconds, 999999999u);
}

// Checks the text and the two numeric parts against the same input, since the parts alone cannot
// express the sign of an interval between -1 and 0 ns.
TEST(DissectionNode, TimeIntervals)
{
    struct Case {
        TimeInterval x;
        const char* text;
        std::int64_t nanoseconds, femtoseconds;
    };
    // The fraction is rounded to the nearest femtosecond: 1 unit is 15.26 and gives 15, and 65535
    // units are 999984.74 and give 999985. For -1 the parts are 0 and 15, so the minus sign
    // survives in the text alone. INT64_MAX has its own text, yet its parts are still computed.
    // INT64_MIN is an ordinary value here, although its magnitude does not fit in an int64.
    const Case cases[] = {
        {0x28000, "2.500000 ns", 2, 500000},
        {-98304, "-1.500000 ns", -1, 500000},
        {-65536, "-1.000000 ns", -1, 0},
        {0, "0.000000 ns", 0, 0},
        {1, "0.000015 ns", 0, 15},
        {-1, "-0.000015 ns", 0, 15},
        {-32768, "-0.500000 ns", 0, 500000},
        {0x7FFFFFFFFFFFFFFE, "140737488355327.999969 ns", 140737488355327, 999969},
        {INT64_MIN, "-140737488355328.000000 ns", -140737488355328, 0},
        {0x7FFFFFFFFFFFFFFF, "Out of range", 140737488355327, 999985},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(timeIntervalText(c.x), c.text);
        const TimeIntervalParts parts = timeIntervalParts(c.x);
        EXPECT_EQ(parts.nanoseconds, c.nanoseconds);
        EXPECT_EQ(parts.femtoseconds, c.femtoseconds);
    }
}

TEST(DissectionNode, ValueTexts)
{
    // The second argument is a minimum number of digits: 0x5 is padded to four, and 0x12345 keeps
    // its five digits instead of being cut.
    EXPECT_EQ(hexText(0x5, 4), "0x0005");
    EXPECT_EQ(hexText(0x12345, 4), "0x12345");
    EXPECT_EQ(namedCodeText("within 100 ns", 0x21, 2), "within 100 ns (0x21)");
    const std::uint8_t bytes[] = {0x01, 0x1b, 0x19, 0x00, 0xab, 0xff};
    EXPECT_EQ(hexBytesText(bytes, 0), "0x");
    // A null pointer gives the bare prefix even with a nonzero length, so the bytes must not be
    // read before the pointer is checked.
    EXPECT_EQ(hexBytesText(nullptr, 4), "0x");
    EXPECT_EQ(hexBytesText(bytes, 3), "0x011b19");
    EXPECT_EQ(macAddressText(bytes), "01:1b:19:00:ab:ff");
    EXPECT_EQ(timeOfDayText(1700000000, 123456000), "2023-11-14T22:13:20.123456000");
    // These two pin the output for unusual input. The nine-character nanosecond field counts the
    // minus sign as part of its width, and a second count too large for a calendar date is printed
    // as a plain number.
    EXPECT_EQ(timeOfDayText(0, -5), "1970-01-01T00:00:00.-00000005");
    EXPECT_EQ(timeOfDayText(INT64_MAX, 0), "9223372036854775807.000000000");

    const std::string r = "\xEF\xBF\xBD";  // U+FFFD
    // A cut sequence at the end becomes one replacement character, whereas the overlong, surrogate
    // and out-of-range forms give one for each byte. The literal "a\xFF" "b" is split because a
    // hex escape would otherwise take the b as another digit.
    const std::pair<std::string, std::string> utf8[] = {
        {"_DFLT", "_DFLT"},
        {"f\xC3\xBCr \xE2\x82\xAC \xF0\x9F\x98\x80", "f\xC3\xBCr \xE2\x82\xAC \xF0\x9F\x98\x80"},
        {"a\xFF" "b", "a" + r + "b"},
        {"\xC3", r},                       // cut sequence
        {"\xC0\xAF", r + r},               // overlong
        {"\xED\xA0\x80", r + r + r},       // surrogate
        {"\xF4\x90\x80\x80", r + r + r + r}, // beyond U+10FFFF
    };
    for (const auto& [in, out] : utf8)
        EXPECT_EQ(sanitizedUtf8(in), out);
    // The field is full and has no terminating NUL, so the length argument must end the text;
    // reading on until a zero byte would run past the array.
    const std::uint8_t full[16] = {'A', 'B', 'C', 'D', 'E', 'F', 'G', 'H', 'I', 'J', 'K', 'L', 'M', 'N', 'O', 'P'};
    EXPECT_EQ(fixedFieldText(full, 16), "ABCDEFGHIJKLMNOP");
    EXPECT_EQ(fixedFieldText(full, 5), "ABCDE");
}

using PacketJson = PacketTest;

TEST_F(PacketJson, SummaryOfASync)
{
    // The length of 98 is 14 Ethernet + 20 IPv4 + 8 UDP + 34 PTP header + 10 Sync body + 12 TLV,
    // the TLV being 4 bytes of type and length, 6 of identifiers and 2 extra. The packet is
    // flagged as read from a file, and its expected processing time equals its capture time.
    const auto packet = packetOf(buildFrame({.tlvs = {orgTlv(0x0080C2, 1, 2)}}), SIZE_MAX, PacketFlag::fromFile);
    packet->id = 12;
    EXPECT_EQ(packet->toSummaryJson(4).dump(),
              R"({"_index":4,"captureTimestamp":"2023-11-14T22:13:20.123456000",)"
              R"("destinationAddress":"224.0.1.129","domain":0,"duplicate":false,"hardwareTimestamp":false,)"
              R"("id":12,"len":98,"loopback":false,"message":"Sync Message","nanosecondPrecision":false,)"
              R"("originID":-1,"processingTimestamp":"2023-11-14T22:13:20.123456000",)"
              R"("processingTimestampSecond":1700000000,"protocol":"IPv4","remote":false,)"
              R"("sequenceID":7,"source":"eth0","sourceAddress":"192.168.1.10",)"
              R"("sourcePortIdentity":"001122fffe334455:00001","version":"PTPv2","vlanID":"none"})");
    // An empty key asks for the whole summary, and index -1 leaves out _index. That index belongs
    // to the caller's list and not to the packet, so asking for it by key gives null, as an
    // unknown key does.
    EXPECT_EQ(packet->toJson(""), packet->toSummaryJson(-1));
    EXPECT_TRUE(packet->toJson("nonsense").is_null());
    EXPECT_TRUE(packet->toJson("_index").is_null());
}

TEST_F(PacketJson, SummaryKeysAndValues)
{
    // One built frame, the values set on the packet after parsing, and the summary entries to
    // check; keys that are not listed are not compared.
    struct Case {
        const char* name;
        FrameSpec spec;
        std::uint16_t segment;
        std::int64_t originID;
        std::uint8_t flags;
        std::vector<std::pair<const char*, json>> values;  // null: the key is absent
    };
    // The sdoID text joins both halves, 2 and 0x0A giving 0x20a, while major 1 with minor 0 reads
    // gPTP. Version 2.1 shows it even when zero, unlike the plain version 2 Sync above. The PTPv1
    // frame carries a six-byte uuid, so the ff fe in the expected identity is put in by the
    // parser. The VLAN tag 0x2064 keeps its id in the low 12 bits, 0x064 = 100. With port 53 at
    // both ends the frame is not PTP, and even its IP addresses are not reported.
    const Case cases[] = {
        {"PTPv1 Delay_Req",
         {.ptpVersion = 1, .messageType = 1, .sequenceId = 300},
         0xFFFF, -1, 0,
         {{"sdoID", nullptr}, {"segmentID", nullptr}, {"domain", "_DFLT"}, {"version", "PTPv1"},
          {"sequenceID", 300}, {"sourcePortIdentity", "001122fffe334455:00001"}}},
        {"PTPv2.1 with sdoId 0",
         {.ptpVersion = 0x12, .domain = 4},
         3, -1, 0,
         {{"sdoID", "0x000"}, {"segmentID", 3}, {"domain", 4}, {"version", "PTPv2.1"}}},
        {"gPTP", {.wire = Wire::l2, .majorSdoId = 1}, 0xFFFF, -1, 0,
         {{"sdoID", "gPTP"}, {"destinationAddress", "01:1b:19:00:00:00"}, {"protocol", "IEEE 802.3"}}},
        {"sdoId 0x20a", {.majorSdoId = 2, .minorSdoId = 0x0A}, 0xFFFF, -1, 0, {{"sdoID", "0x20a"}}},
        {"VLAN over IPv6", {.wire = Wire::udp6, .vlan = true}, 0xFFFF, -1, 0,
         {{"vlanID", 100}, {"destinationAddress", "ff0e::181"}, {"sourceAddress", "fe80::1"}}},
        {"duplicate with flags", {}, 0xFFFF, 3,
         PacketFlag::remote | PacketFlag::hardwareTimestamp | PacketFlag::loopback |
             PacketFlag::nanosecondPrecision,
         {{"duplicate", true}, {"originID", 3}, {"remote", true}, {"loopback", true},
          {"hardwareTimestamp", true}, {"nanosecondPrecision", true}}},
        {"not PTP", {.sourcePort = 53, .destinationPort = 53}, 0xFFFF, -1, 0,
         {{"domain", json()}, {"sequenceID", json()}, {"destinationAddress", json()}, {"version", "Invalid"},
          {"sourcePortIdentity", "0000000000000000:00000"}, {"sourceAddress", "Unknown"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto packet = packetOf(buildFrame(c.spec), SIZE_MAX, c.flags);
        // Segment 0xFFFF leaves segmentID out of the summary. An originID of 3 also turns on
        // duplicate, which stays false for -1.
        packet->segmentID = c.segment;
        packet->setOriginID(c.originID);
        const json summary = packet->toSummaryJson(-1);
        EXPECT_FALSE(summary.contains("_index"));
        EXPECT_NO_THROW(summary.dump());
        for (const auto& [key, value] : c.values) {
            SCOPED_TRACE(key);
            // A key whose value is null stays in the summary when the summary always has it.
            const bool optional = std::string_view(key) == "sdoID" || std::string_view(key) == "segmentID";
            // Just sdoID and segmentID may be missing from a summary; for the other keys a null
            // expectation falls through to the checks below, which require the key to be there
            // with a null value.
            if (value.is_null() && optional) {
                EXPECT_FALSE(summary.contains(key));
                continue;
            }
            // Must be an ASSERT: indexing a const json object with a missing key is undefined, so
            // the test has to stop before the next line. The last check then confirms that the
            // lookup by key agrees with the summary.
            ASSERT_TRUE(summary.contains(key));
            EXPECT_EQ(summary[key], value);
            EXPECT_EQ(packet->toJson(key), value);
        }
    }
}

// An expected layer of the details tree: its key, its place in the display order and its byte
// offset from the start of the frame.
struct Layer {
    const char* key;
    int position;
    int offset;
};

// The layer keys of a details tree with their positions and offsets, the TLVs as "tlv".
std::vector<std::tuple<std::string, int, int>> layersOf(const json& details)
{
    std::vector<std::tuple<std::string, int, int>> layers;
    for (const auto& [key, node] : details.items()) {
        if (key == "raw")
            continue;
        // The TLVs sit in an array under one key, so they are unpacked here to take part in the
        // same position sequence as the headers.
        if (key == "ptp2TLVs") {
            for (const json& tlv : node)
                layers.emplace_back("tlv", tlv["_pos"].get<int>(), tlv["_offset"].get<int>());
            continue;
        }
        layers.emplace_back(key, node["_pos"].get<int>(), node["_offset"].get<int>());
    }
    // The object iterates by key name, which would put etherHeader before ip4Header but ptp2Header
    // before udpHeader; sorting by position restores the order on the wire.
    std::sort(layers.begin(), layers.end(), [](const auto& a, const auto& b) { return std::get<1>(a) < std::get<1>(b); });
    return layers;
}

TEST_F(PacketJson, DetailsLayersAndPositions)
{
    // This TLV takes 12 bytes in a frame, which is why two in a row start at 90 and 102 below.
    const Tlv tlv = orgTlv(0x0080C2, 1, 2);
    struct Case {
        const char* name;
        FrameSpec spec;
        std::size_t capLen;
        std::vector<Layer> layers;
    };
    // Offsets add up the layers in front: the tagged Sync has 14 + 4 = 18 for IPv4, + 20 = 38 for
    // UDP, + 8 = 46 for the PTP header, + 34 = 80 for the body and + 10 = 90 for the first TLV. A
    // layer that is cut short is left out: the 98-byte Sync kept to 96 bytes loses its TLV, and 13
    // bytes do not even make an Ethernet header. Positions have no gaps, so a message without a
    // body gives its number to the TLV.
    const Case cases[] = {
        {"Sync over IPv4", {.tlvs = {tlv}}, SIZE_MAX,
         {{"etherHeader", 0, 0}, {"ip4Header", 1, 14}, {"udpHeader", 2, 34}, {"ptp2Header", 3, 42},
          {"ptp2SyncData", 4, 76}, {"tlv", 5, 86}}},
        {"tagged Sync", {.vlan = true, .tlvs = {tlv, tlv}}, SIZE_MAX,
         {{"etherHeader", 0, 0}, {"vlanHeader", 1, 14}, {"ip4Header", 2, 18}, {"udpHeader", 3, 38},
          {"ptp2Header", 4, 46}, {"ptp2SyncData", 5, 80}, {"tlv", 6, 90}, {"tlv", 7, 102}}},
        {"HSR, IPv6, Announce", {.wire = Wire::udp6, .hsr = true, .messageType = 0xB}, SIZE_MAX,
         {{"etherHeader", 0, 0}, {"hsrHeader", 1, 14}, {"ip6Header", 2, 20}, {"udpHeader", 3, 60},
          {"ptp2Header", 4, 68}, {"ptp2AnnounceData", 5, 102}}},
        {"no body, TLV takes its place", {.wire = Wire::l2, .messageType = 4, .tlvs = {tlv}}, SIZE_MAX,
         {{"etherHeader", 0, 0}, {"ptp2Header", 1, 14}, {"tlv", 2, 48}}},
        {"monitoring request", {.wire = Wire::l2, .messageType = 1, .tlvs = {orgTlv(maker, 1)}}, SIZE_MAX,
         {{"etherHeader", 0, 0}, {"ptp2Header", 1, 14}, {"ptp2DelayReqData", 2, 48}, {"tlv", 3, 58}}},
        {"PTPv1 Delay_Req", {.ptpVersion = 1, .messageType = 1}, SIZE_MAX,
         {{"etherHeader", 0, 0}, {"ip4Header", 1, 14}, {"udpHeader", 2, 34}, {"ptp1Header", 3, 42},
          {"ptp1EventData", 4, 82}}},
        {"PTPv1 control 7", {.wire = Wire::l2, .ptpVersion = 1, .messageType = 7}, SIZE_MAX,
         {{"etherHeader", 0, 0}, {"ptp1Header", 1, 14}}},
        {"cut in the TLV", {.tlvs = {tlv}}, 96,
         {{"etherHeader", 0, 0}, {"ip4Header", 1, 14}, {"udpHeader", 2, 34}, {"ptp2Header", 3, 42},
          {"ptp2SyncData", 4, 76}}},
        // The IP layer is shown for a decided network protocol only.
        {"cut in the UDP header", {}, 40, {{"etherHeader", 0, 0}}},
        {"cut in the VLAN tag", {.wire = Wire::l2, .vlan = true}, 15, {{"etherHeader", 0, 0}}},
        {"cut in the Ethernet header", {}, 13, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<std::uint8_t> frame = buildFrame(c.spec);
        const auto packet = packetOf(frame, c.capLen);
        const json details = packet->toJson("details");
        ASSERT_TRUE(details.is_object());
        std::vector<std::tuple<std::string, int, int>> expected;
        for (const Layer& l : c.layers)
            expected.emplace_back(l.key, l.position, l.offset);
        // Comparing the complete lists also catches a surplus layer, not just a missing or
        // misplaced one.
        EXPECT_EQ(layersOf(details), expected);
        // raw shows the stored bytes and the wire length.
        const std::size_t stored = std::min(c.capLen, frame.size());
        EXPECT_EQ(details["raw"]["len"], frame.size());
        EXPECT_EQ(details["raw"]["data"], hexBytesText(frame.data(), stored));
        EXPECT_NO_THROW(details.dump());
    }
}

TEST_F(PacketJson, SubdomainTexts)
{
    struct Case {
        std::string subdomain;
        const char* domain;
    };
    // The last literal is split after \xFF so that the letters a and b are not read as hex digits.
    // Its trailing \xC3 is followed by the zero padding of the field and so is a cut sequence,
    // giving one replacement character.
    const Case cases[] = {
        {"ABCDEFGHIJKLMNOP", "ABCDEFGHIJKLMNOP"},  // 16 characters, no NUL
        {"_ALT1", "_ALT1"},
        {"\xFF" "ab\xC3", "\xEF\xBF\xBD" "ab\xEF\xBF\xBD"},
    };
    for (const Case& c : cases) {
        const auto packet = packetOf(buildFrame({.ptpVersion = 1, .subdomain = c.subdomain}));
        EXPECT_EQ(packet->toJson("domain"), c.domain);
        // Dumping without a replacement handler throws on invalid UTF-8.
        EXPECT_NO_THROW(packet->toSummaryJson(0).dump());
    }
}

// Every frame of every fixture (the broken ones included) gives a summary and a details tree
// that dump without error; on the recorded traces the addresses, lengths and VLAN
// ids agree with tshark.
TEST_F(PacketJson, FixturesAgreeWithTshark)
{
    const std::string dir = std::string(QV_SOURCE_DIR) + "/tests/fixtures";
    // Files outside this set get no tshark rows, so their frames are checked for clean dumping
    // alone.
    const std::set<std::string> compared = {"ptp-l2-e2e.pcap", "ptp-udp4-e2e.pcap", "ptp-udp6-e2e.pcap",
                                            "ptp-v1.pcap"};
    int frames = 0, checked = 0;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        if (entry.path().extension() != ".pcap")
            continue;
        const std::string path = entry.path().string();
        const std::string file = entry.path().filename().string();
        std::vector<std::string> rows;
        if (compared.count(file)) {
            // Prints one line per frame with the fields separated by a space. occurrence=f keeps
            // the first value when a field repeats, so the number of columns stays fixed.
            std::istringstream out(run("tshark -n -r '" + path +
                                       "' -T fields -E occurrence=f -E separator=/s -e frame.len -e ip.dst "
                                       "-e ipv6.dst -e eth.dst -e vlan.id 2>/dev/null"));
            for (std::string line; std::getline(out, line);)
                rows.push_back(line);
        }
        char error[PCAP_ERRBUF_SIZE];
        // libpcap scales the timestamps to nanoseconds and puts them in tv_usec, which is why the
        // packets below are built with PacketFlag::nanosecondPrecision.
        pcap_t* in = pcap_open_offline_with_tstamp_precision(path.c_str(), PCAP_TSTAMP_PRECISION_NANO, error);
        ASSERT_NE(in, nullptr) << error;
        pcap_pkthdr* header;
        const u_char* bytes;
        // A result other than 1 ends the loop, be it the end of the file or a read error, so a
        // broken capture contributes the frames before the damage. The header and bytes belong to
        // libpcap and hold until the next call.
        for (std::size_t i = 0; pcap_next_ex(in, &header, &bytes) == 1; ++i) {
            SCOPED_TRACE(file + " frame " + std::to_string(i + 1));
            Packet packet("fixture", 0xFFFF, *header, bytes, PacketFlag::fromFile | PacketFlag::nanosecondPrecision);
            const json summary = packet.toSummaryJson(static_cast<std::int64_t>(i));
            const json details = packet.toJson("details");
            EXPECT_NO_THROW(summary.dump());
            EXPECT_NO_THROW(details.dump());
            ++frames;
            // Rows are matched to frames by index, so a frame beyond the last row skips the
            // comparison but has already been dumped and counted.
            if (i >= rows.size())
                continue;
            std::istringstream row(rows[i]);
            std::string len, ip4, ip6, mac, vlan;
            // A missing field leaves two spaces in a row and reads as an empty string, so the
            // later columns keep their places; untagged IPv4 has an empty IPv6 column and an empty
            // VLAN column.
            std::getline(row, len, ' ');
            std::getline(row, ip4, ' ');
            std::getline(row, ip6, ' ');
            std::getline(row, mac, ' ');
            std::getline(row, vlan, ' ');
            EXPECT_EQ(summary["len"], std::stoul(len));
            // The summary shows the network address when there is one and the MAC address
            // otherwise, so the expected value is picked in that order.
            const std::string address = !ip4.empty() ? ip4 : !ip6.empty() ? ip6 : mac;
            EXPECT_EQ(summary["destinationAddress"], address);
            EXPECT_EQ(summary["vlanID"], vlan.empty() ? json("none") : json(std::stoul(vlan)));
            ++checked;
        }
        pcap_close(in);
    }
    // These floors keep the test from passing without work: an empty directory would leave both
    // counts at 0, and a tshark run without output would leave checked at 0.
    EXPECT_GT(frames, 1300);
    EXPECT_GT(checked, 500);
}

} // namespace
