// The field nodes of the frame layers, the PTP headers and the PTPv2 and PTPv1 bodies:
// golden JSON fragments at the layouts' boundaries, and views that end early.
#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <string>
#include <vector>

#include "PacketFrames.h"
#include "capture/PacketJson.h"
#include "capture/dissection/Dissection.h"

using namespace qv2;
using namespace qv2::test;
using nlohmann::json;

namespace layerGolden {

using Octets = std::vector<std::uint8_t>;

// Turns spaced hex text into octets for the tests in this file. Spaces may stand between octets
// but not inside one, since the digits are taken two at a time: "0005 88f7" gives 00 05 88 f7.
// Text that is no hex makes std::stoul throw, which fails the test that holds it.
Octets wireBytes(const std::string& hex)
{
    Octets bytes;
    // The bound i + 1 keeps substr on a full pair of digits; a single digit left over at the end
    // adds no octet, and an empty string gives an empty vector.
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
        if (hex[i] == ' ') {
            // The loop steps by two, so stepping back by one first moves past exactly one
            // character, the space. For a space at index 8 the next pair starts at 9. At index 0
            // the unsigned value wraps round and the loop's step brings it to 1.
            --i;
            continue;
        }
        bytes.push_back(static_cast<std::uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
    }
    return bytes;
}

using Writer = json (*)(FrameView, bool, std::int32_t, std::int32_t);

// One row of a golden table: a writer, the octets it gets and what its JSON must look like. The
// row owns its octets, so the view made from them stays valid for as long as the table lives.
struct Fragment {
    const char* name;
    Writer write;
    Octets bytes;
    const char* key;       // the field compared; "" for the whole node
    const char* expected;  // its dump(); null: only that it is there
};

// Runs each row through its writer and compares the whole node or one field as text. Comparing the
// dumps pins the JSON types too: 1, true and "1" are three different texts. nlohmann::json sorts
// its keys, so the expected strings list them in byte order, with "_len" and the other underscore
// keys before the lower-case names.
void checkFragments(const std::vector<Fragment>& cases)
{
    for (const Fragment& c : cases) {
        SCOPED_TRACE(c.name);
        // Display form at position 3 and offset 42, two arbitrary numbers. That is why the
        // whole-node strings begin with "_offset":42 and "_pos":3, while the fields inside count
        // their offsets from the start of the node.
        const json node = c.write(c.bytes, true, 3, 42);
        EXPECT_NO_THROW(node.dump());
        // A row without expected text checks presence only. With an empty key as well, the first
        // half of the condition is already true, and what remains of the row is the check that the
        // dump does not throw.
        if (!c.expected) {
            EXPECT_TRUE(*c.key == '\0' || node.contains(c.key)) << node.dump();
            continue;
        }
        if (*c.key == '\0') {
            EXPECT_EQ(node.dump(), c.expected);
            continue;
        }
        // Operator [] on a const json must not be given a key that is not there, so this has to
        // stop before the next line. ASSERT returns from the whole helper, so the rows after a
        // missing field do not run.
        ASSERT_TRUE(node.contains(c.key)) << node.dump();
        EXPECT_EQ(node[c.key].dump(), c.expected);
    }
}

// Keys of a node that are fields (layout keys and "value" left out), in "_pos" order.
std::vector<std::string> fieldKeys(const json& node)
{
    // The position goes first in the pair so that sorting orders by it. Iterating the node alone
    // would give the keys alphabetically, which says nothing about the display order.
    std::vector<std::pair<int, std::string>> keys;
    for (const auto& [key, field] : node.items())
        if (key[0] != '_' && key != "value")
            keys.emplace_back(field["_pos"].get<int>(), key);
    std::sort(keys.begin(), keys.end());
    std::vector<std::string> names;
    for (const auto& [position, key] : keys)
        names.push_back(key);
    return names;
}

// The "_pos" values of a node's fields in ascending order. Duplicates are kept, so comparing with
// 0, 1, 2 and so on finds a field that is missing, one too many, and two that share a position.
std::vector<int> positions(const json& node)
{
    std::vector<int> list;
    // Layout keys start with an underscore and "value" is the node's own text. Neither is an
    // object with a "_pos", so reading one from them would throw.
    for (const auto& [key, field] : node.items())
        if (key[0] != '_' && key != "value")
            list.push_back(field["_pos"].get<int>());
    std::sort(list.begin(), list.end());
    return list;
}

// The text helpers on their own, at the points where the wording changes: an EtherType without a
// name becomes "Other" but keeps its number, and control value 5 is the first one past the named
// messages.
TEST(DissectionLayers, ValueTexts)
{
    EXPECT_EQ(etherTypeText(0x88F7), "0x88f7 (PTPv2 over Ethernet (IEEE 1588))");
    EXPECT_EQ(etherTypeText(0x892F), "0x892f (HSR (IEC62439 Part 3))");
    EXPECT_EQ(etherTypeText(0x88A8), "0x88a8 (Other)");
    EXPECT_EQ(controlFieldText(4), "Management Message (4)");
    EXPECT_EQ(controlFieldText(5), "Other Message (5)");
    const std::uint8_t uuid[6] = {0x02, 0x51, 0, 0, 0, 0x0a};
    // Technology 1 writes the six octets as a MAC address with colons; technology 2 writes the
    // same octets as one hex number. The header and body tests below rely on this switch.
    EXPECT_EQ(uuidText(1, uuid), "02:51:00:00:00:0a");
    EXPECT_EQ(uuidText(2, uuid), "0x02510000000a");
}

// Golden nodes of the layers in front of PTP. The octets are chosen so that fields sharing a word
// hold different values, which shows a wrong mask or shift at once.
TEST(DissectionLayers, FrameLayers)
{
    // The first octet 0x46 is version 4 with a header length of 6 words, that is 24 bytes: the 20
    // fixed ones and the option word 94040000. Flags 0x4000 set only dontFragment, and 0x002c is a
    // total length of 44.
    const std::string ip4 = "4600002c1234 4000 01 11 abcd 0a330001 e0000181 94040000";
    // VLAN priorities show their rank, not the raw bits: 0x0005 has priority bits 0 and reads
    // "Best Effort (1)", 0x3005 has bits 1 and reads "Background (0)". 0x3005 also sets the drop
    // bit and keeps VLAN 5. HSR 0xb05c splits into network 5, lane 1 and size 0x05c = 92. IPv4
    // 0x3fff is moreFragments plus offset 0x1fff = 8191. IPv6 0x6b812345 is version 6, traffic
    // class 0xb8 and flow label 0x12345.
    checkFragments({
        {"Ethernet", dissectEthernetHeader, wireBytes("011b19000000 025100000001 88f7"), "",
         R"j({"_len":14,"_offset":42,"_pos":3,"_title":"Ethernet II",)j"
         R"j("destinationAddress":{"_len":6,"_offset":0,"_pos":0,"value":"01:1b:19:00:00:00"},)j"
         R"j("protocol":{"_len":2,"_offset":12,"_pos":2,"value":"0x88f7 (PTPv2 over Ethernet (IEEE 1588))"},)j"
         R"j("sourceAddress":{"_len":6,"_offset":6,"_pos":1,"value":"02:51:00:00:00:01"}})j"},
        {"VLAN 0x0005", dissectVlanTag, wireBytes("0005 88f7"), "",
         R"j({"_len":4,"_offset":42,"_pos":3,"_title":"VLAN",)j"
         R"j("dropEligible":{"_len":2,"_offset":0,"_pos":1,"value":false},)j"
         R"j("priority":{"_len":2,"_offset":0,"_pos":2,"value":"Best Effort (1)"},)j"
         R"j("protocol":{"_len":2,"_offset":2,"_pos":3,"value":"0x88f7 (PTPv2 over Ethernet (IEEE 1588))"},)j"
         R"j("vlanID":{"_len":2,"_offset":0,"_pos":0,"_title":"VLAN ID","value":5}})j"},
        {"VLAN 0x3005", dissectVlanTag, wireBytes("3005 0800"), "dropEligible",
         R"j({"_len":2,"_offset":0,"_pos":1,"value":true})j"},
        {"VLAN 0x3005 priority", dissectVlanTag, wireBytes("3005 0800"), "priority",
         R"j({"_len":2,"_offset":0,"_pos":2,"value":"Background (0)"})j"},
        {"VLAN 0x8005", dissectVlanTag, wireBytes("8005 0800"), "priority",
         R"j({"_len":2,"_offset":0,"_pos":2,"value":"Video (4)"})j"},
        {"HSR lane B", dissectHsrTag, wireBytes("b05c 1234 88f7"), "",
         R"j({"_len":6,"_offset":42,"_pos":3,"_title":"HSR",)j"
         R"j("laneID":{"_len":2,"_offset":0,"_pos":1,"_title":"Lane ID","value":"Lane B (1)"},)j"
         R"j("lsduSize":{"_len":2,"_offset":0,"_pos":2,"_title":"LSDU Size","value":92},)j"
         R"j("networkID":{"_len":2,"_offset":0,"_pos":0,"_title":"Network ID","value":5},)j"
         R"j("protocol":{"_len":2,"_offset":4,"_pos":4,"value":"0x88f7 (PTPv2 over Ethernet (IEEE 1588))"},)j"
         R"j("sequenceNumber":{"_len":2,"_offset":2,"_pos":3,"value":4660}})j"},
        // Options: the node stays 20 bytes long, headerLength is the IHL in words.
        {"IPv4 with options", dissectIpv4Header, wireBytes(ip4), "",
         R"j({"_len":20,"_offset":42,"_pos":3,"_title":"IPv4",)j"
         R"j("checksum":{"_len":2,"_offset":10,"_pos":8,"value":"0xabcd"},)j"
         R"j("destinationAddress":{"_len":4,"_offset":16,"_pos":10,"value":"224.0.1.129"},)j"
         R"j("flags":{"_len":2,"_offset":6,"_pos":5,)j"
         R"j("dontFragment":{"_len":2,"_offset":0,"_pos":0,"value":true},)j"
         R"j("fragmentOffset":{"_len":2,"_offset":0,"_pos":2,"value":0},)j"
         R"j("moreFragments":{"_len":2,"_offset":0,"_pos":1,"value":false},"value":"0x4000"},)j"
         R"j("headerLength":{"_len":1,"_offset":0,"_pos":1,"value":6},)j"
         R"j("identification":{"_len":2,"_offset":4,"_pos":4,"value":"0x1234"},)j"
         R"j("protocol":{"_len":1,"_offset":9,"_pos":7,"value":"UDP (17)"},)j"
         R"j("qualityOfService":{"_len":1,"_offset":1,"_pos":2,)j"
         R"j("dscp":{"_len":1,"_offset":0,"_pos":0,"_title":"DSCP","value":"Best effort"},)j"
         R"j("ecn":{"_len":1,"_offset":0,"_pos":1,"_title":"ECN","value":"Not-ECT"},"value":"0x00"},)j"
         R"j("sourceAddress":{"_len":4,"_offset":12,"_pos":9,"value":"10.51.0.1"},)j"
         R"j("timeToLive":{"_len":1,"_offset":8,"_pos":6,"value":1},)j"
         R"j("totalLength":{"_len":2,"_offset":2,"_pos":3,"value":44},)j"
         R"j("version":{"_len":1,"_offset":0,"_pos":0,"value":4}})j"},
        {"IPv4 fragment, protocol 6", dissectIpv4Header, wireBytes("450000140000 3fff 40 06 0000 00000000 00000000"),
         "flags",
         R"j({"_len":2,"_offset":6,"_pos":5,"dontFragment":{"_len":2,"_offset":0,"_pos":0,"value":false},)j"
         R"j("fragmentOffset":{"_len":2,"_offset":0,"_pos":2,"value":8191},)j"
         R"j("moreFragments":{"_len":2,"_offset":0,"_pos":1,"value":true},"value":"0x3fff"})j"},
        {"IPv4 protocol 6", dissectIpv4Header, wireBytes("450000140000 0000 40 06 0000 00000000 00000000"),
         "protocol", R"j({"_len":1,"_offset":9,"_pos":7,"value":6})j"},
        {"IPv6", dissectIpv6Header,
         wireBytes("6b812345 0024 11 01 fd510000000000000000000000000001 ff0e0000000000000000000000000181"), "",
         R"j({"_len":40,"_offset":42,"_pos":3,"_title":"IPv6",)j"
         R"j("destinationAddress":{"_len":16,"_offset":24,"_pos":5,"value":"ff0e::181"},)j"
         R"j("flags":{"_len":4,"_offset":0,"_pos":0,)j"
         R"j("flowLabel":{"_len":4,"_offset":0,"_pos":2,"value":"0x00012345"},)j"
         R"j("qualityOfService":{"_len":4,"_offset":0,"_pos":1,)j"
         R"j("dscp":{"_len":4,"_offset":0,"_pos":0,"_title":"DSCP","value":"Expedited forwarding"},)j"
         R"j("ecn":{"_len":4,"_offset":0,"_pos":1,"_title":"ECN","value":"Not-ECT"},"value":"0xb8"},)j"
         R"j("value":"0x6b812345","version":{"_len":4,"_offset":0,"_pos":0,"value":6}},)j"
         R"j("hopLimit":{"_len":1,"_offset":7,"_pos":3,"value":1},)j"
         R"j("nextHeader":{"_len":1,"_offset":6,"_pos":2,"value":"UDP (17)"},)j"
         R"j("payloadLength":{"_len":2,"_offset":4,"_pos":1,"value":36},)j"
         R"j("sourceAddress":{"_len":16,"_offset":8,"_pos":4,"value":"fd51::1"}})j"},
        {"UDP", dissectUdpHeader, wireBytes("013f 0140 0048 ec0e"), "",
         R"j({"_len":8,"_offset":42,"_pos":3,"_title":"UDP",)j"
         R"j("checksum":{"_len":2,"_offset":6,"_pos":3,"value":"0xec0e"},)j"
         R"j("destinationPort":{"_len":2,"_offset":2,"_pos":1,"value":320},)j"
         R"j("sourcePort":{"_len":2,"_offset":0,"_pos":0,"value":319},)j"
         R"j("totalLength":{"_len":2,"_offset":4,"_pos":2,"value":72}})j"},
        // A view shorter than the layout: the layout keys only, nothing read.
        {"UDP cut", dissectUdpHeader, wireBytes("013f 0140 0048 ec"), "", R"j({"_len":8,"_offset":42,"_pos":3,"_title":"UDP"})j"},
        {"IPv4 cut", dissectIpv4Header, wireBytes("4500"), "", R"j({"_len":20,"_offset":42,"_pos":3,"_title":"IPv4"})j"},
    });
}

// The two ECN bits by their four RFC 3168 names, in IPv4 and IPv6 alike.
TEST(DissectionLayers, EcnCodePoints)
{
    // 0xB8 and 0xBB have the same DSCP bits and differ only in the low two, 00 and 11. With them a
    // DSCP bit leaking into the ECN value, or a mask that is too wide, would give a wrong name.
    const std::pair<std::uint8_t, const char*> cases[] = {
        {0xB8, "Not-ECT"}, {0x01, "ECT(1)"}, {0x02, "ECT(0)"}, {0x03, "CE"}, {0xBB, "CE"}};
    for (const auto& [tos, name] : cases) {
        SCOPED_TRACE(name);
        // Exactly 20 bytes, the fixed IPv4 header. One byte less and the writer would return the
        // layout keys without a single field, so there would be no ECN to compare.
        Octets ip4 = wireBytes("4500002c00000000011100000a330001e0000181");
        ip4[1] = tos;
        EXPECT_EQ(dissectIpv4Header(ip4, true, 1, 14)["qualityOfService"]["ecn"]["value"], name);
        Octets ip6(40);
        // The IPv6 traffic class straddles two octets: its high nibble follows the version in
        // octet 0 and its low nibble leads octet 1. 0xBB is stored as 6B B0, and the expected name
        // is the same as for IPv4.
        ip6[0] = static_cast<std::uint8_t>(0x60 | tos >> 4);
        ip6[1] = static_cast<std::uint8_t>(tos << 4);
        EXPECT_EQ(dissectIpv6Header(ip6, true, 1, 14)["flags"]["qualityOfService"]["ecn"]["value"], name);
    }
    // The upper six bits of the same octet: 0xb8 >> 2 is 46, the code point of expedited
    // forwarding.
    Octets ip4 = wireBytes("45b8002c00000000011100000a330001e0000181");
    EXPECT_EQ(dissectIpv4Header(ip4, true, 1, 14)["qualityOfService"]["dscp"]["value"], "Expedited forwarding");
}

// A PTPv2 header of 34 bytes with fixed common values; the parameters are the octets whose meaning
// the tests vary. byte0 holds the message type in its low nibble, and byte5 is reserved in PTPv2
// but the minor SDO ID in PTPv2.1.
Octets ptpV2Header(std::uint8_t byte0, std::uint8_t version, std::uint8_t byte5, std::uint8_t flags0,
                  std::uint8_t flags1, std::uint8_t period)
{
    // The correction field counts in units of 2^-16 ns: 0x28000 is 163840, and 163840 / 65536 =
    // 2.5. Behind it come 0x12345678, port identity 025100fffe000001 with port 1, and sequence ID
    // 7.
    Octets h = wireBytes("00020040000000000000000000028000"  // correction 2.5 ns
                       "12345678025100fffe00000100010007"
                       "0000");
    h[0] = byte0;
    h[1] = version;
    h[5] = byte5;
    h[6] = flags0;
    h[7] = flags1;
    h[33] = period;
    return h;
}

// The same header layout read as PTPv2 and as PTPv2.1. The version octet decides the names and
// number of the fields, so both the key lists and the positions are compared.
TEST(DissectionLayers, PtpV2Header)
{
    // Message type 0 with transportSpecific 1, flag octets 02 08, and 0xFD as the log period,
    // which is -3 as a signed octet. Read unsigned it would be 253.
    const Octets v2 = ptpV2Header(0x10, 2, 0, 0x02, 0x08, 0xFD);
    const json node = dissectPtpV2Header(v2, true, 1, 14);
    EXPECT_EQ(fieldKeys(node), (std::vector<std::string>{"messageID", "transportSpecific", "version", "totalLength",
                                                          "domain", "reserved1", "flags", "correction", "reserved2",
                                                          "portIdentity", "sequenceID", "control",
                                                          "logMessagePeriod"}));
    // Thirteen fields without a gap. The key list above fixes their order only; this also fixes
    // the numbers themselves.
    EXPECT_EQ(positions(node), (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}));
    EXPECT_EQ(node["messageID"].dump(), R"j({"_len":1,"_offset":0,"_pos":0,"_title":"Message ID","value":"Sync Message (0x0)"})j");
    EXPECT_EQ(node["transportSpecific"]["value"], "0x1");
    EXPECT_EQ(node["version"]["value"], "PTPv2");
    EXPECT_EQ(node["reserved2"]["value"], 0x12345678u);
    EXPECT_EQ(node["correction"]["value"], "2.500000 ns");
    EXPECT_EQ(node["portIdentity"]["value"], "025100fffe000001:00001");
    EXPECT_EQ(node["logMessagePeriod"]["value"], logIntervalName(-3));
    EXPECT_EQ(node["control"]["value"], "Sync Message (0)");
    // flagField 0x0208: twoStep and timescale only; a set reserved bit reads 1, not true.
    const json& flags = node["flags"];
    EXPECT_EQ(flags["value"], "0x0208");
    EXPECT_EQ(flags["_pos"], 6);
    // Walks over all flag bits instead of naming them, so a flag added later must be false here,
    // or 0 if its name starts with "reserved", for this header.
    for (const auto& [key, bit] : flags.items()) {
        if (key[0] == '_' || key == "value")
            continue;
        // Each flag reports the two octets of the whole flag field at offset 0, not the single
        // octet that holds its bit.
        EXPECT_EQ(bit["_len"], 2);
        EXPECT_EQ(bit["_offset"], 0);
        // A json number and a json boolean never compare equal, so 0 for a reserved bit and false
        // for a named one are different expectations.
        const json expected = key.starts_with("reserved") ? json(0) : json(key == "twoStep" || key == "timescale");
        EXPECT_EQ(bit["value"], expected) << key;
    }
    // The flag writer called directly. It gets a pointer to the first flag octet rather than a
    // view, so the caller must make sure that two octets are there.
    EXPECT_EQ(dissectPtpV2Flags(&v2[6], true, 6, 6)["utcReasonable"]["_title"], "UTC Reasonable");
    // Octets 18 C0 set two reserved bits in each half of the flag field and no named flag. The
    // period 0x7F is the largest signed octet.
    const Octets reservedBits = ptpV2Header(0x10, 2, 0, 0x18, 0xC0, 0x7F);
    const json reserved = dissectPtpV2Header(reservedBits, true, 1, 14);
    // The dump is compared as text, so a true in place of the 1 fails.
    for (const char* key : {"reserved1", "reserved2", "reserved3", "reserved4"})
        EXPECT_EQ(reserved["flags"][key]["value"].dump(), "1") << key;
    // 127 stays a bare number, whereas -3 above is shown by its interval name.
    EXPECT_EQ(reserved["logMessagePeriod"]["value"], 127);

