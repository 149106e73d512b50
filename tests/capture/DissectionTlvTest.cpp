// The TLV nodes of the packet view, each decoder at its boundary lengths: golden field lines
// (key, position, offset, length, value) for the TLV types, management data sets, the
// maker's response bodies and the organization extensions.
#include <gtest/gtest.h>
#include <pcap/pcap.h>

#include "TlvBytes.h"
#include "capture/Packet.h"
#include "capture/dissection/TlvDissection.h"
#include "core/Quorvane.h"
#include "foundation/MemoryStore.h"

using namespace qv2;
using namespace qv2::test;
using nlohmann::json;

namespace {

// One golden check: the bytes of a whole TLV and the field lines its node must give. The tables
// below pair a body of exactly the least length a decoder takes with one a byte short of it, so
// moving a minimum by one fails at least one of the pair. Names with "raw" or "rejected" mark
// cases in which the contents stay undecoded hex.
struct Case {
    const char* name;
    // The complete TLV, so the two type bytes and two length bytes come first and the body starts
    // at index 4. Offsets in the expected lines count from this first byte.
    std::vector<std::uint8_t> tlv;
    // The title comes first, then one line per field as key, position/offset/length, an optional
    // title in brackets, and the value. For example "keyID 4/6/4 [Key ID] 0x00000001" is the field
    // at position 4 that begins 6 bytes into the TLV and covers 4 bytes. Flags taken from one byte
    // share offset and length and differ only in position. The comparison is on the whole string,
    // so order, spacing and the final newline count.
    const char* lines;  // fieldLines of the node
};

// Runs each case through dissectTlv in network byte order with layout keys and compares the node's
// own place, its size and its field lines. The checks are EXPECT, not ASSERT, so a wrong case
// doesn't hide the ones after it, and a failure carries the name of its case.
void checkCases(const std::vector<Case>& cases)
{
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The buffer ends with the last byte of the TLV, which is what gives the one-byte-short
        // cases their force: with spare bytes behind it, a decoder that reads one too many would
        // just pick up a stray value. The buffer must stay alive while its span is in use.
        const ExactBuffer buffer(c.tlv);
        // 5 and 100 are arbitrary, but they differ from each other and from zero, so swapped
        // arguments or a dropped one show up. They place the TLV node inside its parent and must
        // not leak into the children, whose positions and offsets start again at 0: the type field
        // stays at 0/0 here, not at 5/100.
        const json node = dissectTlv(buffer.span(), true, true, 5, 100);
        EXPECT_EQ(node["_pos"], 5);
        EXPECT_EQ(node["_offset"], 100);
        // The node covers the header as well as the body. A path trace TLV with length 0 therefore
        // has a _len of 4, while its length field shows 0.
        EXPECT_EQ(node["_len"], c.tlv.size());
        // Lines missing, added or in another order all fail here, so this also proves that a raw
        // case shows no half-decoded fields beside its hex value.
        EXPECT_EQ(fieldLines(node), c.lines);
    }
}

// Type table, unicast negotiation, path trace, alternate time offset indicator, layer-1
// synchronization, authentication; management and organization TLVs too short to name
// their contents.
TEST(DissectionTlv, TlvTypes)
{
    // A body the decoder can't take whole becomes one hex "value" at 2/4. The alternate offset TLV
    // needs 15 fixed bytes, a counted name and a pad to an even length: "CET" makes 15 + 4 = 19,
    // so L=19 is raw and L=20 puts the pad at offset 23. In the layer-1 TLV bit 3 of the first
    // byte (0x08) asks for the extended form, which raises the minimum from 2 to 40 bytes.
    // Authentication takes 6 bytes plus at least 4 of data, so 9 is raw and 10 decodes. The
    // message type is the upper half of its byte: 0xb0 gives 0xb.
    checkCases({
        {"path trace L=0", tlvBytes(0x0008, ""),
         "title PathTrace TLV\n"
         "type 0/0/2 Path Trace TLV (0x0008)\n"
         "length 1/2/2 0\n"},
        {"unsupported type", tlvBytes(0x1234, "abcd"),
         "title Unsupp. TLV\n"
         "type 0/0/2 Unsupported TLV (0x1234)\n"
         "length 1/2/2 2\n"
         "value 2/4/2 0xabcd\n"},
        {"management error status raw", tlvBytes(0x0002, "0003 2005 00000000"),
         "title ErrorStatus TLV\n"
         "type 0/0/2 Management Error Status TLV (0x0002)\n"
         "length 1/2/2 8\n"
         "value 2/4/8 0x0003200500000000\n"},
        {"monitoring request raw", tlvBytes(0x21fe, "0102"),
         "title MonReq TLV\n"
         "type 0/0/2 Zelmar Monitoring Request TLV (0x21fe)\n"
         "length 1/2/2 2\n"
         "value 2/4/2 0x0102\n"},
        {"monitoring response rejected", tlvBytes(0x21ff, "03 00 0001 0004 0a000001"),
         "title MonResp TLV\n"
         "type 0/0/2 Zelmar Monitoring Response TLV (0x21ff)\n"
         "length 1/2/2 10\n"
         "value 2/4/10 0x0300000100040a000001\n"},
        {"path trace L=12 raw", tlvBytes(0x0008, "025100fffe000001 00000000"),
         "title PathTrace TLV\n"
         "type 0/0/2 Path Trace TLV (0x0008)\n"
         "length 1/2/2 12\n"
         "value 2/4/12 0x025100fffe00000100000000\n"},
        {"path trace L=16", tlvBytes(0x0008, "025100fffe000001 025100fffe000002"),
         "title PathTrace TLV\n"
         "type 0/0/2 Path Trace TLV (0x0008)\n"
         "length 1/2/2 16\n"
         "pathSequence [0] 2/4/8 [Path Sequence [0]] 025100fffe000001\n"
         "pathSequence [1] 3/12/8 [Path Sequence [1]] 025100fffe000002\n"},
        {"atoi odd name without pad raw", tlvBytes(0x0009, "01 00000e10 fffff1f0 000065920080 03 434554"),
         "title AltTimeOffsInd TLV\n"
         "type 0/0/2 Alternate Time Offset Indicator TLV (0x0009)\n"
         "length 1/2/2 19\n"
         "value 2/4/19 0x0100000e10fffff1f000006592008003434554\n"},
        {"atoi odd name with pad", tlvBytes(0x0009, "01 00000e10 fffff1f0 000065920080 03 434554 00"),
         "title AltTimeOffsInd TLV\n"
         "type 0/0/2 Alternate Time Offset Indicator TLV (0x0009)\n"
         "length 1/2/2 20\n"
         "keyField 2/4/1 1\n"
         "currentOffset 3/5/4 3600\n"
         "jumpSeconds 4/9/4 -3600\n"
         "timeOfNextJump 5/13/6 2024-01-01T00:00:00 (0x000065920080)\n"
         "displayName 6/19/4 CET\n"
         "pad 7/23/1 0\n"},
        {"atoi even name", tlvBytes(0x0009, "02 00000000 00000000 ffffffffffff 04 43455354"),
         "title AltTimeOffsInd TLV\n"
         "type 0/0/2 Alternate Time Offset Indicator TLV (0x0009)\n"
         "length 1/2/2 20\n"
         "keyField 2/4/1 2\n"
         "currentOffset 3/5/4 0\n"
         "jumpSeconds 4/9/4 0\n"
         "timeOfNextJump 5/13/6 8921556-12-07T10:44:15 (0xffffffffffff)\n"
         "displayName 6/19/5 CEST\n"},
        {"atoi name past L raw", tlvBytes(0x0009, "02 00000000 00000000 ffffffffffff 05 43455354"),
         "title AltTimeOffsInd TLV\n"
         "type 0/0/2 Alternate Time Offset Indicator TLV (0x0009)\n"
         "length 1/2/2 20\n"
         "value 2/4/20 0x020000000000000000ffffffffffff0543455354\n"},
        {"atoi L=15 raw", tlvBytes(0x0009, "02 00000000 00000000 ffffffffffff"),
         "title AltTimeOffsInd TLV\n"
         "type 0/0/2 Alternate Time Offset Indicator TLV (0x0009)\n"
         "length 1/2/2 15\n"
         "value 2/4/15 0x020000000000000000ffffffffffff\n"},
        {"l1sync L=1 raw", tlvBytes(0x8001, "05"),
         "title L1Sync TLV\n"
         "type 0/0/2 Layer-1 Based Synchronization TLV (0x8001)\n"
         "length 1/2/2 1\n"
         "value 2/4/1 0x05\n"},
        {"l1sync basic", tlvBytes(0x8001, "05 0a"),
         "title L1Sync TLV\n"
         "type 0/0/2 Layer-1 Based Synchronization TLV (0x8001)\n"
         "length 1/2/2 2\n"
         "txCoherentIsRequired 2/4/1 true\n"
         "rxCoherentIsRequired 3/4/1 false\n"
         "congruentIsRequired 4/4/1 true\n"
         "optParamsEnabled 5/4/1 false\n"
         "reserved1 6/4/1 0\n"
         "isTxCoherent 7/5/1 false\n"
         "isRxCoherent 8/5/1 true\n"
         "isCongruent 9/5/1 false\n"
         "reserved2 10/5/1 1\n"},
        {"l1sync extended L=2 raw", tlvBytes(0x8001, "08 00"),
         "title L1Sync TLV\n"
         "type 0/0/2 Layer-1 Based Synchronization TLV (0x8001)\n"
         "length 1/2/2 2\n"
         "value 2/4/2 0x0800\n"},
        {"l1sync extended L=39 raw", tlvBytes(0x8001, "0f07 07 0000000000028000 000065920080 00000005 ffffffffffff8000 000000000001 00000000"),
         "title L1Sync TLV\n"
         "type 0/0/2 Layer-1 Based Synchronization TLV (0x8001)\n"
         "length 1/2/2 39\n"
         "value 2/4/39 0x0f0707000000000002800000006592008000000005ffffffffffff800000000000000100000000\n"},
        {"l1sync extended", tlvBytes(0x8001, "0f07 07 0000000000028000 000065920080 00000005 ffffffffffff8000 000000000001 00000000 00"),
         "title L1Sync TLV\n"
         "type 0/0/2 Layer-1 Based Synchronization TLV (0x8001)\n"
         "length 1/2/2 40\n"
         "txCoherentIsRequired 2/4/1 true\n"
         "rxCoherentIsRequired 3/4/1 true\n"
         "congruentIsRequired 4/4/1 true\n"
         "optParamsEnabled 5/4/1 true\n"
         "reserved1 6/4/1 0\n"
         "isTxCoherent 7/5/1 true\n"
         "isRxCoherent 8/5/1 true\n"
         "isCongruent 9/5/1 true\n"
         "reserved2 10/5/1 0\n"
         "timestampsCorrectedTx 11/6/1 true\n"
         "phaseOffsetTxValid 12/6/1 true\n"
         "freqOffsetTxValid 13/6/1 true\n"
         "reserved3 14/6/1 0\n"
         "phaseOffsetTx 15/7/8 2.500000 ns\n"
         "phaseOffsetTxTimestamp 16/15/10 2024-01-01T00:00:00.000000005\n"
         "freqOffsetTx 17/25/8 -0.500000 ns\n"
         "freqOffsetTxTimestamp 18/33/10 1970-01-01T00:00:01.000000000\n"
         "reserved4 19/43/1 0\n"},
        {"auth L=6 raw", tlvBytes(0x8009, "03 00 00000001"),
         "title Auth TLV\n"
         "type 0/0/2 Authentication TLV (0x8009)\n"
         "length 1/2/2 6\n"
         "value 2/4/6 0x030000000001\n"},
        {"auth L=7 raw", tlvBytes(0x8009, "03 00 00000001 de"),
         "title Auth TLV\n"
         "type 0/0/2 Authentication TLV (0x8009)\n"
         "length 1/2/2 7\n"
         "value 2/4/7 0x030000000001de\n"},
        {"auth L=9 raw", tlvBytes(0x8009, "03 00 00000001 deadbe"),
         "title Auth TLV\n"
         "type 0/0/2 Authentication TLV (0x8009)\n"
         "length 1/2/2 9\n"
         "value 2/4/9 0x030000000001deadbe\n"},
        {"auth icv", tlvBytes(0x8009, "03 00 00000001 deadbeef"),
         "title Auth TLV\n"
         "type 0/0/2 Authentication TLV (0x8009)\n"
         "length 1/2/2 10\n"
         "ssp 2/4/1 [SSP] 3 (0x03)\n"
         "securityParameterIndicator 3/5/1 0x00\n"
         "keyID 4/6/4 [Key ID] 0x00000001\n"
         "authData 5/10/4 [ICV] 0xdeadbeef\n"},
        {"auth disclosed key", tlvBytes(0x8009, "ff 05 00000001 deadbeef0102"),
         "title Auth TLV\n"
         "type 0/0/2 Authentication TLV (0x8009)\n"
         "length 1/2/2 12\n"
         "ssp 2/4/1 [SSP] 255 (0xff)\n"
         "securityParameterIndicator 3/5/1 0x05\n"
         "keyID 4/6/4 [Key ID] 0x00000001\n"
         "authData 5/10/6 [Disclosed Key & ICV] 0xdeadbeef0102\n"},
        {"unicast request", tlvBytes(0x0004, "b0 fe 0000003c"),
         "title TransmReq TLV\n"
         "type 0/0/2 Unicast Transmission Request TLV (0x0004)\n"
         "length 1/2/2 6\n"
         "messageType 2/4/1 Announce Message (0xb)\n"
         "logMessagePeriod 3/5/1 -2\n"
         "duration 4/6/4 60\n"},
        {"unicast request L=5 raw", tlvBytes(0x0004, "b0 fe 000000"),
         "title TransmReq TLV\n"
         "type 0/0/2 Unicast Transmission Request TLV (0x0004)\n"
         "length 1/2/2 5\n"
         "value 2/4/5 0xb0fe000000\n"},
        {"unicast grant", tlvBytes(0x0005, "90 fd 0000012c 00 01"),
         "title TransmGrant TLV\n"
         "type 0/0/2 Unicast Transmission Grant TLV (0x0005)\n"
         "length 1/2/2 8\n"
         "messageType 2/4/1 Delay Response (0x9)\n"
         "logMessagePeriod 3/5/1 -3\n"
         "duration 4/6/4 300\n"
         "renewalInvited 5/11/1 true\n"},
        {"unicast grant L=7 raw", tlvBytes(0x0005, "90 fd 0000012c 00"),
         "title TransmGrant TLV\n"
         "type 0/0/2 Unicast Transmission Grant TLV (0x0005)\n"
         "length 1/2/2 7\n"
         "value 2/4/7 0x90fd0000012c00\n"},
        {"unicast cancel", tlvBytes(0x0006, "b0 00"),
         "title TransmCancel TLV\n"
         "type 0/0/2 Unicast Transmission Cancel TLV (0x0006)\n"
         "length 1/2/2 2\n"
         "messageType 2/4/1 Announce Message (0xb)\n"},
        {"unicast cancel ack maker kind", tlvBytes(0x0007, "40 00"),
         "title TransmCancelAck TLV\n"
         "type 0/0/2 Unicast Transmission Cancel Acknowledge TLV (0x0007)\n"
         "length 1/2/2 2\n"
         "messageType 2/4/1 Sync Message (Sync Request) (0x4)\n"},
        {"management L=1 raw", tlvBytes(0x0001, "20"),
         "title Management TLV\n"
         "type 0/0/2 Management TLV (0x0001)\n"
         "length 1/2/2 1\n"
         "value 2/4/1 0x20\n"},
        {"organization L=5 raw", tlvBytes(0x0003, "0080c20000"),
         "title OrgExt TLV\n"
         "type 0/0/2 Organization Extension TLV (0x0003)\n"
         "length 1/2/2 5\n"
         "value 2/4/5 0x0080c20000\n"},
    });
}

