// tshark as the second opinion on the TLV nodes: every TLV field of our tree that the table
// below maps to a tshark field must be shown by tshark at the same absolute position in the
// frame, with the same length and the same number or bytes. Recorded traces (gPTP, unicast
// negotiation, management) and generated ones (TLVs in the messages tshark decodes them in).
// tshark 4.0 does not decode layer-1 sync, authentication, CSN or the maker's bodies: the
// golden tables of DissectionTlvTest cover those.
#include <gtest/gtest.h>
#include <pcap/pcap.h>

#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "PacketFrames.h"
#include "capture/Packet.h"
#include "core/Quorvane.h"
#include "foundation/MemoryStore.h"
#include "support/TsharkJson.h"

using nlohmann::json;

namespace tlv_tshark {
namespace {

// Chooses how compareValue judges one pair of fields. Even with none, the test still needs tshark
// to show a field at the expected position, and it still checks the length unless the row turns
// that off. Only the value goes unchecked.
enum class Value {
    none,     // not compared: a text where tshark shows a name, or units that differ
    number,   // our number or boolean against tshark's number
    paren,    // the number in our text's last parentheses ("Announce Message (0xb)", "Locked (4)")
    text,     // equal texts
    hex,      // our hex digits (alone, or the last "(0x...)" of our text) against tshark's bytes
    picos,    // our whole picoseconds against tshark's 64-bit value shifted right by 16
};

// One mapping from our key path to tshark's names. The table fills the members by position, so
// their order here is part of the table's format. A row must meet a field in at least one fixture,
// or the test fails at its end. A new row therefore needs a trace that carries its field.
struct Row {
    // Compared with the whole path unless it ends in "*". The bracket in "pathSequence [*" is
    // plain text, so that row takes every key that begins with "pathSequence [".
    const char* path;    // key path below a TLV node; a trailing "*" matches any rest
    // The same field has different tshark names in different messages. The names are tried from
    // left to right, and the first one with an entry at the wanted position is used.
    const char* tshark;  // candidate tshark fields, separated by "|"
    Value value;
    const char* reason = nullptr;  // why a check is left out
    // Needed where a key's mapping holds in just one TLV type: the "pad" row applies in TLVs of
    // type 0x0001 and is passed over elsewhere. The type is read from the frame bytes, not from
    // our tree.
    std::uint16_t tlvType = 0;     // only in TLVs of this type (0: any)
    // The wrFlags rows use -1 because our field is the low byte of a two-byte word that tshark
    // places at its first byte. If ours is at 51, tshark's is looked up at 50.
    int shift = 0;                 // tshark's position is ours plus this
    // False for the wrFlags rows, where one side covers a byte and the other the whole word, so
    // the lengths cannot agree.
    bool length = true;            // lengths compared
};

// clang-format off
const Row rows[] = {
    {"type", "ptp.v2.an.tlvType|ptp.v2.sig.tlv.tlvType|ptp.v2.mm.tlvType|ptp.as.fu.tlvType|ptp.as.sig.tlvType", Value::paren},
    {"length", "ptp.v2.an.lengthField|ptp.v2.sig.tlv.lengthField|ptp.v2.mm.lengthField|ptp.as.fu.lengthField|ptp.as.sig.lengthField", Value::number},
    // unicast negotiation
    {"messageType", "ptp.v2.sig.tlv.messageType", Value::paren},
    {"logMessagePeriod", "ptp.v2.sig.tlv.logInterMessagePeriod", Value::number},
    {"duration", "ptp.v2.sig.tlv.durationField", Value::number},
    {"renewalInvited", "ptp.v2.sig.tlv.renewalInvited", Value::number},
    // path trace
    {"pathSequence [*", "ptp.v2.an.pathsequence", Value::hex},
    // alternate time offset indicator
    {"keyField", "ptp.v2.an.atoi.keyField", Value::number},
    {"currentOffset", "ptp.v2.an.atoi.currentOffset", Value::number},
    {"jumpSeconds", "ptp.v2.an.atoi.jumpSeconds|ptp.v2.oe.smpte.jumpseconds", Value::number},
    {"timeOfNextJump", "ptp.v2.an.atoi.timeOfNextJump|ptp.v2.oe.smpte.timeofnextjump", Value::hex},
    {"displayName/length", "ptp.v2.an.atoi.displayName.length", Value::number},
    {"displayName/text", "ptp.v2.an.atoi.displayName", Value::text},
    // organization extensions
    {"organizationID", "ptp.v2.an.oe.organizationId|ptp.as.fu.organizationId|ptp.as.sig.tlv.organizationId", Value::hex},
    {"organizationSubType", "ptp.v2.an.oe.organizationSubType|ptp.v2.sig.oe.organizationSubType|ptp.v2.oe.smpte.SubType|ptp.as.fu.organizationSubType|ptp.as.sig.tlv.organizationSubType", Value::hex},
    {"cumulativeScaledRateOffset", "ptp.as.fu.cumulativeScaledRateOffset", Value::number},
    {"grandmasterTimeBaseIndicator", "ptp.as.fu.gmTimeBaseIndicator", Value::number},
    {"lastGrandmasterPhaseChange", "ptp.as.fu.lastGmPhaseChange", Value::hex},
    {"scaledLastGrandmasterFrequencyChange", "ptp.as.fu.scaledLastGmFreqChange", Value::number},
    {"linkDelayInterval", "ptp.as.sig.tlv.linkdelayinterval", Value::paren},
    {"timeSyncInterval", "ptp.as.sig.tlv.timesyncinterval", Value::paren},
    {"announceInterval", "ptp.as.sig.tlv.announceinterval", Value::paren},
    {"flags", "ptp.as.sig.tlv.flags", Value::hex},
    {"computeNeighborRateRatio", "ptp.as.sig.tlv.flags.rateratio", Value::none, "bit 0 of the flags; tshark 4.0 reads bit 1"},
    {"computeNeighborPropagationDelay", "ptp.as.sig.tlv.flags.meanlinkdelay", Value::none, "bit 1 of the flags; tshark 4.0 reads bit 2"},
    {"grandmasterID", "ptp.v2.an.oe.grandmasterID", Value::hex},
    {"grandmasterTimeInaccuracy", "ptp.v2.an.oe.grandmasterTimeInaccuracy", Value::number},
    {"networkTimeInaccuracy", "ptp.v2.an.oe.networkTimeInaccuracy", Value::number},
    {"totalTimeInaccuracy", "ptp.v2.an.oe.totalTimeInaccuracy", Value::number},
    {"messageID", "ptp.v2.an.oe.cern.wr.wrMessageID|ptp.v2.sig.oe.cern.wr.wrMessageID", Value::paren},
    {"wrConfig", "ptp.v2.an.oe.cern.wr.wrFlags.wrConfig", Value::paren, "the low byte of wrFlags; tshark masks the whole word", 0, -1, false},
    {"calibrated", "ptp.v2.an.oe.cern.wr.wrFlags.calibrated", Value::number, "the low byte of wrFlags; tshark masks the whole word", 0, -1, false},
    {"wrModeOn", "ptp.v2.an.oe.cern.wr.wrFlags.wrModeOn", Value::number, "the low byte of wrFlags; tshark masks the whole word", 0, -1, false},
    {"sendPattern", "ptp.v2.sig.oe.cern.wr.calSendPattern", Value::number},
    {"retry", "ptp.v2.sig.oe.cern.wr.calRety", Value::number},
    {"period", "ptp.v2.sig.oe.cern.wr.calPeriod", Value::number},
    {"deltaTX", "ptp.v2.sig.oe.cern.wr.deltaTx", Value::picos},
    {"deltaRX", "ptp.v2.sig.oe.cern.wr.deltaRx", Value::picos},
    {"defaultSystemFrameRateNominator", "ptp.v2.oe.smpte.defaultsystemframerate.numerator", Value::number},
    {"defaultSystemFrameRateDenominator", "ptp.v2.oe.smpte.defaultsystemframerate.denominator", Value::number},
    {"defaultSystemFrameRate", "ptp.v2.oe.smpte.defaultsystemframerate", Value::none, "frames per second, rounded up; tshark gives the fraction"},
    {"masterLockingStatus", "ptp.v2.oe.smpte.masterlockingstatus", Value::paren},
    {"timeAddrFlags", "ptp.v2.oe.smpte.timeaddressflags", Value::hex},
    {"dropFrame", "ptp.v2.oe.smpte.timeaddressflags.drop", Value::none, "a text"},
    {"colorFrameIndication", "ptp.v2.oe.smpte.timeaddressflags.color", Value::none, "a text"},
    {"currentLocalOffset", "ptp.v2.oe.smpte.currentlocaloffset", Value::number},
    {"timeOfNextJam", "ptp.v2.oe.smpte.timeofnextjam", Value::hex},
    {"timeOfPreviousJam", "ptp.v2.oe.smpte.timeofpreviousjam", Value::hex},
    {"previousJamLocalOffset", "ptp.v2.oe.smpte.previousjamlocaloffset", Value::number},
    {"daylightSaving", "ptp.v2.oe.smpte.daylightsaving", Value::hex},
    {"currentDaylightSaving", "ptp.v2.oe.smpte.daylightsaving.current", Value::none, "a text"},
    {"daylightSavingAtNextDiscontinuity", "ptp.v2.oe.smpte.daylightsaving.next", Value::none, "a text"},
    {"daylightSavingAtPreviousDailyJamEvent", "ptp.v2.oe.smpte.daylightsaving.previous", Value::none, "a text"},
    {"leapSecondJump", "ptp.v2.oe.smpte.leapsecondjump", Value::hex},
    // management TLVs
    {"managementID", "ptp.v2.mm.managementId", Value::paren},
    {"dataField", "ptp.v2.mm.data", Value::hex},
    {"twoStep", "ptp.v2.mm.twoStep", Value::number},
    {"slaveOnly", "ptp.v2.mm.SlavOnly", Value::number},
    {"numberPorts", "ptp.v2.mm.numberPorts", Value::number},
    {"priority1", "ptp.v2.mm.priority1", Value::number},
    {"clockClass", "ptp.v2.mm.clockclass", Value::number},
    {"clockAccuracy", "ptp.v2.mm.clockaccuracy", Value::paren},
    {"clockVariance", "ptp.v2.mm.clockvariance", Value::number},
    {"priority2", "ptp.v2.mm.priority2", Value::number},
    {"clockID", "ptp.v2.mm.clockidentity", Value::hex},
    {"domain", "ptp.v2.mm.domainNumber", Value::number},
    {"stepsRemoved", "ptp.v2.mm.stepsRemoved", Value::number},
    {"offsetFromMaster/nanoseconds", "ptp.v2.mm.offset.ns", Value::none, "whole nanoseconds truncated; tshark floors"},
    {"meanPathDelay/nanoseconds", "ptp.v2.mm.pathDelay.ns", Value::none, "whole nanoseconds truncated; tshark floors"},
    {"parentPortIdentity/clockID", "ptp.v2.mm.parentclockidentity", Value::hex},
    {"parentPortIdentity/portID", "ptp.v2.mm.parentsourceportid", Value::number},
    {"parentStats", "ptp.v2.mm.parentstats", Value::number},
    {"observedOffsetScaledLogVariance", "ptp.v2.mm.observedParentOffsetScaledLogVariance", Value::number},
    {"observedClockPhaseChangeRate", "ptp.v2.mm.observedParentClockPhaseChangeRate", Value::number},
    {"grandmasterPriority1", "ptp.v2.mm.grandmasterPriority1", Value::number},
    {"grandmasterClockClass", "ptp.v2.mm.grandmasterclockclass", Value::number},
    {"grandmasterClockAccuracy", "ptp.v2.mm.grandmasterclockaccuracy", Value::paren},
    {"grandmasterClockVariance", "ptp.v2.mm.grandmasterclockvariance", Value::number},
    {"grandmasterPriority2", "ptp.v2.mm.grandmasterPriority2", Value::number},
    {"grandmasterClockID", "ptp.v2.mm.grandmasterclockidentity", Value::hex},
    {"currentUTCOffset", "ptp.v2.mm.currentutcoffset", Value::number},
    {"leap61", "ptp.v2.mm.li61", Value::number},
    {"leap59", "ptp.v2.mm.li59", Value::number},
    {"currentUTCOffsetValid", "ptp.v2.mm.CurrentUTCOffsetValid", Value::number},
    {"ptpTimescale", "ptp.v2.mm.ptptimescale", Value::number},
    {"timeTraceable", "ptp.v2.mm.timeTraceable", Value::number},
    {"frequencyTraceable", "ptp.v2.mm.frequencyTraceable", Value::number},
    {"timeSource", "ptp.v2.mm.timesource", Value::paren},
    {"portIdentity/clockID", "ptp.v2.mm.clockidentity", Value::hex},
    {"portIdentity/portID", "ptp.v2.mm.PortNumber", Value::number},
    {"portState", "ptp.v2.mm.portState", Value::paren},
    {"logMinDelayReqInterval", "ptp.v2.mm.logMinDelayReqInterval", Value::paren},
    {"peerMeanPathDelay/nanoseconds", "ptp.v2.mm.peerMeanPathDelay.ns", Value::none, "whole nanoseconds truncated; tshark floors"},
    {"logAnnounceInterval", "ptp.v2.mm.logAnnounceInterval", Value::paren},
    {"announceReceiptTimeout", "ptp.v2.mm.announceReceiptTimeout", Value::number},
    {"syncInterval", "ptp.v2.mm.logSyncInterval", Value::paren},
    {"delayMechanism", "ptp.v2.mm.delayMechanism", Value::paren},
    {"logMinPeerDelayReqInterval", "ptp.v2.mm.logMinPdelayReqInterval", Value::paren},
    {"version", "ptp.v2.mm.versionNumber", Value::number},
    {"clockType", "ptp.v2.mm.clockType", Value::hex},
    {"clockType/ordinaryClock", "ptp.v2.mm.clockType.OC", Value::number},
    {"clockType/boundaryClock", "ptp.v2.mm.clockType.BC", Value::number},
    {"clockType/p2pTransparentClock", "ptp.v2.mm.clockType.p2p_TC", Value::number},
    {"clockType/e2eTransparentClock", "ptp.v2.mm.clockType.e2e_TC", Value::number},
    {"clockType/managementNode", "ptp.v2.mm.clockType.MM", Value::number},
    {"physicalLayerProtocol/length", "ptp.v2.mm.physicalLayerProtocol.length", Value::number},
    {"physicalLayerProtocol/text", "ptp.v2.mm.physicalLayerProtocol", Value::text},
    {"physicalAddressLength", "ptp.v2.mm.physicalAddressLength", Value::number},
    {"physicalAddress", "ptp.v2.mm.physicalAddress", Value::hex},
    {"protocolAddress/networkProtocol", "ptp.v2.mm.networkProtocol", Value::paren},
    {"protocolAddress/addressLength", "ptp.v2.mm.protocolAddress.length", Value::number},
    {"protocolAddress/addressField", "ptp.v2.mm.protocolAddress", Value::hex},
    {"manufacturerIdentity", "ptp.v2.mm.manufacturerIdentity", Value::hex},
    {"productDescription/length", "ptp.v2.mm.productDescription.length", Value::number},
    {"productDescription/text", "ptp.v2.mm.productDescription", Value::text},
    {"revisionData/length", "ptp.v2.mm.revisionData.length", Value::number},
    {"revisionData/text", "ptp.v2.mm.revisionData", Value::text},
    {"userDescription/length", "ptp.v2.mm.userDescription.length", Value::number},
    {"userDescription/text", "ptp.v2.mm.userDescription", Value::text},
    {"profileIdentity", "ptp.v2.mm.profileIdentity", Value::hex},
    {"pad", "ptp.v2.mm.pad", Value::number, nullptr, 0x0001},
};

// TLVs tshark does not decode where we do, by file, frame and the TLV's frame offset.
struct Unshown {
    const char* file;
    // Counted from 1, as in the failure traces: 23 is the packet the loop reads with i equal to
    // 22.
    std::size_t frame;
    // Start of the TLV counted from the first byte of the frame, the same base as the "_offset" of
    // a TLV node.
    std::int64_t offset;
    const char* reason;
};
const Unshown unshown[] = {
    {"ptp-tlv.pcap", 23, 90, "tshark 4.0 shows only the first TLV of a gPTP Follow_Up; ours is the CSN TLV behind it"},
};

// All three keys must match, so an entry excuses one TLV in one frame and leaves its neighbours
// under test. If a fixture is recorded again or gains frames, the frame number and the offset here
// have to follow.
bool isUnshown(const std::string& file, std::size_t frame, std::int64_t offset)
{
    for (const Unshown& u : unshown)
        if (file == u.file && frame == u.frame && offset == u.offset)
            return true;
    return false;
}
// clang-format on

const char* const fixtures[] = {"ptp-gptp.pcap", "ptp-unicast.pcap", "ptp-mgmt-ids.pcap", "ptp-mgmt.pcap",
                                "ptp-tlv.pcap", "ptp-v21.pcap"};

// One field below a TLV node: key path, value, absolute position, length.
struct Ours {
    // Keys from below the TLV node down to this field, joined with "/", such as
    // "portIdentity/clockID". The TLV node itself adds no part.
    std::string path;
    // Null when the node carries no value of its own.
    json value;
    std::int64_t position;
    // -1 when the node gives no length, which keeps it apart from a real length of 0, the mark of
    // an empty text.
    std::int64_t length;
};

// Walks the tree depth first and appends each field before its children. Offsets in the tree are
// relative to the parent node, so base must be the absolute position of node. The caller passes
// the TLV's own offset and gets entries for what lies below the TLV, not for the TLV itself.
void flatten(const json& node, const std::string& path, std::int64_t base, std::vector<Ours>& out)
{
    for (const auto& [key, child] : node.items()) {
        // Leaves out the bookkeeping entries of a node, such as "_offset" and "value", which are
        // siblings of the real children. An object without "_pos" is dropped together with all
        // below it.
        if (!child.is_object() || !child.contains("_pos"))
            continue;
        // Adds up level by level: in a TLV at 90, a child with offset 4 is at 94, and its own
        // child with offset 2 is at 96. A node without an offset starts where its parent does.
        const std::int64_t at = base + child.value("_offset", 0);
        const std::string p = path.empty() ? key : path + "/" + key;
        out.push_back({p, child.value("value", json()), at, child.value("_len", -1)});
        // Passes at, not base, because the children count from this node.
        flatten(child, p, at, out);
    }
}

// Without a star the match is exact. "clockID" therefore does not catch
// "parentPortIdentity/clockID", and each can have its own row with its own tshark name.
bool matches(const char* pattern, const std::string& path)
{
    const std::string p = pattern;
    return p.ends_with("*") ? path.starts_with(p.substr(0, p.size() - 1)) : path == p;
}

// Brings booleans, decimal and hexadecimal texts to one type, so that "0xb", "11" and a JSON 11
// compare equal. Gives nullopt when the text does not begin with a number, which the callers treat
// as a mismatch. Characters behind the number are ignored.
std::optional<long double> parsed(std::string text)
{
    // tshark can print a flag as a word, while our boolean is turned into 1 or 0 before the
    // comparison.
    if (text == "True" || text == "true")
        return 1;
    if (text == "False" || text == "false")
        return 0;
    if (text.empty())
        return std::nullopt;
    char* end = nullptr;
    // The sign is taken off first so that the "0x" test below sees the prefix in a negative
    // hexadecimal text too: "-0x3" becomes "0x3", then 3, and is negated at the end.
    const bool negative = text[0] == '-';
    const std::string digits = negative ? text.substr(1) : text;
    const long double v = digits.starts_with("0x") ? static_cast<long double>(std::strtoull(digits.c_str(), &end, 16))
                                                   : std::strtold(digits.c_str(), &end);
    // Nothing was consumed, as with a name or a lone minus sign. Without this test such a text
    // would count as 0 and could agree with a real 0.
    if (end == digits.c_str())
        return std::nullopt;
    return negative ? -v : v;
}

// Empty when the values agree, else what differs.
std::string compareValue(Value how, const Ours& ours, const qv2::test::TsharkField& theirs)
{
    // A JSON string is taken as it is, since dump() would put quotes around it and no text would
    // ever match. Numbers and booleans have no quotes to lose.
    const std::string text = ours.value.is_string() ? ours.value.get<std::string>() : ours.value.dump();
    bool same = true;
    switch (how) {
    // Leaves same at true, so the pair agrees whatever the two values are.
    case Value::none:
        break;
    case Value::number: {
        const auto b = parsed(theirs.value);
        const long double a = ours.value.is_boolean() ? (ours.value.get<bool>() ? 1 : 0) : ours.value.get<long double>();
        same = ours.value.is_primitive() && !ours.value.is_string() && b && a == *b;
        break;
    }
    // Searches from the right because a name may hold parentheses of its own, and takes the
    // closing one to be the last character. In "Announce Message (0xb)" the bracket is at index 17
    // of 22 characters, so the 3 characters from index 18 are read: "0xb", which is 11. A text
    // without a bracket gives no number and counts as a difference.
    case Value::paren: {
        const std::size_t open = text.rfind('(');
        auto a = open == std::string::npos ? std::nullopt : parsed(text.substr(open + 1, text.size() - open - 2));
        // Signed bytes widened to 32 bits print as 0xfffffffd.
        if (a && *a >= 0x80000000L && *a <= 0xFFFFFFFFL)
            *a -= 0x100000000L;
        // With the correction above, our 0xfffffffd is 4294967293 - 4294967296 = -3 and meets a
        // plain "-3" from tshark.
        const auto b = parsed(theirs.value);
        same = a && b && *a == *b;
        break;
    }
    // Compared character by character: neither side is trimmed, and case counts.
    case Value::text:
        same = text == theirs.value;
        break;
    // Compares digit strings, not numbers, so leading zeros and letter case matter and our text
    // must spell out the full width of the field. "X (0x1b)" gives "1b": the bracket is at index 2
    // of 8, and 8 - 2 - 4 leaves two digits. Digits without any prefix are compared unchanged.
    case Value::hex: {
        std::string digits = text;
        const std::size_t open = digits.rfind("(0x");
        if (open != std::string::npos)
            digits = digits.substr(open + 3, digits.size() - open - 4);
        else if (digits.starts_with("0x"))
            digits = digits.substr(2);
        same = digits == theirs.hex;
        break;
    }
    case Value::picos: {
        // Works from tshark's raw bytes, not from its printed value. The low 16 bits are the
        // fraction of a picosecond and the shift drops them: 0x18000 is 1.5 ps and gives "1 ps".
        const std::uint64_t raw = std::strtoull(theirs.hex.c_str(), nullptr, 16);
        same = text == std::to_string(raw >> 16) + " ps";
        break;
    }
    }
    // The empty result is what the test expects. Otherwise the text shows our value, then tshark's
    // printed value and its raw bytes, so a failure can be judged from the log.
    return same ? "" : "value " + text + " against " + theirs.value + " (" + theirs.hex + ")";
}

using DissectionTlvTshark = qv2::test::PacketTest;

// Runs both dissectors over the same files and pairs their fields by frame index, name and
// absolute position. The direction is from ours to theirs: a tshark field without a counterpart in
// our tree is not reported, nor is a field of ours that no row maps.
TEST_F(DissectionTlvTshark, EveryMappedTlvFieldAgrees)
{
    // Keyed by the address of the row, which is stable because the table is a constant array. Two
    // rows with the same path are thus counted apart.
    std::map<const Row*, int> compared;
    int tlvs = 0, fields = 0;
    for (const char* file : fixtures) {
        const std::string path = std::string(QV_SOURCE_DIR) + "/tests/fixtures/" + file;
        const std::vector<qv2::test::TsharkFrame> frames = qv2::test::tsharkJsonFrames(path);
        // Stops the test when tshark delivers nothing for the file, since there would be no second
        // opinion to compare with.
        ASSERT_FALSE(frames.empty()) << file;
        char error[PCAP_ERRBUF_SIZE];
        // Asks libpcap for nanoseconds in the packet header whatever the file stores. This has to
        // go together with the nanosecondPrecision flag given to Packet below, or the fraction of
        // a second would be read in the wrong unit.
        pcap_t* in = pcap_open_offline_with_tstamp_precision(path.c_str(), PCAP_TSTAMP_PRECISION_NANO, error);
        ASSERT_NE(in, nullptr) << error;
        pcap_pkthdr* header;
        const u_char* bytes;
        // Returns 1 for a packet, and other values at the end of the file or on an error, so both
        // end the loop. The header and bytes belong to libpcap and hold until the next read, which
        // is why the packet is built and used within one pass.
        for (std::size_t i = 0; pcap_next_ex(in, &header, &bytes) == 1; ++i) {
            // Guards the frames[i] lookups below, which pair the two readings by index alone.
            ASSERT_LT(i, frames.size()) << file;
            // Counts from 1, the way tshark numbers frames, so a failure can be found there
            // directly.
            SCOPED_TRACE(std::string(file) + " frame " + std::to_string(i + 1));
            const qv2::Packet packet("fixture", 0xFFFF, *header, bytes,
                                     qv2::PacketFlag::fromFile | qv2::PacketFlag::nanosecondPrecision);
            const json details = packet.toJson("details");
            // A frame without TLVs gives an empty array and adds nothing to the counts.
            for (const json& tlv : details.value("ptp2TLVs", json::array())) {
                // On a TLV node the offset is already absolute, unlike on the nodes below it, so
                // it can index the frame bytes directly.
                const std::int64_t offset = tlv["_offset"].get<std::int64_t>();
                if (isUnshown(file, i + 1, offset))
                    continue;
                // Comes after the skip, so that excused TLVs do not help to reach the minimum at
                // the end.
                ++tlvs;
                // The type comes first in a TLV, high byte first: bytes 00 01 give 0x0001. Reading
                // the frame keeps the row filter independent of how our tree prints the type.
                const auto type = static_cast<std::uint16_t>(bytes[offset] << 8 | bytes[offset + 1]);
                std::vector<Ours> ours;
                flatten(tlv, "", offset, ours);
                for (const Ours& field : ours) {
                    // There is no break after a match, so each row that fits the field is checked
                    // and counted.
                    for (const Row& row : rows) {
                        if (!matches(row.path, field.path) || (row.tlvType && row.tlvType != type))
                            continue;
                        SCOPED_TRACE(field.path + " at " + std::to_string(field.position));
                        // The candidate tshark shows at our position.
                        const qv2::test::TsharkField* theirs = nullptr;
                        std::string names = row.tshark;
                        // Splits the names at the bars. For "ab|cd" the first pass takes "ab" and
                        // sets start to 3; the second finds no bar, takes "cd" up to the size of
                        // 5, and sets start to 6, which ends the loop.
                        for (std::size_t start = 0; start <= names.size() && !theirs;) {
                            const std::size_t bar = std::min(names.find('|', start), names.size());
                            // A name can occur several times in one frame, for instance once for
                            // each TLV, so it leads to a list and the position picks the right
                            // entry.
                            const auto named = frames[i].find(names.substr(start, bar - start));
                            if (named != frames[i].end())
                                for (const qv2::test::TsharkField& f : named->second)
                                    if (f.position == field.position + row.shift && !theirs)
                                        theirs = &f;
                            start = bar + 1;
                        }
                        // Stands before the test for a missing field, which would otherwise report
                        // each empty text as a failure. Such a field is not counted either, so it
                        // cannot satisfy the check that its row was met.
                        if (field.length == 0)
                            continue;  // an empty text: tshark shows no field for it
                        // Not fatal: the remaining fields are still compared, and one run lists
                        // all the places that differ.
                        if (!theirs) {
                            ADD_FAILURE() << "tshark shows none of " << row.tshark << " there";
                            continue;
                        }
                        // Counts meetings, not agreements, so a row with a wrong value fails once
                        // at the comparison and not again at the end.
                        ++compared[&row];
                        ++fields;
                        EXPECT_EQ(compareValue(row.value, field, *theirs), "") << row.tshark;
                        if (row.length) {
                            EXPECT_EQ(field.length, theirs->length) << row.tshark;
                        }
                    }
                }
            }
        }
        pcap_close(in);
    }
    // Lower limits against a test that passes because it compared next to nothing, for example
    // when the TLV array is missing from the tree. They need adjusting if fixtures are taken away.
    EXPECT_GT(tlvs, 90);
    EXPECT_GT(fields, 800);
    std::printf("%d TLVs, %d fields compared\n", tlvs, fields);
    // A row that never meets its field guards nothing.
    for (const Row& row : rows) {
        // The lookup creates a zero for a row that was never met, so such a row fails here by its
        // path. Rows with Value::none have to be met as well.
        EXPECT_GT(compared[&row], 0) << row.path;
    }
}

} // namespace
} // namespace tlv_tshark