    // PTPv2.1: sdoID, no reserved1, flags at 5, messageTypeSpecific.
    const Octets v21 = ptpV2Header(0x1D, 0x12, 0x00, 0, 0, 0x80);
    // 0x1D is major SDO ID 1 with message type 0xd, and version octet 0x12 is minor version 1 of
    // version 2. There is no reserved1 here, so the positions from the flags on are one lower than
    // in PTPv2 and end at 11.
    const json n21 = dissectPtpV2Header(v21, true, 1, 14);
    EXPECT_EQ(fieldKeys(n21), (std::vector<std::string>{"messageID", "sdoID", "version", "totalLength", "domain",
                                                         "flags", "correction", "messageTypeSpecific",
                                                         "portIdentity", "sequenceID", "control",
                                                         "logMessagePeriod"}));
    EXPECT_EQ(positions(n21), (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}));
    // The SDO ID joins two octets that are not neighbours: the high nibble of octet 0 and octet 5.
    // The node gives offset 0 and length 1, the place of the major part.
    EXPECT_EQ(n21["sdoID"].dump(),
              R"j({"_len":1,"_offset":0,"_pos":1,"_title":"SDO ID","value":"0x100 (Major: 0x1, Minor: 0x00)"})j");
    EXPECT_EQ(n21["messageID"]["value"], "Management Message (0xd)");
    EXPECT_EQ(n21["messageTypeSpecific"]["value"], "0x12345678");
    EXPECT_EQ(n21["version"]["value"], "PTPv2.1");
    // 0x80 is the lowest signed octet and, like 127, is shown as a number.
    EXPECT_EQ(n21["logMessagePeriod"]["value"], -128);
    // Non-zero in both parts: major 2 and minor 0xa5 give 0x2a5, which would come out differently
    // if the parts were swapped. The low nibble 0xC is message type 12.
    const Octets sdo = ptpV2Header(0x2C, 0x12, 0xA5, 0, 0, 0);
    EXPECT_EQ(dissectPtpV2Header(sdo, true, 1, 14)["sdoID"]["value"], "0x2a5 (Major: 0x2, Minor: 0xa5)");
    EXPECT_EQ(dissectPtpV2Header(sdo, true, 1, 14)["messageID"]["value"], std::string(messageTypeName(12)) + " (0xc)");
}