// Management TLVs: each data set at its least length and one byte short of it, the texts
// and addresses of CLOCK_DESCRIPTION read from their own bytes only.
TEST(DissectionTlv, ManagementTlvs)
{
    // Here D is L - 2, the bytes after the management ID. The ID stays decoded when the data is
    // too short, and only the rest turns into a raw "dataField". In the clock description the
    // parts with a one-character user text add up to 47 bytes, an odd number, so D=47 is raw and
    // D=48 shows a pad at offset 53. A physical address is written with colons only for "IEEE
    // 802.3" with 6 bytes; another protocol name or 4 bytes give plain hex. The port's last byte
    // 0x12 splits into version 2 (low half) and reserved 1.
    checkCases({
        {"get request", tlvBytes(0x0001, "2000"),
         "title Management TLV\n"
         "type 0/0/2 Management TLV (0x0001)\n"
         "length 1/2/2 2\n"
         "managementID 2/4/2 [Management ID] Default Data Set (0x2000)\n"},
        {"default data set D=19 raw", tlvBytes(0x0001, "2000 03 00 0001 80 f8 fe ffff 80 025100fffe000001 00"),
         "title Management TLV\n"
         "type 0/0/2 Management TLV (0x0001)\n"
         "length 1/2/2 21\n"
         "managementID 2/4/2 [Management ID] Default Data Set (0x2000)\n"
         "dataField 3/6/19 0x0300000180f8feffff80025100fffe00000100\n"},
        {"default data set", tlvBytes(0x0001, "2000 03 00 0001 80 f8 fe ffff 80 025100fffe000001 00 00"),
         "title Management TLV\n"
         "type 0/0/2 Management TLV (0x0001)\n"
         "length 1/2/2 22\n"
         "managementID 2/4/2 [Management ID] Default Data Set (0x2000)\n"
         "twoStep 3/6/1 true\n"
         "slaveOnly 4/6/1 true\n"
         "reserved1 5/6/1 0\n"
         "reserved2 6/7/1 0\n"
         "numberPorts 7/8/2 1\n"
         "priority1 8/10/1 128\n"
         "clockClass 9/11/1 248\n"
         "clockAccuracy 10/12/1 Unknown (0xfe)\n"
         "clockVariance 11/13/2 65535\n"
         "priority2 12/15/1 128\n"
         "clockID 13/16/8 [Clock ID] 025100fffe000001\n"
         "domain 14/24/1 0\n"
         "reserved3 15/25/1 0\n"},
        {"priority1 raw", tlvBytes(0x0001, "2005 80 00"),
         "title Management TLV\n"
         "type 0/0/2 Management TLV (0x0001)\n"
         "length 1/2/2 4\n"
         "managementID 2/4/2 [Management ID] Priority 1 (0x2005)\n"
         "dataField 3/6/2 0x8000\n"},
        {"implementation-specific raw", tlvBytes(0x0001, "c005 0102"),
         "title Management TLV\n"
         "type 0/0/2 Management TLV (0x0001)\n"
         "length 1/2/2 4\n"
         "managementID 2/4/2 [Management ID] Reserved (Implementation-specific) (0xc005)\n"
         "dataField 3/6/2 0x0102\n"},
        {"user description without pad raw", tlvBytes(0x0001, "0002 04 74657374"),
         "title Management TLV\n"
         "type 0/0/2 Management TLV (0x0001)\n"
         "length 1/2/2 7\n"
         "managementID 2/4/2 [Management ID] User Description (0x0002)\n"
         "dataField 3/6/5 0x0474657374\n"},
        {"user description", tlvBytes(0x0001, "0002 04 74657374 00"),
         "title Management TLV\n"
         "type 0/0/2 Management TLV (0x0001)\n"
         "length 1/2/2 8\n"
         "managementID 2/4/2 [Management ID] User Description (0x0002)\n"
         "userDescription 3/6/5 test\n"
         "pad 4/11/1 0\n"},
        {"user description empty", tlvBytes(0x0001, "0002 00 00"),
         "title Management TLV\n"
         "type 0/0/2 Management TLV (0x0001)\n"
         "length 1/2/2 4\n"
         "managementID 2/4/2 [Management ID] User Description (0x0002)\n"
         "userDescription 3/6/1 \n"
         "pad 4/7/1 0\n"},
        {"user description odd", tlvBytes(0x0001, "0002 03 616263"),
         "title Management TLV\n"
         "type 0/0/2 Management TLV (0x0001)\n"
         "length 1/2/2 6\n"
         "managementID 2/4/2 [Management ID] User Description (0x0002)\n"
         "userDescription 3/6/4 abc\n"},
        {"user description invalid utf-8", tlvBytes(0x0001, "0002 03 61ff62"),
         "title Management TLV\n"
         "type 0/0/2 Management TLV (0x0001)\n"
         "length 1/2/2 6\n"
         "managementID 2/4/2 [Management ID] User Description (0x0002)\n"
         "userDescription 3/6/4 a�b\n"},
        {"clock description", tlvBytes(0x0001, "0001 8000 0a 49454545203830322e33 0006 025100000001 0001 0004 0a000001 001122 00 03 616263 01 31 00 001b19000100"),
         "title Management TLV\n"
         "type 0/0/2 Management TLV (0x0001)\n"
         "length 1/2/2 48\n"
         "managementID 2/4/2 [Management ID] Clock Description (0x0001)\n"
         "clockType 3/6/2 0x8000\n"
         "physicalLayerProtocol 4/8/11 IEEE 802.3\n"
         "physicalAddressLength 5/19/2 6\n"
         "physicalAddress 6/21/6 02:51:00:00:00:01 (0x025100000001)\n"
         "protocolAddress 7/27/8 10.0.0.1\n"
         "manufacturerIdentity 8/35/3 0x001122\n"
         "reserved 9/38/1 0\n"
         "productDescription 10/39/4 abc\n"
         "revisionData 11/43/2 1\n"
         "userDescription 12/45/1 \n"
         "profileIdentity 13/46/6 0x001b19000100\n"},
        {"clock description cut raw", tlvBytes(0x0001, "0001 8000 0a 49454545203830322e33 0006 025100000001 0001 0004 0a000001 001122 00 03 616263 01 31 00 001b190001"),
         "title Management TLV\n"
         "type 0/0/2 Management TLV (0x0001)\n"
         "length 1/2/2 47\n"
         "managementID 2/4/2 [Management ID] Clock Description (0x0001)\n"
         "dataField 3/6/45 0x80000a49454545203830322e330006025100000001000100040a0000010011220003616263013100001b190001\n"},
        {"clock description pad missing raw", tlvBytes(0x0001, "0001 8000 0a 49454545203830322e33 0006 025100000001 0001 0004 0a000001 001122 00 03 616263 01 31 01 78 001b19000100"),
         "title Management TLV\n"
         "type 0/0/2 Management TLV (0x0001)\n"
         "length 1/2/2 49\n"
         "managementID 2/4/2 [Management ID] Clock Description (0x0001)\n"
         "dataField 3/6/47 0x80000a49454545203830322e330006025100000001000100040a000001001122000361626301310178001b19000100\n"},
        {"clock description pad", tlvBytes(0x0001, "0001 8000 0a 49454545203830322e33 0006 025100000001 0001 0004 0a000001 001122 00 03 616263 01 31 01 78 001b19000100 00"),
         "title Management TLV\n"
         "type 0/0/2 Management TLV (0x0001)\n"
         "length 1/2/2 50\n"
         "managementID 2/4/2 [Management ID] Clock Description (0x0001)\n"
         "clockType 3/6/2 0x8000\n"
         "physicalLayerProtocol 4/8/11 IEEE 802.3\n"
         "physicalAddressLength 5/19/2 6\n"
         "physicalAddress 6/21/6 02:51:00:00:00:01 (0x025100000001)\n"
         "protocolAddress 7/27/8 10.0.0.1\n"
         "manufacturerIdentity 8/35/3 0x001122\n"
         "reserved 9/38/1 0\n"
         "productDescription 10/39/4 abc\n"
         "revisionData 11/43/2 1\n"
         "userDescription 12/45/2 x\n"
         "profileIdentity 13/47/6 0x001b19000100\n"
         "pad 14/53/1 0\n"},
        {"clock description other protocol", tlvBytes(0x0001, "0001 8000 08 5544502f49507634 0006 025100000001 0002 0004 0a000001 001122 00 00 00 00 001b19000100"),
         "title Management TLV\n"
         "type 0/0/2 Management TLV (0x0001)\n"
         "length 1/2/2 42\n"
         "managementID 2/4/2 [Management ID] Clock Description (0x0001)\n"
         "clockType 3/6/2 0x8000\n"
         "physicalLayerProtocol 4/8/9 UDP/IPv4\n"
         "physicalAddressLength 5/17/2 6\n"
         "physicalAddress 6/19/6 0x025100000001\n"
         "protocolAddress 7/25/8 Unknown\n"
         "manufacturerIdentity 8/33/3 0x001122\n"
         "reserved 9/36/1 0\n"
         "productDescription 10/37/1 \n"
         "revisionData 11/38/1 \n"
         "userDescription 12/39/1 \n"
         "profileIdentity 13/40/6 0x001b19000100\n"},
        {"clock description short addresses", tlvBytes(0x0001, "0001 8000 0a 49454545203830322e33 0004 02510000 0003 0004 02510000 001122 00 00 00 00 001b19000100"),
         "title Management TLV\n"
         "type 0/0/2 Management TLV (0x0001)\n"
         "length 1/2/2 42\n"
         "managementID 2/4/2 [Management ID] Clock Description (0x0001)\n"
         "clockType 3/6/2 0x8000\n"
         "physicalLayerProtocol 4/8/11 IEEE 802.3\n"
         "physicalAddressLength 5/19/2 4\n"
         "physicalAddress 6/21/4 0x02510000\n"
         "protocolAddress 7/25/8 Unknown\n"
         "manufacturerIdentity 8/33/3 0x001122\n"
         "reserved 9/36/1 0\n"
         "productDescription 10/37/1 \n"
         "revisionData 11/38/1 \n"
         "userDescription 12/39/1 \n"
         "profileIdentity 13/40/6 0x001b19000100\n"},
        {"current data set D=17 raw", tlvBytes(0x0001, "2001 0001 0000000000028000 ffffffffffff80"),
         "title Management TLV\n"
         "type 0/0/2 Management TLV (0x0001)\n"
         "length 1/2/2 19\n"
         "managementID 2/4/2 [Management ID] Current Data Set (0x2001)\n"
         "dataField 3/6/17 0x00010000000000028000ffffffffffff80\n"},
        {"current data set", tlvBytes(0x0001, "2001 0001 0000000000028000 ffffffffffff8000"),
         "title Management TLV\n"
         "type 0/0/2 Management TLV (0x0001)\n"
         "length 1/2/2 20\n"
         "managementID 2/4/2 [Management ID] Current Data Set (0x2001)\n"
         "stepsRemoved 3/6/2 1\n"
         "offsetFromMaster 4/8/8 2.500000 ns\n"
         "meanPathDelay 5/16/8 -0.500000 ns\n"},
        {"parent data set", tlvBytes(0x0001, "2002 025100fffe000001 0001 01 00 ffff 00000000 80 f8 fe ffff 80 025100fffe000001"),
         "title Management TLV\n"
         "type 0/0/2 Management TLV (0x0001)\n"
         "length 1/2/2 34\n"
         "managementID 2/4/2 [Management ID] Parent Data Set (0x2002)\n"
         "parentPortIdentity 3/6/10 025100fffe000001:00001\n"
         "parentStats 4/16/1 true\n"
         "reserved1 5/16/1 0\n"
         "reserved2 6/17/1 0\n"
         "observedOffsetScaledLogVariance 7/18/2 65535\n"
         "observedClockPhaseChangeRate 8/20/4 0\n"
         "grandmasterPriority1 9/24/1 128\n"
         "grandmasterClockClass 10/25/1 248\n"
         "grandmasterClockAccuracy 11/26/1 Unknown (0xfe)\n"
         "grandmasterClockVariance 12/27/2 65535\n"
         "grandmasterPriority2 13/29/1 128\n"
         "grandmasterClockID 14/30/8 [Grandmaster Clock ID] 025100fffe000001\n"},
        {"time properties", tlvBytes(0x0001, "2003 0025 3c a0"),
         "title Management TLV\n"
         "type 0/0/2 Management TLV (0x0001)\n"
         "length 1/2/2 6\n"
         "managementID 2/4/2 [Management ID] Time Properties Data Set (0x2003)\n"
         "currentUTCOffset 3/6/2 [Current UTC Offset] 37\n"
         "leap61 4/8/1 false\n"
         "leap59 5/8/1 false\n"
         "currentUTCOffsetValid 6/8/1 [Current UTC Offset Valid] true\n"
         "ptpTimescale 7/8/1 [PTP Timescale] true\n"
         "timeTraceable 8/8/1 true\n"
         "frequencyTraceable 9/8/1 true\n"
         "reserved1 10/8/1 0\n"
         "reserved2 11/8/1 0\n"
         "timeSource 12/9/1 Internal Oscillator (0xa0)\n"},
        {"time properties D=3 raw", tlvBytes(0x0001, "2003 0025 3c"),
         "title Management TLV\n"
         "type 0/0/2 Management TLV (0x0001)\n"
         "length 1/2/2 5\n"
         "managementID 2/4/2 [Management ID] Time Properties Data Set (0x2003)\n"
         "dataField 3/6/3 0x00253c\n"},
        {"port data set", tlvBytes(0x0001, "2004 025100fffe000001 0001 03 fd 0000000000000000 01 03 00 02 81 12"),
         "title Management TLV\n"
         "type 0/0/2 Management TLV (0x0001)\n"
         "length 1/2/2 28\n"
         "managementID 2/4/2 [Management ID] Port Data Set (0x2004)\n"
         "portIdentity 3/6/10 025100fffe000001:00001\n"
         "portState 4/16/1 Disabled (0x03)\n"
         "logMinDelayReqInterval 5/17/1 8/s (0xfffffffd)\n"
         "peerMeanPathDelay 6/18/8 0.000000 ns\n"
         "logAnnounceInterval 7/26/1 1/2s (0x01)\n"
         "announceReceiptTimeout 8/27/1 3\n"
         "syncInterval 9/28/1 1/s (0x00)\n"
         "delayMechanism 10/29/1 P2P (0x02)\n"
         "logMinPeerDelayReqInterval 11/30/1 n/a (0xffffff81)\n"
         "version 12/31/1 2\n"
         "reserved 13/31/1 1\n"},
    });
}