// The 40-byte PTPv1 header, filled octet by octet so that each value's offset can be read from the
// test. Later steps change the same buffer, so their order matters.
TEST(DissectionLayers, PtpV1Header)
{
    Octets h(40);
    h[1] = 1;
    h[3] = 1;
    // Five characters in a field of 16; the zero octets behind them end the text, and none of them
    // may appear in the value.
    const std::string subdomain = "_DFLT";
    std::copy(subdomain.begin(), subdomain.end(), h.begin() + 4);
    h[20] = 5;  // messageType
    // Technology 2 is not Ethernet. It reads "Invalid", and the UUID behind it turns from colon
    // form into one hex number.
    h[21] = 2;  // communication technology
    const Octets uuid = wireBytes("025100000001");
    std::copy(uuid.begin(), uuid.end(), h.begin() + 22);
    h[29] = 1;
    h[31] = 9;
    h[32] = 7;
    h[34] = 0x80;
    // The flag field is 0x8085. Its high octet is a reserved number of its own, 0x80 = 128. In the
    // low octet bit 7 is reserved2, bit 2 boundaryClock and bit 0 leapIndicator61, and the
    // positions 0 to 7 run from bit 7 down to bit 0.
    h[35] = 0x85;  // reserved2, boundaryClock, leapIndicator61
    h[39] = 3;
    const json node = dissectPtpV1Header(h, true, 1, 14);
    EXPECT_EQ(positions(node), (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}));
    EXPECT_EQ(node["version"]["value"], "PTPv1");
    EXPECT_EQ(node["versionNetwork"]["value"], 1);
    EXPECT_EQ(node["domain"]["value"], "_DFLT");
    EXPECT_EQ(node["messageType"]["value"], "Arbitrary (5)");
    EXPECT_EQ(node["sourceCommunicationTechnology"]["value"], "Invalid");
    EXPECT_EQ(node["sourceUUID"].dump(),
              R"j({"_len":6,"_offset":22,"_pos":5,"_title":"Source UUID","value":"0x025100000001"})j");
    EXPECT_EQ(node["control"]["value"], "Other Message (7)");
    EXPECT_EQ(node["reserved2"]["value"], 3);
    EXPECT_EQ(node["flags"].dump(),
              R"j({"_len":2,"_offset":34,"_pos":10,)j"
              R"j("assist":{"_len":2,"_offset":0,"_pos":4,"value":false},)j"
              R"j("boundaryClock":{"_len":2,"_offset":0,"_pos":5,"value":true},)j"
              R"j("extSync":{"_len":2,"_offset":0,"_pos":3,"value":false},)j"
              R"j("leapIndicator59":{"_len":2,"_offset":0,"_pos":6,"value":false},)j"
              R"j("leapIndicator61":{"_len":2,"_offset":0,"_pos":7,"value":true},)j"
              R"j("parentStats":{"_len":2,"_offset":0,"_pos":2,"value":false},)j"
              R"j("reserved":{"_len":2,"_offset":0,"_pos":8,"value":128},)j"
              R"j("reserved2":{"_len":2,"_offset":0,"_pos":0,"value":1},)j"
              R"j("syncBurst":{"_len":2,"_offset":0,"_pos":1,"value":false},"value":"0x8085"})j");
    // The same header with the two octets at values that have names: type 1 is an event, and
    // technology 1 brings the colon form of the UUID back.
    h[20] = 1;
    h[21] = 1;
    EXPECT_EQ(dissectPtpV1Header(h, true, 1, 14)["messageType"]["value"], "Event (1)");
    EXPECT_EQ(dissectPtpV1Header(h, true, 1, 14)["sourceUUID"]["value"], "02:51:00:00:00:01");
    // A subdomain of 16 bytes without NUL, and bytes that are no UTF-8.
    const std::string full = "ABCDEFGHIJKLMNOP";
    // All 16 octets are used, and the next one is the message type, 1. The text must end at the
    // field's length, or that octet would be joined to it.
    std::copy(full.begin(), full.end(), h.begin() + 4);
    EXPECT_EQ(dissectPtpV1Header(h, true, 1, 14)["domain"]["value"], full);
    // 0xFF occurs nowhere in UTF-8, and the default dump throws on it, so the writer has to
    // replace it before the text reaches the JSON.
    h[5] = 0xFF;
    EXPECT_NO_THROW(dissectPtpV1Header(h, true, 1, 14).dump());
}

// The fixed PTPv2 bodies except Announce. They are built from the same two 10-byte blocks, so one
// golden text of each block serves for several messages, and the rest only need the right key.
TEST(DissectionBodies, PtpV2)
{
    // Six octets of seconds and four of nanoseconds; 0x6553f100 is 1700000000.
    const std::string stamp = "00006553f10000000005";  // 1700000000 s, 5 ns
    const std::string identity = "025100fffe0000020001";
    // In the responses the identity is the second block, so its node has offset 10 while clockID
    // and portID inside it start again at 0. The management octet 0x12 splits into reserved1 = 1
    // and action 2, "Response". Actions 5 and 7 pin the two texts used beyond the named ones. The
    // cut row has 13 of 14 octets and must yield no field at all.
    checkFragments({
        {"Sync", dissectSyncBody, wireBytes(stamp), "",
         R"j({"_len":10,"_offset":42,"_pos":3,"_title":"Sync","originTimestamp":{"_len":10,"_offset":0,"_pos":0,)j"
         R"j("nanoseconds":{"_len":4,"_offset":6,"_pos":1,"value":5},"seconds":{"_len":6,"_offset":0,"_pos":0,)j"
         R"j("value":1700000000},"value":"2023-11-14T22:13:20.000000005"}})j"},
        {"Delay Request", dissectDelayReqBody, wireBytes(stamp), "", nullptr},
        {"Follow Up", dissectFollowUpBody, wireBytes(stamp), "preciseOriginTimestamp", nullptr},
        {"Signalling", dissectSignallingBody, wireBytes(identity), "",
         R"j({"_len":10,"_offset":42,"_pos":3,"_title":"Signalling","targetPortIdentity":{"_len":10,"_offset":0,)j"
         R"j("_pos":0,"clockID":{"_len":8,"_offset":0,"_pos":0,"_title":"Clock ID","value":"025100fffe000002"},)j"
         R"j("portID":{"_len":2,"_offset":8,"_pos":1,"_title":"Port ID","value":1},)j"
         R"j("value":"025100fffe000002:00001"}})j"},
        {"Delay Response", dissectDelayRespBody, wireBytes(stamp + identity), "requestingSourcePortIdentity",
         R"j({"_len":10,"_offset":10,"_pos":1,"clockID":{"_len":8,"_offset":0,"_pos":0,"_title":"Clock ID",)j"
         R"j("value":"025100fffe000002"},"portID":{"_len":2,"_offset":8,"_pos":1,"_title":"Port ID","value":1},)j"
         R"j("value":"025100fffe000002:00001"})j"},
        {"Peer Delay Request", dissectPdelayReqBody, wireBytes(stamp + "00000000000000000000"), "reserved",
         R"j({"_len":10,"_offset":10,"_pos":1,"value":"0x00000000000000000000"})j"},
        {"Peer Delay Response", dissectPdelayRespBody, wireBytes(stamp + identity), "requestReceiptTimestamp",
         nullptr},
        {"Peer Delay Response Follow Up", dissectPdelayRespFollowUpBody, wireBytes(stamp + identity),
         "responseOriginTimestamp", nullptr},
        {"Management Response", dissectManagementBody, wireBytes(identity + "0100 12 00"), "",
         R"j({"_len":14,"_offset":42,"_pos":3,"_title":"Management",)j"
         R"j("action":{"_len":1,"_offset":12,"_pos":3,"value":"Response (2)"},)j"
         R"j("boundaryHops":{"_len":1,"_offset":11,"_pos":2,"value":0},)j"
         R"j("reserved1":{"_len":1,"_offset":12,"_pos":4,"value":1},)j"
         R"j("reserved2":{"_len":1,"_offset":13,"_pos":5,"value":0},)j"
         R"j("startingBoundaryHops":{"_len":1,"_offset":10,"_pos":1,"value":1},)j"
         R"j("targetPortIdentity":{"_len":10,"_offset":0,"_pos":0,)j"
         R"j("clockID":{"_len":8,"_offset":0,"_pos":0,"_title":"Clock ID","value":"025100fffe000002"},)j"
         R"j("portID":{"_len":2,"_offset":8,"_pos":1,"_title":"Port ID","value":1},)j"
         R"j("value":"025100fffe000002:00001"}})j"},
        {"Management action 7", dissectManagementBody, wireBytes(identity + "0000 07 00"), "action",
         R"j({"_len":1,"_offset":12,"_pos":3,"value":"Unknown (7)"})j"},
        {"Management action 5", dissectManagementBody, wireBytes(identity + "0000 05 00"), "action",
         R"j({"_len":1,"_offset":12,"_pos":3,"value":"Invalid (5)"})j"},
        {"Management cut", dissectManagementBody, wireBytes(identity + "0000 05"), "",
         R"j({"_len":14,"_offset":42,"_pos":3,"_title":"Management"})j"},
    });
}