// The maker's response bodies in TLVs of their own types, complete and one byte short.
TEST(DissectionTlv, MakerResponses)
{
    // In these TLVs the maker's body, B bytes long, is the whole TLV body. Monitoring adds up to 1
    // + 1 + 8 + 32 + 18 + 4 + 10 = 74 bytes, so 73 is raw. A clock offset has 15 fixed bytes, a
    // counted text and a pad to an even length: "GNSS1" gives 15 + 6 = 21 and needs the pad,
    // "GNSS" gives 15 + 5 = 20 and does not. Skipped bytes may use up a position, as windowNumber
    // at 4/6 after valid at 2/4 shows, or not, as parentPortAddress at 3/6 after portState at 2/4
    // shows.
    checkCases({
        {"monitoring response", tlvBytes(0x21ff, "03 00 0001 0004 0a000001 025100fffe000001 0001 01 00 ffff 00000000 80 f8 fe ffff 80 025100fffe000001 0001 0000000000028000 ffffffffffff8000 0025 3c a0 000065920080 00000005"),
         "title MonResp TLV\n"
         "type 0/0/2 Zelmar Monitoring Response TLV (0x21ff)\n"
         "length 1/2/2 74\n"
         "portState 2/4/1 Disabled (0x03)\n"
         "parentPortAddress 3/6/8 10.0.0.1\n"
         "parentPortIdentity 4/14/10 025100fffe000001:00001\n"
         "parentStats 5/24/1 true\n"
         "reserved1 6/24/1 0\n"
         "reserved2 7/25/1 0\n"
         "observedOffsetScaledLogVariance 8/26/2 65535\n"
         "observedClockPhaseChangeRate 9/28/4 0\n"
         "grandmasterPriority1 10/32/1 128\n"
         "grandmasterClockClass 11/33/1 248\n"
         "grandmasterClockAccuracy 12/34/1 Unknown (0xfe)\n"
         "grandmasterClockVariance 13/35/2 65535\n"
         "grandmasterPriority2 14/37/1 128\n"
         "grandmasterClockID 15/38/8 [Grandmaster Clock ID] 025100fffe000001\n"
         "stepsRemoved 16/46/2 1\n"
         "offsetFromMaster 17/48/8 2.500000 ns\n"
         "meanPathDelay 18/56/8 -0.500000 ns\n"
         "currentUTCOffset 19/64/2 [Current UTC Offset] 37\n"
         "leap61 20/66/1 false\n"
         "leap59 21/66/1 false\n"
         "currentUTCOffsetValid 22/66/1 [Current UTC Offset Valid] true\n"
         "ptpTimescale 23/66/1 [PTP Timescale] true\n"
         "timeTraceable 24/66/1 true\n"
         "frequencyTraceable 25/66/1 true\n"
         "timePropertiesReserved1 26/66/1 0\n"
         "timePropertiesReserved2 27/66/1 0\n"
         "timeSource 28/67/1 Internal Oscillator (0xa0)\n"
         "lastSyncTimestamp 29/68/10 2024-01-01T00:00:00.000000005\n"},
        {"monitoring response B=73 raw", tlvBytes(0x21ff, "03 00 0001 0004 0a000001 025100fffe000001 0001 01 00 ffff 00000000 80 f8 fe ffff 80 025100fffe000001 0001 0000000000028000 ffffffffffff8000 0025 3c a0 000065920080 000000"),
         "title MonResp TLV\n"
         "type 0/0/2 Zelmar Monitoring Response TLV (0x21ff)\n"
         "length 1/2/2 73\n"
         "value 2/4/73 0x0300000100040a000001025100fffe00000100010100ffff0000000080f8feffff80025100fffe00000100010000000000028000ffffffffffff800000253ca0000065920080000000\n"},
        {"mtie response", tlvBytes(0x2201, "01 00 0003 003c 0000000000028000 000065920080 00000001 ffffffffffff8000 000065920081 00000002"),
         "title MTIEResp TLV\n"
         "type 0/0/2 Zelmar MTIE Response TLV (0x2201)\n"
         "length 1/2/2 42\n"
         "valid 2/4/1 true\n"
         "windowNumber 4/6/2 3\n"
         "windowDuration 5/8/2 60\n"
         "minOffsetFromMaster 6/10/8 2.500000 ns\n"
         "minOffsetFromMasterAt 7/18/10 2024-01-01T00:00:00.000000001\n"
         "maxOffsetFromMaster 8/28/8 -0.500000 ns\n"
         "maxOffsetFromMasterAt 9/36/10 2024-01-01T00:00:01.000000002\n"},
        {"mtie response B=41 raw", tlvBytes(0x2201, "01 00 0003 003c 0000000000028000 000065920080 00000001 ffffffffffff8000 000065920081 000000"),
         "title MTIEResp TLV\n"
         "type 0/0/2 Zelmar MTIE Response TLV (0x2201)\n"
         "length 1/2/2 41\n"
         "value 2/4/41 0x01000003003c000000000002800000006592008000000001ffffffffffff8000000065920081000000\n"},
        {"clock offset odd text", tlvBytes(0x2203, "01 00 00 00 0000000000028000 000000 05 474e535331 00"),
         "title ClockOffsResp TLV\n"
         "type 0/0/2 Zelmar Clock Offset Response TLV (0x2203)\n"
         "length 1/2/2 22\n"
         "clock 2/4/1 Operating System Clock (1)\n"
         "clockStatus 3/5/1 Locked (0)\n"
         "referenceClock 4/6/1 PTP Clock (0)\n"
         "clockOffset 6/8/8 2.500000 ns\n"
         "clockDescription 8/19/6 GNSS1\n"
         "pad 9/25/1 0\n"},
        {"clock offset odd text B=21 raw", tlvBytes(0x2203, "01 00 00 00 0000000000028000 000000 05 474e535331"),
         "title ClockOffsResp TLV\n"
         "type 0/0/2 Zelmar Clock Offset Response TLV (0x2203)\n"
         "length 1/2/2 21\n"
         "value 2/4/21 0x01000000000000000002800000000005474e535331\n"},
        {"clock offset even text", tlvBytes(0x2203, "40 fd 02 00 0000000000028000 000000 04 474e5353"),
         "title ClockOffsResp TLV\n"
         "type 0/0/2 Zelmar Clock Offset Response TLV (0x2203)\n"
         "length 1/2/2 20\n"
         "clock 2/4/1 User-defined (64)\n"
         "clockStatus 3/5/1 Faulty (253)\n"
         "referenceClock 4/6/1 Reserved (2)\n"
         "clockOffset 6/8/8 2.500000 ns\n"
         "clockDescription 8/19/5 GNSS\n"},
        {"clock offset B=14 raw", tlvBytes(0x2203, "01 00 00 00 0000000000028000 0000"),
         "title ClockOffsResp TLV\n"
         "type 0/0/2 Zelmar Clock Offset Response TLV (0x2203)\n"
         "length 1/2/2 14\n"
         "value 2/4/14 0x0100000000000000000280000000\n"},
        {"clock offset B=13 raw", tlvBytes(0x2203, "01 00 00 00 0000000000028000 00"),
         "title ClockOffsResp TLV\n"
         "type 0/0/2 Zelmar Clock Offset Response TLV (0x2203)\n"
         "length 1/2/2 13\n"
         "value 2/4/13 0x01000000000000000002800000\n"},
    });
}