// The Announce body is 30 octets with fields at odd offsets, for example the grandmaster at 19, so
// the golden text pins each offset and length as well as the value.
TEST(DissectionBodies, Announce)
{
    // utcOffset 37, priority1 128, class 6, accuracy 0x21, variance 0x4e5d, priority2 128,
    // grandmaster, stepsRemoved 1, timeSource GNSS.
    const Octets body = wireBytes("00006553f10000000005 0025 00 80 06 21 4e5d 80 025100fffe000001 0001 20");
    // Position 4 and offset 76 come back unchanged in the node; no field offset has 76 added to
    // it.
    const json node = dissectAnnounceBody(body, true, 4, 76);
    EXPECT_EQ(node.dump(),
              R"j({"_len":30,"_offset":76,"_pos":4,"_title":"Announce",)j"
              R"j("clockAccuracy":{"_len":1,"_offset":15,"_pos":5,"value":"within 100 ns (0x21)"},)j"
              R"j("clockClass":{"_len":1,"_offset":14,"_pos":4,"value":6},)j"
              R"j("clockVariance":{"_len":2,"_offset":16,"_pos":6,"value":20061},)j"
              R"j("grandmasterClockID":{"_len":8,"_offset":19,"_pos":8,"_title":"Grandmaster Clock ID",)j"
              R"j("value":"025100fffe000001"},)j"
              R"j("originTimestamp":{"_len":10,"_offset":0,"_pos":0,"nanoseconds":{"_len":4,"_offset":6,"_pos":1,)j"
              R"j("value":5},"seconds":{"_len":6,"_offset":0,"_pos":0,"value":1700000000},)j"
              R"j("value":"2023-11-14T22:13:20.000000005"},)j"
              R"j("priority1":{"_len":1,"_offset":13,"_pos":3,"value":128},)j"
              R"j("priority2":{"_len":1,"_offset":18,"_pos":7,"value":128},)j"
              R"j("reserved1":{"_len":1,"_offset":12,"_pos":2,"value":0},)j"
              R"j("stepsRemoved":{"_len":2,"_offset":27,"_pos":9,"value":1},)j"
              R"j("timeSource":{"_len":1,"_offset":29,"_pos":10,"value":"GNSS (0x20)"},)j"
              R"j("utcOffset":{"_len":2,"_offset":10,"_pos":1,"_title":"UTC Offset","value":37}})j");
    // currentUtcOffset is signed: 0xFFFF is -1 s, not 65535.
    Octets negative = body;
    // Both octets have to be set: with 0xFF in the low one alone the offset would be a positive
    // 255.
    negative[10] = negative[11] = 0xFF;
    EXPECT_EQ(dissectAnnounceBody(negative, true, 4, 76)["utcOffset"]["value"].dump(), "-1");
    // Unnamed codes keep their number.
    Octets unnamed = body;
    unnamed[15] = 0x80;
    unnamed[29] = 0x11;
    const json u = dissectAnnounceBody(unnamed, true, 4, 76);
    // The expected name is taken from the name function, so this checks how name and number are
    // joined, not the wording for an unnamed code.
    EXPECT_EQ(u["clockAccuracy"]["value"], std::string(clockAccuracyName(0x80)) + " (0x80)");
    EXPECT_EQ(u["timeSource"]["value"], std::string(timeSourceName(0x11)) + " (0x11)");
    // Plain form: the bare values.
    const json plain = dissectAnnounceBody(body, false, 4, 76);
    // Without the display form a field is its value itself, not an object with a "value" inside,
    // so it is compared directly.
    EXPECT_EQ(plain["utcOffset"], 37);
    EXPECT_EQ(plain["originTimestamp"], timeValueToJson(1700000000, 5));
    EXPECT_FALSE(plain.contains("_pos"));
    // 29 bytes: no field is read.
    EXPECT_EQ(dissectAnnounceBody(FrameView(body).first(29), true, 4, 76).size(), 4u);
}