// Organization extensions: each profile at its least length and one byte short, SMPTE's
// frame rate with a zero denominator, 48-bit seconds beyond 2^47.
TEST(DissectionTlv, OrganizationExtensions)
{
    // V is L - 6, the bytes after the organization ID and subtype; both stay decoded when V is too
    // short, and the rest becomes "data". White Rabbit takes 2 more bytes for its message ID and
    // calls its raw rest "dataField". Flag bit 0 of the maker's sync messages adds 16 bytes to the
    // minimum, from V=26 to V=42, so a decoder must read the flags before it can judge the length.
    // The MTIE body is the one of the maker's own TLV type, moved by 2 positions and 6 bytes:
    // valid goes from 2/4 to 4/10.
    checkCases({
        {"organization L=6", tlvBytes(0x0003, "0080c2 000001"),
         "title OrgExt TLV\n"
         "type 0/0/2 Organization Extension TLV (0x0003)\n"
         "length 1/2/2 6\n"
         "organizationID 2/4/3 [Organization ID] IEEE 802.1AS (0x0080c2)\n"
         "organizationSubType 3/7/3 IEEE 802.1AS Follow Up Information (0x000001)\n"},
        {"802.1AS unknown subtype", tlvBytes(0x0003, "0080c2 000004 0102"),
         "title OrgExt TLV\n"
         "type 0/0/2 Organization Extension TLV (0x0003)\n"
         "length 1/2/2 8\n"
         "organizationID 2/4/3 [Organization ID] IEEE 802.1AS (0x0080c2)\n"
         "organizationSubType 3/7/3 Unknown (0x000004)\n"
         "data 4/10/2 0x0102\n"},
        {"follow up information V=21 raw", tlvBytes(0x0003, "0080c2 000001 00000000 0000 000000000000000000000000 000000"),
         "title OrgExt TLV\n"
         "type 0/0/2 Organization Extension TLV (0x0003)\n"
         "length 1/2/2 27\n"
         "organizationID 2/4/3 [Organization ID] IEEE 802.1AS (0x0080c2)\n"
         "organizationSubType 3/7/3 IEEE 802.1AS Follow Up Information (0x000001)\n"
         "data 4/10/21 0x000000000000000000000000000000000000000000\n"},
        {"follow up information", tlvBytes(0x0003, "0080c2 000001 00000001 0002 00000000000000000000000a fffffffe"),
         "title OrgExt TLV\n"
         "type 0/0/2 Organization Extension TLV (0x0003)\n"
         "length 1/2/2 28\n"
         "organizationID 2/4/3 [Organization ID] IEEE 802.1AS (0x0080c2)\n"
         "organizationSubType 3/7/3 IEEE 802.1AS Follow Up Information (0x000001)\n"
         "cumulativeScaledRateOffset 4/10/4 1\n"
         "grandmasterTimeBaseIndicator 5/14/2 2\n"
         "lastGrandmasterPhaseChange 6/16/12 0x00000000000000000000000a\n"
         "scaledLastGrandmasterFrequencyChange 7/28/4 -2\n"},
        {"message interval request", tlvBytes(0x0003, "0080c2 000002 80 03 7e 03 0000"),
         "title OrgExt TLV\n"
         "type 0/0/2 Organization Extension TLV (0x0003)\n"
         "length 1/2/2 12\n"
         "organizationID 2/4/3 [Organization ID] IEEE 802.1AS (0x0080c2)\n"
         "organizationSubType 3/7/3 IEEE 802.1AS Message Interval Request (0x000002)\n"
         "linkDelayInterval 4/10/1 Do not change link delay interval (-128)\n"
         "timeSyncInterval 5/11/1 1/8s (3)\n"
         "announceInterval 6/12/1 Reset announce interval (126)\n"
         "flags 7/13/1 0x03\n"
         "computeNeighborRateRatio 8/13/1 true\n"
         "computeNeighborPropagationDelay 9/13/1 true\n"},
        {"message interval request stop", tlvBytes(0x0003, "0080c2 000002 7f 7f 7f 00 0000"),
         "title OrgExt TLV\n"
         "type 0/0/2 Organization Extension TLV (0x0003)\n"
         "length 1/2/2 12\n"
         "organizationID 2/4/3 [Organization ID] IEEE 802.1AS (0x0080c2)\n"
         "organizationSubType 3/7/3 IEEE 802.1AS Message Interval Request (0x000002)\n"
         "linkDelayInterval 4/10/1 Stop sending link delay messages (127)\n"
         "timeSyncInterval 5/11/1 Stop sending time sync messages (127)\n"
         "announceInterval 6/12/1 Stop sending announce messages (127)\n"
         "flags 7/13/1 0x00\n"
         "computeNeighborRateRatio 8/13/1 false\n"
         "computeNeighborPropagationDelay 9/13/1 false\n"},
        {"message interval request V=5 raw", tlvBytes(0x0003, "0080c2 000002 80 03 7e 03 00"),
         "title OrgExt TLV\n"
         "type 0/0/2 Organization Extension TLV (0x0003)\n"
         "length 1/2/2 11\n"
         "organizationID 2/4/3 [Organization ID] IEEE 802.1AS (0x0080c2)\n"
         "organizationSubType 3/7/3 IEEE 802.1AS Message Interval Request (0x000002)\n"
         "data 4/10/5 0x80037e0300\n"},
        {"csn", tlvBytes(0x0003, "0080c2 000003 000000000000000000000000 fffffffe 000000000000000000000001 000000000000000000000000"),
         "title OrgExt TLV\n"
         "type 0/0/2 Organization Extension TLV (0x0003)\n"
         "length 1/2/2 46\n"
         "organizationID 2/4/3 [Organization ID] IEEE 802.1AS (0x0080c2)\n"
         "organizationSubType 3/7/3 IEEE 802.1AS CSN (0x000003)\n"
         "upstreamTXTime 4/10/12 0x000000000000000000000000\n"
         "neighborRateRatio 5/22/4 -2\n"
         "neighborPropagationDelay 6/26/12 0x000000000000000000000001\n"
         "delayAsymmetry 7/38/12 0x000000000000000000000000\n"},
        {"csn V=39 raw", tlvBytes(0x0003, "0080c2 000003 000000000000000000000000000000000000000000000000000000000000000000000000000000"),
         "title OrgExt TLV\n"
         "type 0/0/2 Organization Extension TLV (0x0003)\n"
         "length 1/2/2 45\n"
         "organizationID 2/4/3 [Organization ID] IEEE 802.1AS (0x0080c2)\n"
         "organizationSubType 3/7/3 IEEE 802.1AS CSN (0x000003)\n"
         "data 4/10/39 0x000000000000000000000000000000000000000000000000000000000000000000000000000000\n"},
        {"white rabbit V=2", tlvBytes(0x0003, "080030 dead01 2000"),
         "title OrgExt TLV\n"
         "type 0/0/2 Organization Extension TLV (0x0003)\n"
         "length 1/2/2 8\n"
         "organizationID 2/4/3 [Organization ID] CERN (0x080030)\n"
         "organizationSubType 3/7/3 White Rabbit v1 (0xdead01)\n"
         "messageID 4/10/2 [Message ID] ANN_SUFFIX (0x2000)\n"},
        {"white rabbit ann suffix W=1", tlvBytes(0x0003, "080030 dead01 2000 00"),
         "title OrgExt TLV\n"
         "type 0/0/2 Organization Extension TLV (0x0003)\n"
         "length 1/2/2 9\n"
         "organizationID 2/4/3 [Organization ID] CERN (0x080030)\n"
         "organizationSubType 3/7/3 White Rabbit v1 (0xdead01)\n"
         "messageID 4/10/2 [Message ID] ANN_SUFFIX (0x2000)\n"
         "dataField 5/12/1 0x00\n"},
        {"white rabbit ann suffix", tlvBytes(0x0003, "080030 abcd01 2000 000f"),
         "title OrgExt TLV\n"
         "type 0/0/2 Organization Extension TLV (0x0003)\n"
         "length 1/2/2 10\n"
         "organizationID 2/4/3 [Organization ID] CERN (0x080030)\n"
         "organizationSubType 3/7/3 White Rabbit v1 (0xabcd01)\n"
         "messageID 4/10/2 [Message ID] ANN_SUFFIX (0x2000)\n"
         "wrConfig 5/13/1 [WR Config] Master and Slave (3)\n"
         "calibrated 6/13/1 true\n"
         "wrModeOn 7/13/1 [WR Mode On] true\n"},
        {"white rabbit calibrate", tlvBytes(0x0003, "080030 dead01 1003 01 03 000186a0"),
         "title OrgExt TLV\n"
         "type 0/0/2 Organization Extension TLV (0x0003)\n"
         "length 1/2/2 14\n"
         "organizationID 2/4/3 [Organization ID] CERN (0x080030)\n"
         "organizationSubType 3/7/3 White Rabbit v1 (0xdead01)\n"
         "messageID 4/10/2 [Message ID] CALIBRATE (0x1003)\n"
         "sendPattern 5/12/1 true\n"
         "retry 6/13/1 3\n"
         "period 7/14/4 100000\n"},
        {"white rabbit calibrate W=5", tlvBytes(0x0003, "080030 dead01 1003 01 03 000186"),
         "title OrgExt TLV\n"
         "type 0/0/2 Organization Extension TLV (0x0003)\n"
         "length 1/2/2 13\n"
         "organizationID 2/4/3 [Organization ID] CERN (0x080030)\n"
         "organizationSubType 3/7/3 White Rabbit v1 (0xdead01)\n"
         "messageID 4/10/2 [Message ID] CALIBRATE (0x1003)\n"
         "dataField 5/12/5 0x0103000186\n"},
        {"white rabbit calibrated", tlvBytes(0x0003, "080030 dead01 1004 0000000100000000 0000000000018000"),
         "title OrgExt TLV\n"
         "type 0/0/2 Organization Extension TLV (0x0003)\n"
         "length 1/2/2 24\n"
         "organizationID 2/4/3 [Organization ID] CERN (0x080030)\n"
         "organizationSubType 3/7/3 White Rabbit v1 (0xdead01)\n"
         "messageID 4/10/2 [Message ID] CALIBRATED (0x1004)\n"
         "deltaTX 5/12/8 [Delta TX] 65536 ps\n"
         "deltaRX 6/20/8 [Delta RX] 1 ps\n"},
        {"white rabbit lock", tlvBytes(0x0003, "080030 dead01 1001 0102"),
         "title OrgExt TLV\n"
         "type 0/0/2 Organization Extension TLV (0x0003)\n"
         "length 1/2/2 10\n"
         "organizationID 2/4/3 [Organization ID] CERN (0x080030)\n"
         "organizationSubType 3/7/3 White Rabbit v1 (0xdead01)\n"
         "messageID 4/10/2 [Message ID] LOCK (0x1001)\n"
         "dataField 5/12/2 0x0102\n"},
        {"c37.238-2011", tlvBytes(0x0003, "1c129d 000001 0001 00000032 000000c8 0000"),
         "title OrgExt TLV\n"
         "type 0/0/2 Organization Extension TLV (0x0003)\n"
         "length 1/2/2 18\n"
         "organizationID 2/4/3 [Organization ID] IEEE C37.238 (0x1c129d)\n"
         "organizationSubType 3/7/3 IEEE C37.238-2011 (0x000001)\n"
         "grandmasterID 4/10/2 [Grandmaster ID] 0x0001\n"
         "grandmasterTimeInaccuracy 5/12/4 50\n"
         "networkTimeInaccuracy 6/16/4 200\n"},
        {"c37.238-2011 V=11 raw", tlvBytes(0x0003, "1c129d 000001 0001 00000032 000000c8 00"),
         "title OrgExt TLV\n"
         "type 0/0/2 Organization Extension TLV (0x0003)\n"
         "length 1/2/2 17\n"
         "organizationID 2/4/3 [Organization ID] IEEE C37.238 (0x1c129d)\n"
         "organizationSubType 3/7/3 IEEE C37.238-2011 (0x000001)\n"
         "data 4/10/11 0x000100000032000000c800\n"},
        {"c37.238-2017", tlvBytes(0x0003, "1c129d 000002 0001 00000000 00000064 0000"),
         "title OrgExt TLV\n"
         "type 0/0/2 Organization Extension TLV (0x0003)\n"
         "length 1/2/2 18\n"
         "organizationID 2/4/3 [Organization ID] IEEE C37.238 (0x1c129d)\n"
         "organizationSubType 3/7/3 IEEE C37.238-2017 (0x000002)\n"
         "grandmasterID 4/10/2 [Grandmaster ID] 0x0001\n"
         "totalTimeInaccuracy 5/16/4 100\n"},
        {"smpte", tlvBytes(0x0003, "6897e8 000001 00007530 000003e9 04 03 00000000 00000000 000000000000 000065920080 ffffffffffff 00000000 05 01"),
         "title OrgExt TLV\n"
         "type 0/0/2 Organization Extension TLV (0x0003)\n"
         "length 1/2/2 48\n"
         "organizationID 2/4/3 [Organization ID] SMPTE (0x6897e8)\n"
         "organizationSubType 3/7/3 SMPTE ST 2059-2:2015 (0x000001)\n"
         "defaultSystemFrameRateNominator 4/10/4 30000\n"
         "defaultSystemFrameRateDenominator 5/14/4 1001\n"
         "defaultSystemFrameRate 6/10/8 29.98 Hz\n"
         "masterLockingStatus 7/18/1 Locked (4)\n"
         "timeAddrFlags 8/19/1 0x03\n"
         "dropFrame 9/19/1 Drop-Frame\n"
         "colorFrameIndication 10/19/1 In Use\n"
         "currentLocalOffset 11/20/4 0\n"
         "jumpSeconds 12/24/4 0\n"
         "timeOfNextJump 13/28/6 1970-01-01T00:00:00 (0x000000000000)\n"
         "timeOfNextJam 14/34/6 2024-01-01T00:00:00 (0x000065920080)\n"
         "timeOfPreviousJam 15/40/6 8921556-12-07T10:44:15 (0xffffffffffff)\n"
         "previousJamLocalOffset 16/46/4 0\n"
         "daylightSaving 17/50/1 0x05\n"
         "currentDaylightSaving 18/50/1 In Effect\n"
         "daylightSavingAtNextDiscontinuity 19/50/1 Not In Effect\n"
         "daylightSavingAtPreviousDailyJamEvent 20/50/1 In Effect\n"
         "leapSecondJump 21/51/1 1 (0x01)\n"},
        {"smpte V=41 raw", tlvBytes(0x0003, "6897e8 000001 00007530 000003e9 04 03 00000000 00000000 000000000000 000065920080 ffffffffffff 00000000 05"),
         "title OrgExt TLV\n"
         "type 0/0/2 Organization Extension TLV (0x0003)\n"
         "length 1/2/2 47\n"
         "organizationID 2/4/3 [Organization ID] SMPTE (0x6897e8)\n"
         "organizationSubType 3/7/3 SMPTE ST 2059-2:2015 (0x000001)\n"
         "data 4/10/41 0x00007530000003e904030000000000000000000000000000000065920080ffffffffffff0000000005\n"},
        {"smpte zero denominator", tlvBytes(0x0003, "6897e8 000001 00007530 00000000 04 03 00000000 00000000 000000000000 000065920080 ffffffffffff 00000000 05 01"),
         "title OrgExt TLV\n"
         "type 0/0/2 Organization Extension TLV (0x0003)\n"
         "length 1/2/2 48\n"
         "organizationID 2/4/3 [Organization ID] SMPTE (0x6897e8)\n"
         "organizationSubType 3/7/3 SMPTE ST 2059-2:2015 (0x000001)\n"
         "defaultSystemFrameRateNominator 4/10/4 30000\n"
         "defaultSystemFrameRateDenominator 5/14/4 0\n"
         "defaultSystemFrameRate 6/10/8 Invalid\n"
         "masterLockingStatus 7/18/1 Locked (4)\n"
         "timeAddrFlags 8/19/1 0x03\n"
         "dropFrame 9/19/1 Drop-Frame\n"
         "colorFrameIndication 10/19/1 In Use\n"
         "currentLocalOffset 11/20/4 0\n"
         "jumpSeconds 12/24/4 0\n"
         "timeOfNextJump 13/28/6 1970-01-01T00:00:00 (0x000000000000)\n"
         "timeOfNextJam 14/34/6 2024-01-01T00:00:00 (0x000065920080)\n"
         "timeOfPreviousJam 15/40/6 8921556-12-07T10:44:15 (0xffffffffffff)\n"
         "previousJamLocalOffset 16/46/4 0\n"
         "daylightSaving 17/50/1 0x05\n"
         "currentDaylightSaving 18/50/1 In Effect\n"
         "daylightSavingAtNextDiscontinuity 19/50/1 Not In Effect\n"
         "daylightSavingAtPreviousDailyJamEvent 20/50/1 In Effect\n"
         "leapSecondJump 21/51/1 1 (0x01)\n"},
        {"smpte 25 Hz", tlvBytes(0x0003, "6897e8 000001 00000019 00000001 09 00 ffffffff 0000000a 000000000000 000000000000 000000000000 00000000 00 02"),
         "title OrgExt TLV\n"
         "type 0/0/2 Organization Extension TLV (0x0003)\n"
         "length 1/2/2 48\n"
         "organizationID 2/4/3 [Organization ID] SMPTE (0x6897e8)\n"
         "organizationSubType 3/7/3 SMPTE ST 2059-2:2015 (0x000001)\n"
         "defaultSystemFrameRateNominator 4/10/4 25\n"
         "defaultSystemFrameRateDenominator 5/14/4 1\n"
         "defaultSystemFrameRate 6/10/8 25 Hz\n"
         "masterLockingStatus 7/18/1 Unknown (9)\n"
         "timeAddrFlags 8/19/1 0x00\n"
         "dropFrame 9/19/1 Non-Drop-Frame\n"
         "colorFrameIndication 10/19/1 Not In Use\n"
         "currentLocalOffset 11/20/4 -1\n"
         "jumpSeconds 12/24/4 10\n"
         "timeOfNextJump 13/28/6 1970-01-01T00:00:00 (0x000000000000)\n"
         "timeOfNextJam 14/34/6 1970-01-01T00:00:00 (0x000000000000)\n"
         "timeOfPreviousJam 15/40/6 1970-01-01T00:00:00 (0x000000000000)\n"
         "previousJamLocalOffset 16/46/4 0\n"
         "daylightSaving 17/50/1 0x00\n"
         "currentDaylightSaving 18/50/1 Not In Effect\n"
         "daylightSavingAtNextDiscontinuity 19/50/1 Not In Effect\n"
         "daylightSavingAtPreviousDailyJamEvent 20/50/1 Not In Effect\n"
         "leapSecondJump 21/51/1 0 (0x02)\n"},
        {"maker sync request with data set V=40 raw", tlvBytes(0x0003, "7ad351 526571 00000001 000000000000000000000000000000000000000000000000000000000000000000000000"),
         "title OrgExt TLV\n"
         "type 0/0/2 Organization Extension TLV (0x0003)\n"
         "length 1/2/2 46\n"
         "organizationID 2/4/3 [Organization ID] ZELMAR (0x7ad351)\n"
         "organizationSubType 3/7/3 Client/Server Sync Request (0x526571)\n"
         "data 4/10/40 0x00000001000000000000000000000000000000000000000000000000000000000000000000000000\n"},
        {"maker sync request with data set", tlvBytes(0x0003, "7ad351 526571 00000001 0000000000000000000000000000000000000000000000000000000000000000000000000000"),
         "title OrgExt TLV\n"
         "type 0/0/2 Organization Extension TLV (0x0003)\n"
         "length 1/2/2 48\n"
         "organizationID 2/4/3 [Organization ID] ZELMAR (0x7ad351)\n"
         "organizationSubType 3/7/3 Client/Server Sync Request (0x526571)\n"
         "flags 4/10/4 0x00000001 (BMCA Comparison DS)\n"
         "pad 5/14/38 0x0000000000000000000000000000000000000000000000000000000000000000000000000000\n"},
        {"maker sync request", tlvBytes(0x0003, "7ad351 526571 00000000 00000000000000000000000000000000000000000000"),
         "title OrgExt TLV\n"
         "type 0/0/2 Organization Extension TLV (0x0003)\n"
         "length 1/2/2 32\n"
         "organizationID 2/4/3 [Organization ID] ZELMAR (0x7ad351)\n"
         "organizationSubType 3/7/3 Client/Server Sync Request (0x526571)\n"
         "flags 4/10/4 0x00000000\n"
         "pad 5/14/22 0x00000000000000000000000000000000000000000000\n"},
        {"maker sync response", tlvBytes(0x0003, "7ad351 526573 00000000 0000 000065920080 00000005 0000000000028000 0025"),
         "title OrgExt TLV\n"
         "type 0/0/2 Organization Extension TLV (0x0003)\n"
         "length 1/2/2 32\n"
         "organizationID 2/4/3 [Organization ID] ZELMAR (0x7ad351)\n"
         "organizationSubType 3/7/3 Client/Server Sync Response (0x526573)\n"
         "flags 4/10/4 0x00000000\n"
         "error 5/14/2 0x0000\n"
         "reqIngressTimestamp 6/16/10 2024-01-01T00:00:00.000000005\n"
         "reqCorrectionField 7/26/8 2.500000 ns\n"
         "utcOffset 8/34/2 [UTC Offset] 37\n"},
        {"maker sync response with data set", tlvBytes(0x0003, "7ad351 526573 00000001 0000 000065920080 00000005 0000000000028000 0025 80 06 21 4e5d 80 025100fffe000001 0001"),
         "title OrgExt TLV\n"
         "type 0/0/2 Organization Extension TLV (0x0003)\n"
         "length 1/2/2 48\n"
         "organizationID 2/4/3 [Organization ID] ZELMAR (0x7ad351)\n"
         "organizationSubType 3/7/3 Client/Server Sync Response (0x526573)\n"
         "flags 4/10/4 0x00000001 (BMCA Comparison DS)\n"
         "error 5/14/2 0x0000\n"
         "reqIngressTimestamp 6/16/10 2024-01-01T00:00:00.000000005\n"
         "reqCorrectionField 7/26/8 2.500000 ns\n"
         "utcOffset 8/34/2 [UTC Offset] 37\n"
         "bmcaComparisonDataSet 9/36/16 [BMCA Comparison DS] P1: 128, CC: 6, CA: 0x21, CV: 20061, P2: 128, ID: 025100fffe000001, SR: 1\n"},
        {"maker sync response with data set V=41 raw", tlvBytes(0x0003, "7ad351 526573 00000001 0000 000065920080 00000005 0000000000028000 0025 80 06 21 4e5d 80 025100fffe000001 00"),
         "title OrgExt TLV\n"
         "type 0/0/2 Organization Extension TLV (0x0003)\n"
         "length 1/2/2 47\n"
         "organizationID 2/4/3 [Organization ID] ZELMAR (0x7ad351)\n"
         "organizationSubType 3/7/3 Client/Server Sync Response (0x526573)\n"
         "data 4/10/41 0x00000001000000006592008000000005000000000002800000258006214e5d80025100fffe00000100\n"},
        {"maker mtie response", tlvBytes(0x0003, "7ad351 000004 01 00 0003 003c 0000000000028000 000065920080 00000001 ffffffffffff8000 000065920081 00000002"),
         "title OrgExt TLV\n"
         "type 0/0/2 Organization Extension TLV (0x0003)\n"
         "length 1/2/2 48\n"
         "organizationID 2/4/3 [Organization ID] ZELMAR (0x7ad351)\n"
         "organizationSubType 3/7/3 MTIE Response (0x000004)\n"
         "valid 4/10/1 true\n"
         "windowNumber 6/12/2 3\n"
         "windowDuration 7/14/2 60\n"
         "minOffsetFromMaster 8/16/8 2.500000 ns\n"
         "minOffsetFromMasterAt 9/24/10 2024-01-01T00:00:00.000000001\n"
         "maxOffsetFromMaster 10/34/8 -0.500000 ns\n"
         "maxOffsetFromMasterAt 11/42/10 2024-01-01T00:00:01.000000002\n"},
        {"maker monitoring response rejected", tlvBytes(0x0003, "7ad351 000002 03 00 0001 0004 0a000001 025100fffe000001 0001 01 00 ffff 00000000 80 f8 fe ffff 80 025100fffe000001 0001 0000000000028000 ffffffffffff8000 0025 3c a0 000065920080 000000"),
         "title OrgExt TLV\n"
         "type 0/0/2 Organization Extension TLV (0x0003)\n"
         "length 1/2/2 79\n"
         "organizationID 2/4/3 [Organization ID] ZELMAR (0x7ad351)\n"
         "organizationSubType 3/7/3 Monitoring Response (0x000002)\n"
         "data 4/10/73 0x0300000100040a000001025100fffe00000100010100ffff0000000080f8feffff80025100fffe00000100010000000000028000ffffffffffff800000253ca0000065920080000000\n"},
        {"maker monitoring request raw", tlvBytes(0x0003, "7ad351 000001 00"),
         "title OrgExt TLV\n"
         "type 0/0/2 Organization Extension TLV (0x0003)\n"
         "length 1/2/2 7\n"
         "organizationID 2/4/3 [Organization ID] ZELMAR (0x7ad351)\n"
         "organizationSubType 3/7/3 Monitoring Request (0x000001)\n"
         "data 4/10/1 0x00\n"},
        {"unknown organization", tlvBytes(0x0003, "123456 000001 00"),
         "title OrgExt TLV\n"
         "type 0/0/2 Organization Extension TLV (0x0003)\n"
         "length 1/2/2 7\n"
         "organizationID 2/4/3 [Organization ID] Unknown (0x123456)\n"
         "organizationSubType 3/7/3 Unknown (0x000001)\n"
         "data 4/10/1 0x00\n"},
    });
}