// A PTPv1 management body of key with parameterLength and the given parameter bytes.
Octets ptpV1Management(std::uint8_t key, std::uint16_t parameterLength, const Octets& parameters)
{
    // The first 15 octets: technology 1, a target UUID and the fields up to the key. With the five
    // octets pushed below, the fixed part is 20 long, the key sits at 15 and the parameter length
    // at 18.
    Octets body = wireBytes("0001 025100000001 0001 0000 0000 00");
    body.push_back(key);
    body.push_back(0);
    body.push_back(1);  // reserved3 00 01
    // High octet first, and taken from the argument, not from parameters.size(). The two may
    // disagree, which is how the tests announce more or less than they store.
    body.push_back(static_cast<std::uint8_t>(parameterLength >> 8));
    body.push_back(static_cast<std::uint8_t>(parameterLength));
    body.insert(body.end(), parameters.begin(), parameters.end());
    return body;
}

// PTPv1 times and the bodies of fixed size. PTPv1 seconds take four octets instead of six, so a
// whole timestamp is 8 long.
TEST(DissectionPtpV1, TimeAndFixedBodies)
{
    EXPECT_EQ(ptpV1TimeToDisplayJson({1700000000, -5}, true, 0, 4).dump(),
              R"j({"_len":8,"_offset":4,"_pos":0,"nanoseconds":{"_len":4,"_offset":4,"_pos":1,"value":-5},)j"
              R"j("seconds":{"_len":4,"_offset":0,"_pos":0,"value":1700000000},)j"
              R"j("value":"2023-11-14T22:13:20.-00000005"})j");
    // The plain form drops the layout keys but still carries the readable text beside the two
    // numbers.
    EXPECT_EQ(ptpV1TimeToDisplayJson({7, 1}, false, 0, 4).dump(),
              R"j({"nanoseconds":1,"seconds":7,"value":"1970-01-01T00:00:07.000000001"})j");

    // Starts as 84 zero octets, the full event body. Only the fields under test are filled, so the
    // others show how zero is displayed.
    Octets event(84);
    // The technology at 13 is 1, and it governs this UUID at 14 to 19, which is therefore written
    // with colons.
    event[13] = 1;
    event[14] = 0x02, event[15] = 0x51, event[19] = 0x01;
    const std::string atom = "ATOM";
    // Four characters fill the identifier at 28 completely, with no NUL of their own, so the
    // length of the field has to end the text.
    std::copy(atom.begin(), atom.end(), event.begin() + 28);
    event[43] = 0xFF;  // syncInterval -1
    event[61] = 2;     // parent technology: not Ethernet
    // Four octets FF FF FF FE, a signed 32-bit -2 in two's complement.
    event[76] = 0xFF, event[77] = 0xFF, event[78] = 0xFF, event[79] = 0xFE;  // drift -2
    event[83] = 1;
    const json node = dissectPtpV1EventBody(event, true, 4, 82);
    EXPECT_EQ(node["_title"], "Event");
    // The body has 36 fields, so the positions must be 0 to 35 with none left out or used twice.
    std::vector<int> expected(36);
    std::iota(expected.begin(), expected.end(), 0);
    EXPECT_EQ(positions(node), expected);
    EXPECT_EQ(node["grandmasterClockUUID"]["value"], "02:51:00:00:00:01");
    EXPECT_EQ(node["grandmasterClockIdentifier"]["value"], "ATOM");
    EXPECT_EQ(node["syncInterval"]["value"], logIntervalName(-1));
    EXPECT_EQ(node["parentCommunicationTechnology"]["value"], "Invalid");
    EXPECT_EQ(node["parentUUID"]["value"], "0x000000000000");
    EXPECT_EQ(node["estimatedMasterDrift"]["value"], -2);
    // The last octet of the body, offset 83 of 84. It is shown as the number 1, unlike the boolean
    // flags of the header.
    EXPECT_EQ(node["utcReasonable"].dump(), R"j({"_len":1,"_offset":83,"_pos":35,"_title":"UTC Reasonable","value":1})j");
    EXPECT_EQ(node["reserved13"]["value"], "0x000000");

    const Octets followUp = wireBytes("0000 0102 6553f100 00000005");
    EXPECT_EQ(dissectPtpV1FollowUpBody(followUp, true, 4, 82)["associatedSequenceID"].dump(),
              R"j({"_len":2,"_offset":2,"_pos":1,"_title":"Associated Sequence ID","value":258})j");
    // Timestamp, technology 1, the requester's UUID, port 1 and sequence 0x0103 = 259. The
    // technology octet at 9 stands right before the UUID and selects its colon form.
    const Octets delayResp = wireBytes("6553f100 00000005 00 01 025100000002 0001 0103");
    const json resp = dissectPtpV1DelayRespBody(delayResp, true, 4, 82);
    EXPECT_EQ(positions(resp), (std::vector<int>{0, 1, 2, 3, 4, 5}));
    EXPECT_EQ(resp["requestingSourceClockUUID"]["value"], "02:51:00:00:00:02");
    EXPECT_EQ(resp["requestingSourceSequenceID"]["value"], 259);
    EXPECT_EQ(resp["requestReceiptTimestamp"]["value"], "2023-11-14T22:13:20.000000005");
}