// Path trace shows at most 16 identities, whatever L says.
TEST(DissectionTlv, PathTraceStopsAtSixteen)
{
    // Collects the TLV body as hex digits, one clock identity of 16 digits (8 bytes) per round.
    std::string body;
    // Seventeen identities, one above the limit, each ending in its own index so that a shifted or
    // repeated entry would be noticed. The fourteen fixed digits are followed by two for the
    // index: i = 15 gives "0f", and i = 16 gives "10", because the first digit changes to 1 and i
    // % 16 starts again at 0.
    for (int i = 0; i < 17; ++i)
        body += "025100fffe0000" + std::string(i < 16 ? "0" : "1") + "0123456789abcdef"[i % 16];
    // The length field isn't given, so it follows the body: 17 * 8 = 136. That is a multiple of 8,
    // which keeps this case apart from the L=12 one, where the list is refused altogether.
    const ExactBuffer buffer(tlvBytes(0x0008, body));
    const json node = dissectTlv(buffer.span(), true, true, 0, 0);
    // The length is shown as it was sent, not reduced to the 128 bytes of the identities on
    // display.
    EXPECT_EQ(node["length"]["value"], 136);
    // The last identity shown has index 15, after the 4 header bytes and 15 identities of 8 bytes:
    // 4 + 15 * 8 = 124.
    EXPECT_EQ(node["pathSequence [15]"]["_offset"], 124);
    EXPECT_EQ(node["pathSequence [15]"]["value"], "025100fffe00000f");
    // Index 16 would be the seventeenth identity. Its bytes are in the buffer, so only the limit
    // can keep it out.
    EXPECT_FALSE(node.contains("pathSequence [16]"));
    // A "value" key would mean that the whole body fell back to hex. Too many identities shorten
    // the list; they don't make the TLV undecodable.
    EXPECT_FALSE(node.contains("value"));
}