// Shows how the announced length and the stored octets together decide what follows the ten header
// fields: nothing, a raw hex preview, or the fields of a data set.
TEST(DissectionPtpV1, ManagementHeaderAndParameters)
{
    struct Case {
        const char* name;
        std::uint8_t key;
        // The length written into the message; it need not match the number of octets stored
        // behind it.
        std::uint16_t parameterLength;
        std::size_t stored;  // parameter bytes in the view
        std::vector<int> positions;
        const char* messageParameters;  // dump of the field, null when absent
    };
    // The ten fields of the fixed part. Whatever comes from the parameters starts at position 10.
    const std::vector<int> header = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
    // Key 11 with 20 octets announced and 20 stored becomes five fields at 10 to 14; with 19 on
    // either side it falls back to messageParameters. "_len" there is the announced length, while
    // the preview shows at most four octets, and no more than are announced or stored: 3 announced
    // and 1 stored gives "0x0a...", and 2 announced with 8 stored gives "0x0a0b...". A length of
    // zero adds no field.
    const Case cases[] = {
        {"get, no parameters", 7, 0, 0, header, nullptr},
        {"key 1 with 4 bytes", 1, 4, 4, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10},
         R"j({"_len":4,"_offset":20,"_pos":10,"value":"0x0a0b0c0d..."})j"},
        {"key 1 with 2 bytes", 1, 2, 8, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10},
         R"j({"_len":2,"_offset":20,"_pos":10,"value":"0x0a0b..."})j"},
        {"current data set", 11, 20, 20, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14}, nullptr},
        {"current data set one short", 11, 19, 20, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10},
         R"j({"_len":19,"_offset":20,"_pos":10,"value":"0x0a0b0c0d..."})j"},
        // Announced but not stored: only what is stored is shown, never the data set.
        {"current data set cut", 11, 20, 19, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10},
         R"j({"_len":20,"_offset":20,"_pos":10,"value":"0x0a0b0c0d..."})j"},
        {"three bytes announced, one stored", 11, 3, 1, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10},
         R"j({"_len":3,"_offset":20,"_pos":10,"value":"0x0a..."})j"},
        {"nothing stored", 11, 65535, 0, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10},
         R"j({"_len":65535,"_offset":20,"_pos":10,"value":"0x..."})j"},
        {"default data set", 8, 76, 76, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20,
                                         21, 22, 23, 24}, nullptr},
        {"default data set short", 8, 75, 80, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10},
         R"j({"_len":75,"_offset":20,"_pos":10,"value":"0x0a0b0c0d..."})j"},
        {"clock identity", 2, 64, 64, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13}, nullptr},
        {"parent data set", 13, 88, 88, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19,
                                         20, 21, 22, 23, 24, 25, 26, 27, 28, 29}, nullptr},
        {"parent data set short", 13, 87, 87, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, nullptr},
        {"port data set", 15, 52, 52, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20,
                                       21, 22, 23}, nullptr},
        {"global time data set", 17, 24, 24, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}, nullptr},
        {"global time data set short", 17, 23, 24, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Octets parameters(c.stored);
        // Counting up from 10 gives 0a, 0b, 0c and so on, so a preview shows which octets were
        // read. The longest row ends at 97, so no value wraps.
        for (std::size_t i = 0; i < parameters.size(); ++i)
            parameters[i] = static_cast<std::uint8_t>(10 + i);
        const json node = dissectPtpV1ManagementBody(ptpV1Management(c.key, c.parameterLength, parameters), true, 4, 82);
        // The node covers only the fixed part, however many parameters are announced or stored.
        EXPECT_EQ(node["_len"], 20);
        EXPECT_EQ(positions(node), c.positions);
        // Null skips this comparison. Whether the field is there already follows from the
        // positions: the short parent data set has position 10 but no text to compare.
        if (c.messageParameters) {
            EXPECT_EQ(node["messageParameters"].dump(), c.messageParameters);
        }
        EXPECT_NO_THROW(node.dump());
    }

    // Key 7 asks for the data set that key 8 carries. The two differ in their text and in whether
    // parameters follow, which is why both are checked with an empty parameter list.
    const json get = dissectPtpV1ManagementBody(ptpV1Management(7, 0, {}), true, 4, 82);
    EXPECT_EQ(get["managementMessageKey"].dump(), R"j({"_len":1,"_offset":15,"_pos":7,"value":"7 (Get Default Data Set)"})j");
    EXPECT_EQ(get["reserved3"]["value"], 1);
    EXPECT_EQ(get["targetClockUUID"]["value"], "02:51:00:00:00:01");
    // Numbers without a message of their own fall into two groups: 200 is implementation-specific
    // and 30 is reserved. Both keep the number in front.
    EXPECT_EQ(dissectPtpV1ManagementBody(ptpV1Management(200, 0, {}), true, 4, 82)["managementMessageKey"]["value"],
              "200 (Implementation-specific)");
    EXPECT_EQ(dissectPtpV1ManagementBody(ptpV1Management(30, 0, {}), true, 4, 82)["managementMessageKey"]["value"],
              "30 (Reserved)");
    EXPECT_EQ(dissectPtpV1ManagementBody(ptpV1Management(8, 0, {}), true, 4, 82)["managementMessageKey"]["value"],
              "8 (Default Data Set)");
}