// The parts of the composite nodes the TLVs share, with their own positions and offsets.
TEST(DissectionTlv, CompositeParts)
{
    // A PTPText is a count byte followed by that many bytes of text, so this one is 4 bytes long
    // although its text has 3.
    const std::vector<std::uint8_t> text = hexBytes("03 616263");
    // The node sits at position 6 and offset 19 of its parent, while its two parts count from the
    // start of the text: length at 0, characters at 1. The dump is compared as a string, which
    // works because the JSON library keeps object keys sorted; _pos carries the display order
    // instead.
    EXPECT_EQ(ptpTextToDisplayJson(text, true, 6, 19).dump(),
              R"j({"_len":4,"_offset":19,"_pos":6,"length":{"_len":1,"_offset":0,"_pos":0,"value":3},)j"
              R"j("text":{"_len":3,"_offset":1,"_pos":1,"value":"abc"},"value":"abc"})j");
    // Without layout the parts shrink from objects to bare values, and the position and offset
    // passed in leave no trace. The text appears both as "text" and as "value", so a reader can
    // take "value" in either form.
    EXPECT_EQ(ptpTextToDisplayJson(text, false, 6, 19).dump(), R"j({"length":3,"text":"abc","value":"abc"})j");

    // Protocol, address length and address take 2 + 2 + 4 = 8 bytes, which is the _len of the
    // node. The node's own value is the short address, while the addressField part adds the raw
    // bytes in brackets. Its offsets 0, 2 and 4 are relative to the port address, which is itself
    // at offset 2.
    EXPECT_EQ(portAddressToDisplayJson(hexBytes("0001 0004 0a000001"), true, true, 1, 2).dump(),
              R"j({"_len":8,"_offset":2,"_pos":1,)j"
              R"j("addressField":{"_len":4,"_offset":4,"_pos":2,"value":"10.0.0.1 (0x0a000001)"},)j"
              R"j("addressLength":{"_len":2,"_offset":2,"_pos":1,"value":4},)j"
              R"j("networkProtocol":{"_len":2,"_offset":0,"_pos":0,"value":"IPv4 (0x0001)"},"value":"10.0.0.1"})j");
    // One port address in hex, with protocol, length and address bytes, and the text its node must
    // show.
    struct Address {
        const char* bytes;
        const char* value;
    };
    // An address is written out only if its length fits its protocol: 4 bytes for 0x0001, 16 for
    // 0x0002 and 6 for 0x0003. Each of the three also comes one byte short and must then read
    // "Unknown", not a padded or partial address. Protocol 0x0004 is unknown even with a 4-byte
    // address that would pass for IPv4, and the last entry has no address bytes at all.
    const Address addresses[] = {
        {"0002 0010 fd510000000000000000000000000001", "fd51::1"},
        {"0002 000f fd5100000000000000000000000000", "Unknown"},
        {"0003 0006 025100000001", "02:51:00:00:00:01"},
        {"0003 0005 0251000000", "Unknown"},
        {"0001 0003 0a0000", "Unknown"},
        {"0004 0004 0a000001", "Unknown"},
        {"0001 0000", "Unknown"},
    };
    for (const Address& a : addresses) {
        // The short addresses need a buffer without slack as well: formatting 16 bytes of the
        // 15-byte entry would run past its end.
        const ExactBuffer buffer(hexBytes(a.bytes));
        // Only the summary value is compared here; the layout of the parts is the same job as in
        // the dump above. The hex text is added to a failure to tell the entries apart.
        EXPECT_EQ(portAddressToDisplayJson(buffer.span(), true, true, 0, 0)["value"], a.value) << a.bytes;
    }

    // 0x9807 is 1001 1000 0000 0111 in binary. The five kinds of clock are the top five bits, read
    // downwards: ordinary 1, boundary 0, peer-to-peer transparent 0, end-to-end transparent 1,
    // management node 1. Next come zero bits for reserved1, and the low bits give 7 for reserved2.
    // Mixed ones and zeros make two swapped flags likely to show.
    const std::uint8_t clockType[2] = {0x98, 0x07};
    // The parts are bits of the same two bytes, so they share offset 0 and length 2, and only _pos
    // from 0 to 6 tells their order. The dump lists them alphabetically, which is why
    // boundaryClock comes before ordinaryClock.
    EXPECT_EQ(clockTypeToDisplayJson(clockType, true, 3, 6).dump(),
              R"j({"_len":2,"_offset":6,"_pos":3,)j"
              R"j("boundaryClock":{"_len":2,"_offset":0,"_pos":1,"value":false},)j"
              R"j("e2eTransparentClock":{"_len":2,"_offset":0,"_pos":3,"_title":"E2E Transparent Clock","value":true},)j"
              R"j("managementNode":{"_len":2,"_offset":0,"_pos":4,"value":true},)j"
              R"j("ordinaryClock":{"_len":2,"_offset":0,"_pos":0,"value":true},)j"
              R"j("p2pTransparentClock":{"_len":2,"_offset":0,"_pos":2,"_title":"P2P Transparent Clock","value":false},)j"
              R"j("reserved1":{"_len":2,"_offset":0,"_pos":5,"value":0},)j"
              R"j("reserved2":{"_len":2,"_offset":0,"_pos":6,"value":7},"value":"0x9807"})j");

    // This one takes the byte itself instead of a pointer. 0x0d is 1101 in binary: bits 0 and 2
    // set rp and dp, the clear bit 1 gives sp false, and what lies from bit 3 upwards is moved
    // down to reserved = 1. The authentication case with 0x05 has the same two low bits set and
    // gets the title with the disclosed key.
    EXPECT_EQ(securityParameterIndicatorToDisplayJson(0x0D, true, 3, 5).dump(),
              R"j({"_len":1,"_offset":5,"_pos":3,"dp":{"_len":1,"_offset":0,"_pos":2,"_title":"DP","value":true},)j"
              R"j("reserved":{"_len":1,"_offset":0,"_pos":3,"value":1},)j"
              R"j("rp":{"_len":1,"_offset":0,"_pos":0,"_title":"RP","value":true},)j"
              R"j("sp":{"_len":1,"_offset":0,"_pos":1,"_title":"SP","value":false},"value":"0x0d"})j");

    // Sixteen bytes: 1 + 1 + 1 + 2 + 1 + 8 + 2. They are the same values as at the end of the
    // maker's sync response case, where the composite shows as a single line.
    const std::vector<std::uint8_t> bmca = hexBytes("80 06 21 4e5d 80 025100fffe000001 0001");
    // The function gets a bare pointer and no size, so the caller has to make sure that 16 bytes
    // are there. In a TLV that is the job of the length check: the sync response with V=41 is one
    // byte short and stays raw.
    const json node = bmcaComparisonDataSetToDisplayJson(bmca.data(), true, true, 9, 36);
    // Offsets start again at 0 inside the composite, although the node itself is at offset 36. The
    // last field, stepsRemoved, lies at 14 with 2 bytes and so ends at byte 16.
    EXPECT_EQ(fieldLines(node), "title BMCA Comparison DS\n"
                                "gmPriority1 0/0/1 [GM Priority 1] 128\n"
                                "gmclockClass 1/1/1 [GM Clock Class] 6\n"
                                "gmClockAccuracy 2/2/1 [GM Clock Accuracy] within 100 ns (0x21)\n"
                                "gmClockVariance 3/3/2 [GM Clock Variance] 20061\n"
                                "gmPriority2 4/5/1 [GM Priority 2] 128\n"
                                "gmClockID 5/6/8 [GM Clock ID] 025100fffe000001\n"
                                "stepsRemoved 6/14/2 1\n");
    // The field lines above don't include the node's own value, so the one-line summary is checked
    // on its own. It has the seven fields in the same order, but the accuracy as the bare code
    // 0x21 instead of the text "within 100 ns".
    EXPECT_EQ(node["value"], "P1: 128, CC: 6, CA: 0x21, CV: 20061, P2: 128, ID: 025100fffe000001, SR: 1");
}

// Two text tables driven by the same byte values: the reference clock names by a direct call, the
// clock status texts through a complete clock offset TLV. Both texts end with the number in
// brackets, so values that share a name such as "Reserved" can still be told apart.
TEST(DissectionTlv, StatusTexts)
{
    // Hides the Case of the enclosing namespace inside this test. One byte value goes with the
    // text it gives as a clock and the one it gives as a status.
    struct Case {
        std::uint8_t value;
        const char* clock;
        const char* status;
    };
    // The values sit on both sides of the borders. Clocks are named for 0 and 1, reserved at 2 and
    // 63, and user-defined from 64 up to 255. Statuses are named for 0 to 3, reserved at 15,
    // user-defined at 16 and 252, and named again for 253 to 255. The two ranges differ, so 16 is
    // a reserved clock but a user-defined status.
    const Case cases[] = {
        {0, "PTP Clock (0)", "Locked (0)"},
        {1, "Operating System Clock (1)", "Synchronizing (1)"},
        {2, "Reserved (2)", "Holdover (2)"},
        {3, "Reserved (3)", "Freerun (3)"},
        {15, "Reserved (15)", "Reserved (15)"},
        {16, "Reserved (16)", "User-defined (16)"},
        {63, "Reserved (63)", "User-defined (63)"},
        {64, "User-defined (64)", "User-defined (64)"},
        {100, "User-defined (100)", "User-defined (100)"},
        {252, "User-defined (252)", "User-defined (252)"},
        {253, "User-defined (253)", "Faulty (253)"},
        {254, "User-defined (254)", "Disabled (254)"},
        {255, "User-defined (255)", "Unknown (255)"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(referenceClockText(c.value), c.clock);
        // A zeroed but complete body, with an empty text after the 15 fixed bytes. It has to be
        // long enough to decode: if it were raw, the node would hold a "value" and no clockStatus
        // to look at.
        std::vector<std::uint8_t> tlv = tlvBytes(0x2203, "00 00 00 00 0000000000000000 000000 00 00");
        // Index 5 is the status byte: 4 header bytes, then the clock at 4 and its status at 5, as
        // "clockStatus 3/5/1" says in the cases above. The clock and reference clock bytes stay 0,
        // so reading the wrong one would give "Locked (0)" for every value. The exact buffer is
        // made after this change.
        tlv[5] = c.value;
        const ExactBuffer buffer(tlv);
        // Shows that the status decoder uses its own table rather than that of the clocks: for 253
        // the status is "Faulty (253)", while the same byte names a user-defined clock.
        EXPECT_EQ(dissectTlv(buffer.span(), true, true, 0, 0)["clockStatus"]["value"], c.status);
    }
}

// The plain form has the same fields without layout keys; host order reads the numbers as
// the host stores them.
TEST(DissectionTlv, PlainFormAndHostOrder)
{
    // The complete grant from the type cases, in network byte order. It holds 16-bit, 32-bit and
    // single-byte fields, so it shows which of them the byte order touches.
    const ExactBuffer grant(tlvBytes(0x0005, "90 fd 0000012c 00 01"));
    // With layout switched off there is no _pos, _offset, _len or title, and each field is a bare
    // value. The 3 and 40 passed in must not appear anywhere. Numbers and booleans keep their JSON
    // types: the duration is 300, not "300".
    EXPECT_EQ(dissectTlv(grant.span(), true, false, 3, 40).dump(),
              R"j({"duration":300,"length":8,"logMessagePeriod":-3,"messageType":"Delay Response (0x9)",)j"
              R"j("renewalInvited":true,"type":"Unicast Transmission Grant TLV (0x0005)"})j");
    // The same grant as a little-endian host holds it in memory, so this expectation belongs to
    // such hosts. Type 5 is 05 00, length 8 is 08 00 and duration 300 (0x0000012c) is 2c 01 00 00.
    // The single bytes 90, fd, 00 and 01 stay where they were.
    const std::vector<std::uint8_t> host = {0x05, 0x00, 0x08, 0x00, 0x90, 0xfd, 0x2c, 0x01, 0x00, 0x00, 0x00, 0x01};
    const ExactBuffer hostGrant(host);
    // Compares the two JSON trees with each other, so this line needs no golden text; the
    // network-order side is already pinned by the dump above. A 16-bit or 32-bit field read
    // without regard to the flag would differ: the duration would come out as 0x2c010000 instead
    // of 300.
    EXPECT_EQ(dissectTlv(hostGrant.span(), false, false, 3, 40), dissectTlv(grant.span(), true, false, 3, 40));
}

// A TLV longer than the bytes handed over shows the bytes there are, and nothing past them.
TEST(DissectionTlv, ViewShorterThanLength)
{
    // The third argument sets the length field apart from the real body: the TLV claims 22 bytes
    // and brings 4. 22 is just what a default data set needs, so a decoder that went by the length
    // field alone would accept it and read far beyond the 8 bytes of the buffer.
    const std::vector<std::uint8_t> tlv = tlvBytes(0x0001, "2000 0300", 22);
    const ExactBuffer buffer(tlv);
    // The length is shown as claimed, 22, but the value covers the 4 bytes present. Even the
    // management ID isn't decoded, though its two bytes are there: a cut TLV is raw as a whole,
    // unlike one that is merely short by its own length field.
    EXPECT_EQ(fieldLines(dissectTlv(buffer.span(), true, true, 0, 0)), "title Management TLV\n"
                                                                      "type 0/0/2 Management TLV (0x0001)\n"
                                                                      "length 1/2/2 22\n"
                                                                      "value 2/4/4 0x20000300\n");
    // Three bytes are fewer than the 4 of type and length, so there is no length field to read.
    // Reading it as 16 bits would already touch a byte past the end.
    const ExactBuffer stub(hexBytes("0001 00"));
    // Such a stub has neither a title nor type and length fields, only its place and its bytes in
    // hex. Its _len is the 3 bytes handed over, and the type is not shown although its two bytes
    // are present.
    EXPECT_EQ(dissectTlv(stub.span(), true, true, 1, 2).dump(), R"j({"_len":3,"_offset":2,"_pos":1,"value":"0x000100"})j");
}


// TLVs as real peers send them (linuxptp 3.1.1): the gPTP follow-up information and path
// trace TLVs, unicast negotiation, and management answers of every shape pmc provoked.
class DissectionTlvRecorded : public ::testing::Test {
protected:
    // GoogleTest makes a new fixture object for each test and calls this before the test body, so
    // the service and its store exist before the first Packet is built.
    void SetUp() override
    {
        service = new Quorvane(0, 0);
        // The store is attached to the service after the service is built, so the service must
        // come first. The shifts give 67108864 and 1048576. The fixture allocates the store and
        // therefore frees it itself.
        service->memoryStore = new MemoryStore(64u << 20, 1u << 20);
    }
    // Takes things down in the opposite order to SetUp. GoogleTest also calls it after a failed
    // assertion in the test body, so nothing is left over for the next test.
    void TearDown() override
    {
        // The store goes while the service still exists, because the only pointer to it is the
        // service's member; deleting the service first would leave no valid way to reach it.
        delete service->memoryStore;
        // Cleared before the service is destroyed, so that nothing running in its destructor finds
        // a pointer to freed memory.
        service->memoryStore = nullptr;
        delete service;
    }
    // Owned by the fixture from SetUp to TearDown. The test body never names it, and it is not
    // handed to the packets either; it only has to be alive while they are built and shown.
    Quorvane* service = nullptr;
};

// The field lines of every TLV of one frame of a fixture.
std::string recordedTlvLines(const std::string& file, int frame)
{
    // QV_SOURCE_DIR is joined to string literals by the preprocessor and the compiler, so it must
    // itself be one. The path doesn't depend on the directory the test is started from.
    const std::string path = std::string(QV_SOURCE_DIR) + "/tests/fixtures/" + file;
    char error[PCAP_ERRBUF_SIZE];
    // Asks libpcap for nanosecond time stamps, whatever resolution the file was written with. The
    // packet header then carries nanoseconds in the field that is otherwise read as microseconds.
    pcap_t* in = pcap_open_offline_with_tstamp_precision(path.c_str(), PCAP_TSTAMP_PRECISION_NANO, error);
    // The error text is returned in place of the field lines. It can't equal the golden text, so
    // the comparison fails and prints the reason, for example that a fixture wasn't found. The
    // array is copied into the returned string before it goes out of scope.
    if (!in)
        return error;
    // Both pointers are set by pcap_next_ex to memory that belongs to libpcap. They hold only
    // until the next read or the close, so a frame has to be used up within its own round of the
    // loop.
    pcap_pkthdr* header;
    const u_char* bytes;
    std::string lines;
    // Frames count from 1, as in the usual capture viewers. pcap_next_ex returns 1 for a frame and
    // a negative number at the end of the file or on an error, so both of those end the loop.
    for (int i = 1; pcap_next_ex(in, &header, &bytes) == 1; ++i) {
        // Frames before the wanted one must still be read, since the file can only be walked from
        // front to back. After the match the loop runs on to the end without adding anything.
        if (i != frame)
            continue;
        const Packet packet("fixture", 0xFFFF, *header, bytes, PacketFlag::fromFile);
        // A frame without TLVs has no such key; the empty array then gives no rounds and no lines.
        // value() returns a copy, which the loop keeps alive, so it doesn't matter that the tree
        // from toJson is gone by then. The "@" and offset before each TLV separate several in one
        // frame and pin where each begins: 4 + 6 bytes after @86 comes @96.
        for (const json& tlv : packet.toJson("details").value("ptp2TLVs", json::array()))
            lines += "@" + std::to_string(tlv["_offset"].get<int>()) + " " + fieldLines(tlv);
    }
    // Reached on each path that opened the file; the early return above has no handle to close.
    // The frame bytes become invalid here, but the lines are already text of their own.
    pcap_close(in);
    // A frame number beyond the end of the trace gives an empty string, which fails against the
    // golden lines instead of passing unnoticed.
    return lines;
}

// Checks whole frames instead of single TLVs: each goes from the trace through Packet and its
// details tree, and what that tree lists under ptp2TLVs is compared with the golden lines. This
// covers what the direct calls can't, namely finding the TLVs behind the message and giving them
// the right offset in the frame.
TEST_F(DissectionTlvRecorded, LinuxptpPeers)
{
    // Hides the outer Case for this test, since a recorded case names a frame of a trace instead
    // of bringing its own bytes.
    struct Case {
        const char* file;
        // The number of the frame in the trace, counted from 1. If a trace is recorded again,
        // these numbers and the values below have to be matched to it anew.
        int frame;
        const char* lines;
    };
    // The offsets follow from the headers in front. A follow-up straight over Ethernet takes 14 +
    // 44 = 58 bytes, an announce 14 + 64 = 78. Over UDP and IPv4 there are 14 + 20 + 8 = 42 bytes
    // before the message, so signaling TLVs start at 42 + 44 = 86 and management TLVs at 42 + 48 =
    // 90. Frame 37 has two requests behind each other, so it also shows that the walk goes on
    // after the first TLV. Management error status and unsupported data sets stay raw, as in the
    // direct cases.
    const Case cases[] = {
        {"ptp-gptp.pcap", 57,
         "@58 title OrgExt TLV\n"
         "type 0/0/2 Organization Extension TLV (0x0003)\n"
         "length 1/2/2 28\n"
         "organizationID 2/4/3 [Organization ID] IEEE 802.1AS (0x0080c2)\n"
         "organizationSubType 3/7/3 IEEE 802.1AS Follow Up Information (0x000001)\n"
         "cumulativeScaledRateOffset 4/10/4 0\n"
         "grandmasterTimeBaseIndicator 5/14/2 0\n"
         "lastGrandmasterPhaseChange 6/16/12 0x000000000000000000000000\n"
         "scaledLastGrandmasterFrequencyChange 7/28/4 0\n"},
        {"ptp-gptp.pcap", 64,
         "@78 title PathTrace TLV\n"
         "type 0/0/2 Path Trace TLV (0x0008)\n"
         "length 1/2/2 8\n"
         "pathSequence [0] 2/4/8 [Path Sequence [0]] 025100fffe000001\n"},
        {"ptp-unicast.pcap", 1,
         "@86 title TransmReq TLV\n"
         "type 0/0/2 Unicast Transmission Request TLV (0x0004)\n"
         "length 1/2/2 6\n"
         "messageType 2/4/1 Announce Message (0xb)\n"
         "logMessagePeriod 3/5/1 -1\n"
         "duration 4/6/4 60\n"},
        {"ptp-unicast.pcap", 2,
         "@86 title TransmGrant TLV\n"
         "type 0/0/2 Unicast Transmission Grant TLV (0x0005)\n"
         "length 1/2/2 8\n"
         "messageType 2/4/1 Announce Message (0xb)\n"
         "logMessagePeriod 3/5/1 -1\n"
         "duration 4/6/4 60\n"
         "renewalInvited 5/11/1 true\n"},
        {"ptp-unicast.pcap", 37,
         "@86 title TransmReq TLV\n"
         "type 0/0/2 Unicast Transmission Request TLV (0x0004)\n"
         "length 1/2/2 6\n"
         "messageType 2/4/1 Sync Message (0x0)\n"
         "logMessagePeriod 3/5/1 -2\n"
         "duration 4/6/4 60\n"
         "@96 title TransmReq TLV\n"
         "type 0/0/2 Unicast Transmission Request TLV (0x0004)\n"
         "length 1/2/2 6\n"
         "messageType 2/4/1 Delay Response (0x9)\n"
         "logMessagePeriod 3/5/1 -2\n"
         "duration 4/6/4 60\n"},
        {"ptp-mgmt-ids.pcap", 2,
         "@90 title Management TLV\n"
         "type 0/0/2 Management TLV (0x0001)\n"
         "length 1/2/2 22\n"
         "managementID 2/4/2 [Management ID] Default Data Set (0x2000)\n"
         "twoStep 3/6/1 true\n"
         "slaveOnly 4/6/1 false\n"
         "reserved1 5/6/1 0\n"
         "reserved2 6/7/1 0\n"
         "numberPorts 7/8/2 1\n"
         "priority1 8/10/1 100\n"
         "clockClass 9/11/1 248\n"
         "clockAccuracy 10/12/1 Unknown (0xfe)\n"
         "clockVariance 11/13/2 65535\n"
         "priority2 12/15/1 128\n"
         "clockID 13/16/8 [Clock ID] 025100fffe000001\n"
         "domain 14/24/1 0\n"
         "reserved3 15/25/1 0\n"},
        {"ptp-mgmt-ids.pcap", 5,
         "@90 title Management TLV\n"
         "type 0/0/2 Management TLV (0x0001)\n"
         "length 1/2/2 2\n"
         "managementID 2/4/2 [Management ID] Null Management (0x0000)\n"},
        {"ptp-mgmt-ids.pcap", 8,
         "@90 title Management TLV\n"
         "type 0/0/2 Management TLV (0x0001)\n"
         "length 1/2/2 4\n"
         "managementID 2/4/2 [Management ID] User Description (0x0002)\n"
         "userDescription 3/6/1 \n"
         "pad 4/7/1 0\n"},
        {"ptp-mgmt-ids.pcap", 9,
         "@90 title Management TLV\n"
         "type 0/0/2 Management TLV (0x0001)\n"
         "length 1/2/2 4\n"
         "managementID 2/4/2 [Management ID] Priority 1 (0x2005)\n"
         "dataField 3/6/2 0x6400\n"},
        {"ptp-mgmt-ids.pcap", 10,
         "@90 title Management TLV\n"
         "type 0/0/2 Management TLV (0x0001)\n"
         "length 1/2/2 2\n"
         "managementID 2/4/2 [Management ID] Null Management (0x0000)\n"},
        {"ptp-mgmt-ids.pcap", 11,
         "@90 title Management TLV\n"
         "type 0/0/2 Management TLV (0x0001)\n"
         "length 1/2/2 10\n"
         "managementID 2/4/2 [Management ID] Reserved (Implementation-specific) (0xc001)\n"
         "dataField 3/6/8 0xf8feffff002500a0\n"},
        {"ptp-mgmt-ids.pcap", 12,
         "@90 title ErrorStatus TLV\n"
         "type 0/0/2 Management Error Status TLV (0x0002)\n"
         "length 1/2/2 8\n"
         "value 2/4/8 0x0006200500000000\n"},
    };
    for (const Case& c : cases) {
        // Names trace and frame in a failure, because the lines alone don't say which of several
        // similar management frames went wrong.
        SCOPED_TRACE(std::string(c.file) + " frame " + std::to_string(c.frame));
        // The file is opened and read again for each case. That keeps the cases independent of
        // each other and of their order in the table, at the cost of some repeated reading of
        // small traces.
        EXPECT_EQ(recordedTlvLines(c.file, c.frame), c.lines);
    }
}

} // namespace