// The values inside the data sets. Field offsets count from the start of the management body, so
// each one is the offset in the parameters plus 20.
TEST(DissectionPtpV1, DataSets)
{
    // Current data set: stepsRemoved 3, offset -5 ns (sign and magnitude), delay +5 ns.
    const Octets current = wireBytes("0000 0003 00000001 80000005 00000000 00000005");
    // Nanoseconds 0x80000005 have the sign in the top bit and 5 in the rest, hence -5. As two's
    // complement the same octets would be -2147483643.
    const json c = dissectPtpV1ManagementBody(ptpV1Management(11, 20, current), true, 4, 82);
    EXPECT_EQ(c["stepsRemoved"].dump(), R"j({"_len":2,"_offset":22,"_pos":10,"value":3})j");
    EXPECT_EQ(c["offsetFromMasterNanoseconds"].dump(),
              R"j({"_len":4,"_offset":28,"_pos":12,"_title":"Offset From Master (ns)","value":-5})j");
    EXPECT_EQ(c["oneWayDelayNanoseconds"]["value"], 5);
    EXPECT_EQ(c["offsetFromMasterSeconds"]["_title"], "Offset From Master (s)");

    // 76 octets, the exact size at which key 8 is read as a data set; the short row of the table
    // above shows 75 falling back to hex.
    Octets defaults(76);
    defaults[3] = 1;
    defaults[4] = 0x02, defaults[5] = 0x51, defaults[9] = 0x03;
    defaults[19] = 1;
    const std::string gps = "GPS";
    // Three characters and a zero octet. The hex keeps all four, 0x47505300, while the text in
    // brackets stops at the NUL.
    std::copy(gps.begin(), gps.end(), defaults.begin() + 20);
    defaults[31] = 1;
    defaults[51] = 1;
    const std::string alt = "_ALT1";
    std::copy(alt.begin(), alt.end(), defaults.begin() + 52);
    defaults[71] = 1;
    const json d = dissectPtpV1ManagementBody(ptpV1Management(8, 76, defaults), true, 4, 82);
    EXPECT_EQ(d["clockIdentifier"].dump(), R"j({"_len":4,"_offset":40,"_pos":14,"value":"0x47505300 (GPS)"})j");
    EXPECT_EQ(d["clockUUID"]["value"], "02:51:00:00:00:03");
    // Here a single octet is shown as true or false; it is at 31 in the parameters and so at 51 in
    // the body.
    EXPECT_EQ(d["clockFollowUpCapable"].dump(), R"j({"_len":1,"_offset":51,"_pos":16,"value":true})j");
    EXPECT_EQ(d["syncInterval"]["value"], logIntervalName(1));
    EXPECT_EQ(d["subdomain"].dump(), R"j({"_len":16,"_offset":72,"_pos":22,"value":"_ALT1"})j");
    EXPECT_EQ(d["numberPorts"]["value"], 1);
    const std::string atom = "ATOM";
    // Overwrites the zero octet too, so the identifier now fills its four octets and must still
    // end there.
    std::copy(atom.begin(), atom.end(), defaults.begin() + 20);
    EXPECT_EQ(dissectPtpV1ManagementBody(ptpV1Management(8, 76, defaults), true, 4, 82)["clockIdentifier"]["value"],
              "0x41544f4d (ATOM)");

    Octets identity(64);
    identity[3] = 1;
    // The space after \xFF also ends the hex escape in the literal, which would otherwise take in
    // further hex digits.
    const std::string maker = "Maker \xFF GmbH";  // not UTF-8: replaced, never a throwing dump
    std::copy(maker.begin(), maker.end(), identity.begin() + 16);
    const json i = dissectPtpV1ManagementBody(ptpV1Management(2, 64, identity), true, 4, 82);
    // The replacement character U+FFFD is spelled as its three UTF-8 octets in an ordinary
    // literal, because a raw string would keep the backslashes as text. The zero octets filling up
    // the 48 are not part of the value.
    EXPECT_EQ(i["manufacturerID"].dump(),
              R"j({"_len":48,"_offset":36,"_pos":13,"_title":"Manufacturer ID","value":"Maker )j"
              "\xEF\xBF\xBD"
              R"j( GmbH"})j");

    // State 8 at offset 7, address length 4 at 37, the address itself at 40 to 43 and the event
    // port at 46 and 47.
    Octets port(52);
    port[7] = 8;
    port[37] = 4;
    port[40] = 0xE0, port[43] = 0x81;
    port[46] = 0x01, port[47] = 0x3F;
    const json p = dissectPtpV1ManagementBody(ptpV1Management(15, 52, port), true, 4, 82);
    EXPECT_EQ(p["portState"]["value"], std::string("8 (") + portStateText(PortState::slave) + ")");
    // The address stays a hex number even with a length of 4; it is not written in dotted form.
    EXPECT_EQ(p["subdomainAddress"]["value"], "0xe0000081");
    EXPECT_EQ(p["eventPortAddress"].dump(), R"j({"_len":2,"_offset":66,"_pos":22,"value":"0x013f"})j");
    EXPECT_EQ(p["subdomainAddressOctets"]["value"], 4);

    // The largest data set used here, 88 octets. Its sequence number takes the last two, so
    // reading 0x0102 = 258 at body offset 106 also shows that the layout reaches exactly to the
    // end.
    Octets parent(88);
    parent[3] = 1;
    parent[51] = 1;
    std::copy(gps.begin(), gps.end(), parent.begin() + 68);
    parent[86] = 0x01, parent[87] = 0x02;
    const json pa = dissectPtpV1ManagementBody(ptpV1Management(13, 88, parent), true, 4, 82);
    EXPECT_EQ(pa["grandmasterIdentifier"]["value"], "0x47505300 (GPS)");
    EXPECT_EQ(pa["grandmasterSequenceNumber"].dump(), R"j({"_len":2,"_offset":106,"_pos":29,"value":258})j");

    // 0xfffffffb is -5 in two's complement, the other encoding of a negative number than the sign
    // bit used in the current data set above. The two leap octets differ, so reading one for the
    // other would be noticed.
    const Octets global = wireBytes("6553f100 fffffffb 0000 0025 000000 01 000000 00 0000 0002");
    const json g = dissectPtpV1ManagementBody(ptpV1Management(17, 24, global), true, 4, 82);
    EXPECT_EQ(g["localTimeNanoseconds"]["value"], -5);
    EXPECT_EQ(g["currentUTCOffset"].dump(),
              R"j({"_len":2,"_offset":30,"_pos":12,"_title":"Current UTC Offset","value":37})j");
    EXPECT_EQ(g["leap59"]["value"], true);
    EXPECT_EQ(g["leap61"]["value"], false);
    EXPECT_EQ(g["epochNumber"]["value"], 2);
}

using DissectionTree = PacketTest;

// Through the packet: a PTPv1 management message announcing more parameters than the frame
// holds reads only the stored ones (the bytes behind the frame are poisoned).
TEST_F(DissectionTree, PtpV1ManagementPayloadBeyondTheFrame)
{
    // A body of 26 octets: the fixed 20 and 6 of parameters, with key 11, whose data set would
    // need 20.
    std::vector<std::uint8_t> frame = buildFrame({.ptpVersion = 1, .messageType = 4, .bodySize = 20 + 6,
                                                  .management = 11});
    // Counts back from the end, which holds because the body is the last thing in this frame; the
    // headers in front may have any length.
    const std::size_t body = frame.size() - 26;
    frame[body + 18] = 0;
    frame[body + 19] = 20;  // parameterLength 20, 6 stored
    frame[body + 20] = 0xAB;
    const auto packet = packetOf(frame);
    const json details = packet->toJson("details");
    // Has to stop the test here, since the const lookups below may not be made for a missing key.
    ASSERT_TRUE(details.contains("ptp1ManagementData")) << details.dump();
    // "_len" repeats the 20 announced octets, but the preview holds four of the six stored ones.
    // The 0xAB in front shows that it starts at the first parameter.
    EXPECT_EQ(details["ptp1ManagementData"]["messageParameters"].dump(),
              R"j({"_len":20,"_offset":20,"_pos":10,"value":"0xab000000..."})j");
    EXPECT_EQ(details["ptp1ManagementData"]["_pos"], 4);
    // In the tree the node's own offset counts from the start of the frame, while the offset 20 of
    // messageParameters inside it counts from the start of the body.
    EXPECT_EQ(details["ptp1ManagementData"]["_offset"], body);
}

} // namespace layerGolden
