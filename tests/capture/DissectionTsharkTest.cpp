// tshark as the second opinion on the dissection tree: for every frame of every fixture,
// each field of our tree that the table below maps to a tshark field must agree with it in
// value, absolute position in the frame (the "_offset"s summed down the tree) and length.
// Where we differ on purpose the row says which check it leaves out, and why.
#include <gtest/gtest.h>
#include <pcap/pcap.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "PacketFrames.h"
#include "capture/Packet.h"
#include "core/Quorvane.h"
#include "foundation/MemoryStore.h"
#include "support/TsharkJson.h"

using nlohmann::json;

namespace layerOracle {

// How our value reads against tshark's.
enum class Value {
    // The row still has work to do: an occurrence must be found, and its position and length are
    // checked as the row asks. Only compareValue passes it unseen.
    none,    // not compared (a name where tshark shows a number, or units that differ)
    // Text in such a row is not rejected outright: oursNumber reads it by its last parentheses,
    // just as for paren.
    number,  // our number or boolean against tshark's number
    lead,    // the number our text starts with ("0x0800 (IPv4)")
    paren,   // the number in our text's last parentheses ("UDP (17)", "Sync Message (0x0)")
    text,    // equal texts
    // Compared digit by digit as text, not as a number, so leading zeros and the case of the
    // letters count.
    hex,     // our hex digits against tshark's bytes ("025100fffe000001", "0x41544f4d (ATOM)")
    bits16,  // our signed 16-bit number against tshark's unsigned one
};

// One line of the mapping. The rows are filled by position, so a row that gives a reason must
// spell out both check flags before it. Several rows may share a path, as
// ptp1ManagementData/clockUUID does for two management data sets; then one of them meeting its
// tshark field is enough for the path. Several paths may also share one tshark field.
struct Row {
    // Must equal the key that flatten builds, in full: the names from the top of the details tree
    // joined by "/". A path that matches no key is caught by the last loop of the test.
    const char* path;    // our key path; "*" stands for a TLV's index
    const char* tshark;  // tshark field
    Value value;
    // False does not drop the check entirely. It widens the search from the exact byte to 8 bytes
    // either way, so a far-off occurrence is still not accepted.
    bool position = true;
    bool length = true;
    // For the reader only: the test does not read it, and the flags and the Value kind alone
    // decide what is compared.
    const char* reason = nullptr;  // why a check is left out
    // An optional row never makes its field required, but when tshark does show the field at a
    // matching position it is compared like any other. The gPTP Sync row for ptp.v2.sync.reserved
    // relies on this.
    bool optional = false;         // tshark shows this field for some messages only
    // Excuses only a missing field. It is looked up in the same frame, and the value after "=" is
    // compared as text, so "ptp.v2.majorsdoid=0x01" would not match a value written "1".
    const char* unless = nullptr;  // not missed in a frame where tshark shows this field ("name")
                                   // or where its first occurrence has this value ("name=value")
};

// clang-format off
const Row rows[] = {
    {"etherHeader/destinationAddress", "eth.dst", Value::text},
    {"etherHeader/sourceAddress", "eth.src", Value::text},
    {"etherHeader/protocol", "eth.type", Value::lead},
    {"vlanHeader/vlanID", "vlan.id", Value::number},
    {"vlanHeader/dropEligible", "vlan.dei", Value::number},
    {"vlanHeader/priority", "vlan.priority", Value::none, true, true, "a name by IEEE 802.1Q rank; tshark gives the PCP"},
    {"vlanHeader/protocol", "vlan.etype", Value::lead},
    {"hsrHeader/networkID", "hsr.netid", Value::number},
    {"hsrHeader/laneID", "hsr.laneid", Value::paren},
    {"hsrHeader/lsduSize", "hsr.lsdu_size", Value::number},
    {"hsrHeader/sequenceNumber", "hsr.sequence_nr", Value::number},
    {"hsrHeader/protocol", "hsr.type", Value::lead},
    {"ip4Header/version", "ip.version", Value::number},
    {"ip4Header/headerLength", "ip.hdr_len", Value::none, true, true, "the IHL in 32-bit words; tshark gives bytes"},
    {"ip4Header/qualityOfService", "ip.dsfield", Value::lead},
    {"ip4Header/qualityOfService/dscp", "ip.dsfield.dscp", Value::none, true, true, "a name"},
    {"ip4Header/qualityOfService/ecn", "ip.dsfield.ecn", Value::none, true, true, "a name"},
    {"ip4Header/totalLength", "ip.len", Value::number},
    {"ip4Header/identification", "ip.id", Value::lead},
    {"ip4Header/flags", "ip.flags", Value::none, true, false, "the 16-bit word with the fragment offset; tshark the 3 bits of the first byte"},
    {"ip4Header/flags/dontFragment", "ip.flags.df", Value::number, true, false, "a bit of the 16-bit word"},
    {"ip4Header/flags/moreFragments", "ip.flags.mf", Value::number, true, false, "a bit of the 16-bit word"},
    {"ip4Header/flags/fragmentOffset", "ip.frag_offset", Value::number},
    {"ip4Header/timeToLive", "ip.ttl", Value::number},
    {"ip4Header/protocol", "ip.proto", Value::paren},
    {"ip4Header/checksum", "ip.checksum", Value::lead},
    {"ip4Header/sourceAddress", "ip.src", Value::text},
    {"ip4Header/destinationAddress", "ip.dst", Value::text},
    {"ip6Header/flags/version", "ipv6.version", Value::number, true, false, "parts of the first word carry its 4 bytes"},
    {"ip6Header/flags/qualityOfService", "ipv6.tclass", Value::lead},
    {"ip6Header/flags/qualityOfService/dscp", "ipv6.tclass.dscp", Value::none, true, true, "a name"},
    {"ip6Header/flags/qualityOfService/ecn", "ipv6.tclass.ecn", Value::none, true, true, "a name"},
    {"ip6Header/flags/flowLabel", "ipv6.flow", Value::lead, false, false, "parts of the first word carry its 4 bytes"},
    {"ip6Header/payloadLength", "ipv6.plen", Value::number},
    {"ip6Header/nextHeader", "ipv6.nxt", Value::paren},
    {"ip6Header/hopLimit", "ipv6.hlim", Value::number},
    {"ip6Header/sourceAddress", "ipv6.src", Value::text},
    {"ip6Header/destinationAddress", "ipv6.dst", Value::text},
    {"udpHeader/sourcePort", "udp.srcport", Value::number},
    {"udpHeader/destinationPort", "udp.dstport", Value::number},
    {"udpHeader/totalLength", "udp.length", Value::number},
    {"udpHeader/checksum", "udp.checksum", Value::lead},

    {"ptp2Header/messageID", "ptp.v2.messagetype", Value::paren},
    {"ptp2Header/transportSpecific", "ptp.v2.majorsdoid", Value::lead},
    {"ptp2Header/sdoID", "ptp.v2.majorsdoid", Value::none, true, true, "majorSdoId and minorSdoId in one text"},
    {"ptp2Header/version", "ptp.v2.versionptp", Value::none, true, true, "a name of the whole byte"},
    {"ptp2Header/totalLength", "ptp.v2.messagelength", Value::number},
    {"ptp2Header/domain", "ptp.v2.domainnumber", Value::number},
    {"ptp2Header/reserved1", "ptp.v2.minorsdoid", Value::number},
    {"ptp2Header/flags", "ptp.v2.flags", Value::lead},
    {"ptp2Header/flags/security", "ptp.v2.flags.security", Value::number},
    {"ptp2Header/flags/profileSpecific2", "ptp.v2.flags.specific2", Value::number},
    {"ptp2Header/flags/profileSpecific1", "ptp.v2.flags.specific1", Value::number},
    {"ptp2Header/flags/unicast", "ptp.v2.flags.unicast", Value::number},
    {"ptp2Header/flags/twoStep", "ptp.v2.flags.twostep", Value::number},
    {"ptp2Header/flags/alternateMaster", "ptp.v2.flags.alternatemaster", Value::number},
    {"ptp2Header/flags/reserved3", "ptp.v2.flags.synchronizationUncertain", Value::number},
    {"ptp2Header/flags/frequencyTraceable", "ptp.v2.flags.frequencytraceable", Value::number},
    {"ptp2Header/flags/timeTraceable", "ptp.v2.flags.timetraceable", Value::number},
    {"ptp2Header/flags/timescale", "ptp.v2.flags.timescale", Value::number},
    {"ptp2Header/flags/utcReasonable", "ptp.v2.flags.utcreasonable", Value::number},
    {"ptp2Header/flags/leapIndicator59", "ptp.v2.flags.li59", Value::number},
    {"ptp2Header/flags/leapIndicator61", "ptp.v2.flags.li61", Value::number},
    {"ptp2Header/correction/nanoseconds", "ptp.v2.correction.ns", Value::none, true, true, "tshark floors; we truncate toward zero"},
    {"ptp2Header/correction/femtoseconds", "ptp.v2.correction.subns", Value::none, true, true, "femtoseconds; tshark gives 2^-16 ns"},
    {"ptp2Header/reserved2", "ptp.v2.messagetypespecific", Value::number},
    {"ptp2Header/messageTypeSpecific", "ptp.v2.messagetypespecific", Value::lead},
    {"ptp2Header/portIdentity/clockID", "ptp.v2.clockidentity", Value::hex},
    {"ptp2Header/portIdentity/portID", "ptp.v2.sourceportid", Value::number},
    {"ptp2Header/sequenceID", "ptp.v2.sequenceid", Value::number},
    {"ptp2Header/control", "ptp.v2.controlfield", Value::paren},
    {"ptp2Header/logMessagePeriod", "ptp.v2.logmessageperiod", Value::paren},

    {"ptp2SyncData/originTimestamp/seconds", "ptp.v2.sdr.origintimestamp.seconds", Value::number, true, true, nullptr, false, "ptp.v2.sync.reserved"},
    {"ptp2SyncData/originTimestamp/nanoseconds", "ptp.v2.sdr.origintimestamp.nanoseconds", Value::number, true, true, nullptr, false, "ptp.v2.sync.reserved"},
    // IEEE 802.1AS two-step Sync: tshark shows the body as reserved bytes.
    {"ptp2SyncData/originTimestamp", "ptp.v2.sync.reserved", Value::none, true, true, "gPTP Sync: tshark shows reserved bytes", true},
    {"ptp2DelayReqData/originTimestamp/seconds", "ptp.v2.sdr.origintimestamp.seconds", Value::number},
    {"ptp2DelayReqData/originTimestamp/nanoseconds", "ptp.v2.sdr.origintimestamp.nanoseconds", Value::number},
    {"ptp2FollowUpData/preciseOriginTimestamp/seconds", "ptp.v2.fu.preciseorigintimestamp.seconds", Value::number},
    {"ptp2FollowUpData/preciseOriginTimestamp/nanoseconds", "ptp.v2.fu.preciseorigintimestamp.nanoseconds", Value::number},
    {"ptp2DelayRespData/receiveTimestamp/seconds", "ptp.v2.dr.receivetimestamp.seconds", Value::number},
    {"ptp2DelayRespData/receiveTimestamp/nanoseconds", "ptp.v2.dr.receivetimestamp.nanoseconds", Value::number},
    {"ptp2DelayRespData/requestingSourcePortIdentity/clockID", "ptp.v2.dr.requestingsourceportidentity", Value::hex},
    {"ptp2DelayRespData/requestingSourcePortIdentity/portID", "ptp.v2.dr.requestingsourceportid", Value::number},
    // IEEE 802.1AS Pdelay_Req: tshark shows no body (reserved bytes in that profile).
    {"ptp2PeerDelayReqData/originTimestamp/seconds", "ptp.v2.pdrq.origintimestamp.seconds", Value::number, true, true, nullptr, false, "ptp.v2.majorsdoid=0x01"},
    {"ptp2PeerDelayReqData/originTimestamp/nanoseconds", "ptp.v2.pdrq.origintimestamp.nanoseconds", Value::number, true, true, nullptr, false, "ptp.v2.majorsdoid=0x01"},
    {"ptp2PeerDelayRespData/requestReceiptTimestamp/seconds", "ptp.v2.pdrs.requestreceipttimestamp.seconds", Value::number},
    {"ptp2PeerDelayRespData/requestReceiptTimestamp/nanoseconds", "ptp.v2.pdrs.requestreceipttimestamp.nanoseconds", Value::number},
    {"ptp2PeerDelayRespData/requestingSourcePortIdentity/clockID", "ptp.v2.pdrs.requestingportidentity", Value::hex},
    {"ptp2PeerDelayRespData/requestingSourcePortIdentity/portID", "ptp.v2.pdrs.requestingsourceportid", Value::number},
    {"ptp2PeerDelayRespFollowUpData/responseOriginTimestamp/seconds", "ptp.v2.pdfu.responseorigintimestamp.seconds", Value::number},
    {"ptp2PeerDelayRespFollowUpData/responseOriginTimestamp/nanoseconds", "ptp.v2.pdfu.responseorigintimestamp.nanoseconds", Value::number},
    {"ptp2PeerDelayRespFollowUpData/requestingSourcePortIdentity/clockID", "ptp.v2.pdfu.requestingportidentity", Value::hex},
    {"ptp2PeerDelayRespFollowUpData/requestingSourcePortIdentity/portID", "ptp.v2.pdfu.requestingsourceportid", Value::number},
    // IEEE 802.1AS Announce: tshark shows no originTimestamp (reserved bytes in that profile).
    {"ptp2AnnounceData/originTimestamp/seconds", "ptp.v2.an.origintimestamp.seconds", Value::number, true, true, nullptr, false, "ptp.v2.majorsdoid=0x01"},
    {"ptp2AnnounceData/originTimestamp/nanoseconds", "ptp.v2.an.origintimestamp.nanoseconds", Value::number, true, true, nullptr, false, "ptp.v2.majorsdoid=0x01"},
    {"ptp2AnnounceData/utcOffset", "ptp.v2.an.origincurrentutcoffset", Value::number},
    {"ptp2AnnounceData/priority1", "ptp.v2.an.priority1", Value::number},
    {"ptp2AnnounceData/clockClass", "ptp.v2.an.grandmasterclockclass", Value::number},
    {"ptp2AnnounceData/clockAccuracy", "ptp.v2.an.grandmasterclockaccuracy", Value::paren},
    {"ptp2AnnounceData/clockVariance", "ptp.v2.an.grandmasterclockvariance", Value::number},
    {"ptp2AnnounceData/priority2", "ptp.v2.an.priority2", Value::number},
    {"ptp2AnnounceData/grandmasterClockID", "ptp.v2.an.grandmasterclockidentity", Value::hex},
    {"ptp2AnnounceData/stepsRemoved", "ptp.v2.an.localstepsremoved", Value::number},
    {"ptp2AnnounceData/timeSource", "ptp.v2.timesource", Value::paren},
    {"ptp2SignallingData/targetPortIdentity/clockID", "ptp.v2.sig.targetportidentity", Value::hex},
    {"ptp2SignallingData/targetPortIdentity/portID", "ptp.v2.sig.targetportid", Value::number},
    {"ptp2ManagementData/targetPortIdentity/clockID", "ptp.v2.mm.targetportidentity", Value::hex},
    {"ptp2ManagementData/targetPortIdentity/portID", "ptp.v2.mm.targetportid", Value::number},
    {"ptp2ManagementData/startingBoundaryHops", "ptp.v2.mm.startingboundaryhops", Value::number},
    {"ptp2ManagementData/boundaryHops", "ptp.v2.mm.boundaryhops", Value::number},
    {"ptp2ManagementData/action", "ptp.v2.mm.action", Value::paren},

    {"ptp1Header/version", "ptp.versionptp", Value::none, true, true, "a name"},
    {"ptp1Header/versionNetwork", "ptp.versionnetwork", Value::number},
    {"ptp1Header/domain", "ptp.subdomain", Value::text},
    {"ptp1Header/messageType", "ptp.messagetype", Value::paren},
    {"ptp1Header/sourceCommunicationTechnology", "ptp.sourcecommunicationtechnology", Value::none, true, true, "a name"},
    {"ptp1Header/sourceUUID", "ptp.sourceuuid", Value::text},
    {"ptp1Header/sourcePortID", "ptp.sourceportid", Value::number},
    {"ptp1Header/sequenceID", "ptp.sequenceid", Value::number},
    {"ptp1Header/control", "ptp.controlfield", Value::paren},
    {"ptp1Header/flags", "ptp.flags", Value::lead},
    {"ptp1Header/flags/syncBurst", "ptp.flags.sync_burst", Value::number},
    {"ptp1Header/flags/parentStats", "ptp.flags.parent_stats", Value::number},
    {"ptp1Header/flags/extSync", "ptp.flags.ext_sync", Value::number},
    {"ptp1Header/flags/assist", "ptp.flags.assist", Value::number},
    {"ptp1Header/flags/boundaryClock", "ptp.flags.boundary_clock", Value::number},
    {"ptp1Header/flags/leapIndicator59", "ptp.flags.li59", Value::number},
    {"ptp1Header/flags/leapIndicator61", "ptp.flags.li61", Value::number},
    {"ptp1EventData/timestamp", "ptp.sdr.origintimestamp", Value::none, true, true, "a time text"},
    {"ptp1EventData/timestamp/seconds", "ptp.sdr.origintimestamp_seconds", Value::number},
    {"ptp1EventData/timestamp/nanoseconds", "ptp.sdr.origintimestamp_nanoseconds", Value::number},
    {"ptp1EventData/epochNumber", "ptp.sdr.epochnumber", Value::number},
    {"ptp1EventData/currentUTCOffset", "ptp.sdr.currentutcoffset", Value::number},
    {"ptp1EventData/grandmasterCommunicationTechnology", "ptp.sdr.grandmastercommunicationtechnology", Value::none, true, true, "a name"},
    {"ptp1EventData/grandmasterClockUUID", "ptp.sdr.grandmasterclockuuid", Value::text},
    {"ptp1EventData/grandmasterPortID", "ptp.sdr.grandmasterportid", Value::number},
    {"ptp1EventData/grandmasterSequenceID", "ptp.sdr.grandmastersequenceid", Value::number},
    {"ptp1EventData/grandmasterClockStratum", "ptp.sdr.grandmasterclockstratum", Value::number},
    {"ptp1EventData/grandmasterClockIdentifier", "ptp.sdr.grandmasterclockidentifier", Value::text},
    {"ptp1EventData/grandmasterClockVariance", "ptp.sdr.grandmasterclockvariance", Value::number},
    {"ptp1EventData/grandmasterIsPreferred", "ptp.sdr.grandmasterpreferred", Value::number},
    {"ptp1EventData/grandmasterIsBoundaryClock", "ptp.sdr.grandmasterisboundaryclock", Value::number},
    {"ptp1EventData/syncInterval", "ptp.sdr.syncinterval", Value::paren},
    {"ptp1EventData/localClockVariance", "ptp.sdr.localclockvariance", Value::number},
    {"ptp1EventData/localStepsRemoved", "ptp.sdr.localstepsremoved", Value::number},
    {"ptp1EventData/localClockStratum", "ptp.sdr.localclockstratum", Value::number},
    {"ptp1EventData/localClockIdentifier", "ptp.sdr.localclockidentifier", Value::text},
    {"ptp1EventData/parentCommunicationTechnology", "ptp.sdr.parentcommunicationtechnology", Value::none, true, true, "a name"},
    {"ptp1EventData/parentUUID", "ptp.sdr.parentuuid", Value::text},
    {"ptp1EventData/parentPortID", "ptp.sdr.parentportfield", Value::number},
    {"ptp1EventData/estimatedMasterVariance", "ptp.sdr.estimatedmastervariance", Value::number},
    {"ptp1EventData/estimatedMasterDrift", "ptp.sdr.estimatedmasterdrift", Value::number},
    {"ptp1EventData/utcReasonable", "ptp.sdr.utcreasonable", Value::number},
    {"ptp1FollowUpData/associatedSequenceID", "ptp.fu.associatedsequenceid", Value::number},
    {"ptp1FollowUpData/preciseOriginTimestamp/seconds", "ptp.fu.preciseorigintimestamp_seconds", Value::number},
    {"ptp1FollowUpData/preciseOriginTimestamp/nanoseconds", "ptp.fu.preciseorigintimestamp_nanoseconds", Value::number},
    {"ptp1DelayRespData/requestReceiptTimestamp/seconds", "ptp.dr.delayreceipttimestamp_seconds", Value::number},
    {"ptp1DelayRespData/requestReceiptTimestamp/nanoseconds", "ptp.dr.delayreceipttimestamp_nanoseconds", Value::number},
    {"ptp1DelayRespData/requestingSourceCommunicationTechnology", "ptp.dr.requestingsourcecommunicationtechnology", Value::none, true, true, "a name"},
    {"ptp1DelayRespData/requestingSourceClockUUID", "ptp.dr.requestingsourceuuid", Value::text},
    {"ptp1DelayRespData/requestingSourcePortID", "ptp.dr.requestingsourceportid", Value::number},
    {"ptp1DelayRespData/requestingSourceSequenceID", "ptp.dr.requestingsourcesequenceid", Value::number},
    {"ptp1ManagementData/targetCommunicationTechnology", "ptp.mm.targetcommunicationtechnology", Value::none, true, true, "a name"},
    {"ptp1ManagementData/targetClockUUID", "ptp.mm.targetuuid", Value::text},
    {"ptp1ManagementData/targetPortID", "ptp.mm.targetportid", Value::number},
    {"ptp1ManagementData/startingBoundaryHops", "ptp.mm.startingboundaryhops", Value::number},
    {"ptp1ManagementData/boundaryHops", "ptp.mm.boundaryhops", Value::number},
    {"ptp1ManagementData/managementMessageKey", "ptp.mm.managementmessagekey", Value::lead},
    {"ptp1ManagementData/parameterLength", "ptp.mm.parameterlength", Value::number},
    {"ptp1ManagementData/stepsRemoved", "ptp.mm.current.data.set.stepsremoved", Value::number},
    {"ptp1ManagementData/offsetFromMasterSeconds", "ptp.mm.current.data.set.offsetfrommasterseconds", Value::number},
    {"ptp1ManagementData/offsetFromMasterNanoseconds", "ptp.mm.current.data.set.offsetfrommasternanoseconds", Value::none, true, true, "sign and magnitude; tshark reads two's complement"},
    {"ptp1ManagementData/oneWayDelaySeconds", "ptp.mm.current.data.set.onewaydelayseconds", Value::number},
    {"ptp1ManagementData/oneWayDelayNanoseconds", "ptp.mm.current.data.set.onewaydelaynanoseconds", Value::none, true, true, "sign and magnitude; tshark reads two's complement"},
    {"ptp1ManagementData/clockCommunicationTechnology", "ptp.mm.default.data.set.clockcommunicationtechnology", Value::none, true, true, "a name"},
    {"ptp1ManagementData/clockUUID", "ptp.mm.default.data.set.clockuuidfield", Value::text},
    {"ptp1ManagementData/clockPortID", "ptp.mm.default.data.set.clockportfield", Value::number},
    {"ptp1ManagementData/clockStratum", "ptp.mm.default.data.set.clockstratum", Value::number},
    {"ptp1ManagementData/clockIdentifier", "ptp.mm.default.data.set.clockidentifier", Value::hex},
    {"ptp1ManagementData/clockVariance", "ptp.mm.default.data.set.clockvariance", Value::bits16, true, true, "Integer16 in IEEE 1588-2002; tshark reads it unsigned"},
    {"ptp1ManagementData/clockFollowUpCapable", "ptp.mm.default.data.set.clockfollowupcapable", Value::none, false, true, "the flag's byte ends its 4-byte cell (31); tshark reads byte 29"},
    {"ptp1ManagementData/preferred", "ptp.mm.default.data.set.preferred", Value::number},
    {"ptp1ManagementData/initializable", "ptp.mm.default.data.set.initializable", Value::number},
    {"ptp1ManagementData/externalTiming", "ptp.mm.default.data.set.externaltiming", Value::number},
    {"ptp1ManagementData/isBoundaryClock", "ptp.mm.default.data.set.isboundaryclock", Value::number},
    {"ptp1ManagementData/syncInterval", "ptp.mm.default.data.set.syncinterval", Value::paren},
    {"ptp1ManagementData/subdomain", "ptp.mm.default.data.set.subdomainname", Value::text},
    {"ptp1ManagementData/numberPorts", "ptp.mm.default.data.set.numberports", Value::number},
    {"ptp1ManagementData/numberForeignRecords", "ptp.mm.default.data.set.numberforeignrecords", Value::number},
    {"ptp1ManagementData/clockCommunicationTechnology", "ptp.mm.clock.identity.clockcommunicationtechnology", Value::none, true, true, "a name"},
    {"ptp1ManagementData/clockUUID", "ptp.mm.clock.identity.clockuuidfield", Value::text},
    {"ptp1ManagementData/clockPortID", "ptp.mm.clock.identity.clockportfield", Value::number},
    {"ptp1ManagementData/manufacturerID", "ptp.mm.clock.identity.manufactureridentity", Value::none, true, true, "the text up to its first NUL; tshark shows the bytes"},
    {"ptp1ManagementData/parentCommunicationTechnology", "ptp.mm.parent.data.set.parentcommunicationtechnology", Value::none, true, true, "a name"},
    {"ptp1ManagementData/parentUUID", "ptp.mm.parent.data.set.parentuuid", Value::text},
    {"ptp1ManagementData/parentPortID", "ptp.mm.parent.data.set.parentportid", Value::number},
    {"ptp1ManagementData/parentLastSyncSequenceNumber", "ptp.mm.parent.data.set.parentlastsyncsequencenumber", Value::number},
    {"ptp1ManagementData/parentFollowUpCapable", "ptp.mm.parent.data.set.parentfollowupcapable", Value::number},
    {"ptp1ManagementData/parentExternalTiming", "ptp.mm.parent.data.set.parentexternaltiming", Value::number},
    {"ptp1ManagementData/parentVariance", "ptp.mm.parent.data.set.parentvariance", Value::bits16, true, true, "Integer16 in IEEE 1588-2002; tshark reads it unsigned"},
    {"ptp1ManagementData/parentStats", "ptp.mm.parent.data.set.parentstats", Value::number},
    {"ptp1ManagementData/observedVariance", "ptp.mm.parent.data.set.observedvariance", Value::number},
    {"ptp1ManagementData/observedDrift", "ptp.mm.parent.data.set.observeddrift", Value::number},
    {"ptp1ManagementData/utcReasonable", "ptp.mm.parent.data.set.utcreasonable", Value::number},
    {"ptp1ManagementData/grandmasterCommunicationTechnology", "ptp.mm.parent.data.set.grandmastercommunicationtechnology", Value::none, true, true, "a name"},
    {"ptp1ManagementData/grandmasterUUID", "ptp.mm.parent.data.set.grandmasteruuidfield", Value::text},
    {"ptp1ManagementData/grandmasterPortID", "ptp.mm.parent.data.set.grandmasterportidfield", Value::number},
    {"ptp1ManagementData/grandmasterStratum", "ptp.mm.parent.data.set.grandmasterstratum", Value::number},
    {"ptp1ManagementData/grandmasterIdentifier", "ptp.mm.parent.data.set.grandmasteridentifier", Value::hex},
    {"ptp1ManagementData/grandmasterVariance", "ptp.mm.parent.data.set.grandmastervariance", Value::number},
    {"ptp1ManagementData/grandmasterPreferred", "ptp.mm.parent.data.set.grandmasterpreferred", Value::number},
    {"ptp1ManagementData/grandmasterIsBoundaryClock", "ptp.mm.parent.data.set.grandmasterisboundaryclock", Value::number},
    {"ptp1ManagementData/grandmasterSequenceNumber", "ptp.mm.parent.data.set.grandmastersequencenumber", Value::number},
    {"ptp1ManagementData/returnedPortNumber", "ptp.mm.port.data.set.returnedportnumber", Value::number},
    {"ptp1ManagementData/portState", "ptp.mm.port.data.set.portstate", Value::lead},
    {"ptp1ManagementData/lastSyncEventSequenceNumber", "ptp.mm.port.data.set.lastsynceventsequencenumber", Value::number},
    {"ptp1ManagementData/lastGeneralEventSequenceNumber", "ptp.mm.port.data.set.lastgeneraleventsequencenumber", Value::number},
    {"ptp1ManagementData/portCommunicationTechnology", "ptp.mm.port.data.set.portcommunicationtechnology", Value::none, true, true, "a name"},
    {"ptp1ManagementData/portUUID", "ptp.mm.port.data.set.portuuidfield", Value::text},
    {"ptp1ManagementData/portID", "ptp.mm.port.data.set.portidfield", Value::number},
    {"ptp1ManagementData/burstEnabled", "ptp.mm.port.data.set.burstenabled", Value::number},
    {"ptp1ManagementData/subdomainAddressOctets", "ptp.mm.port.data.set.subdomainaddressoctets", Value::number},
    {"ptp1ManagementData/eventPortAddressOctets", "ptp.mm.port.data.set.eventportaddressoctets", Value::number},
    {"ptp1ManagementData/generalPortAddressOctets", "ptp.mm.port.data.set.generalportaddressoctets", Value::number},
    {"ptp1ManagementData/subdomainAddress", "ptp.mm.port.data.set.subdomainaddress", Value::hex},
    {"ptp1ManagementData/eventPortAddress", "ptp.mm.port.data.set.eventportaddress", Value::hex},
    {"ptp1ManagementData/generalPortAddress", "ptp.mm.port.data.set.generalportaddress", Value::hex},
    {"ptp1ManagementData/localTimeSeconds", "ptp.mm.global.time.data.set.localtimeseconds", Value::number},
    {"ptp1ManagementData/localTimeNanoseconds", "ptp.mm.global.time.data.set.localtimenanoseconds", Value::number},
    {"ptp1ManagementData/currentUTCOffset", "ptp.mm.global.time.data.set.currentutcoffset", Value::number},
    {"ptp1ManagementData/leap59", "ptp.mm.global.time.data.set.leap59", Value::number},
    {"ptp1ManagementData/leap61", "ptp.mm.global.time.data.set.leap61", Value::number},
    {"ptp1ManagementData/epochNumber", "ptp.mm.global.time.data.set.epochnumber", Value::number},
};
// clang-format on

// Files where tshark stops at a cut or broken field: there a field tshark does not show is
// not missed, but every field it shows must agree.
const std::set<std::string> partialFiles = {"ptp-broken.pcap"};

// One field of our tree: value, absolute position, length.
struct Ours {
    // JSON null when the node has no "value" of its own, as a pure grouping node may have. Such a
    // node can only pass a row that does not compare values.
    json value;
    // Counted in bytes from the start of the frame, the same origin as the tshark position it is
    // matched with.
    std::int64_t position;
    // -1 when the node has no "_len", a number that no real byte count equals.
    std::int64_t length;
};

// Flattens the details tree to key paths; TLV indices become "*".
void flatten(const json& node, const std::string& path, std::int64_t base, std::map<std::string, Ours>& out)
{
    // Each call records the children of one node and then descends into them, so a field is
    // written by its parent's call. That is why the top node itself gets no entry and why TLVs,
    // which sit in an array, need the extra step after the loop.
    for (const auto& [key, child] : node.items()) {
        // Array elements have no key, and an index in the path would change with the order of TLVs
        // in a message. With "*" in its place one path covers the same field in whichever TLV it
        // appears.
        if (key == "ptp2TLVs" && child.is_array()) {
            for (const json& tlv : child)
                flatten(tlv, "ptp2TLVs/*", 0, out);
            continue;
        }
        // A node counts as a field only if it is an object with "_pos". This skips the bookkeeping
        // members "value", "_offset" and "_len", which sit beside the real children. An object
        // without "_pos" is dropped together with everything below it.
        if (!child.is_object() || !child.contains("_pos"))
            continue;
        // "_offset" is relative to the parent, so the parent's absolute position is added. A
        // header at 14 with a child at offset 8 puts the child at 22. A missing "_offset" counts
        // as 0, that is, the parent's own start.
        const std::int64_t at = base + child.value("_offset", 0);
        // The top level has an empty path and must not gain a leading "/", or no table path would
        // match.
        const std::string p = path.empty() ? key : path + "/" + key;
        out[p] = {child.value("value", json()), at, child.value("_len", -1)};
        // Passes on this field's absolute position, not base, since the grandchildren's offsets
        // count from this field.
        flatten(child, p, at, out);
    }
    // Records the TLV node itself, which no parent loop has written. The prefix also matches
    // fields nested inside a TLV, and the count check keeps those out: they are already recorded,
    // and their base already contains their own "_offset", so writing them again would add it
    // twice.
    if (path.starts_with("ptp2TLVs/*") && node.contains("_pos") && !out.count(path))
        out[path] = {node.value("value", json()), base + node.value("_offset", 0), node.value("_len", -1)};
}

// Reads the number at the start of a text and ignores what follows it: "0x0800 (IPv4)" gives 2048
// and "17)" gives 17. The result is empty when no number can be read, so that a caller can tell
// this from a real 0.
std::optional<double> parsed(const std::string& text)
{
    if (text.empty())
        return std::nullopt;
    char* end = nullptr;
    // The minus sign is tested too because a negative hexadecimal text starts with "-0x". The
    // double holds integers exactly up to 2^53, which covers the 48-bit seconds of PTPv2
    // timestamps.
    const bool hex = text.starts_with("0x") || text.starts_with("-0x");
    const double v = hex ? static_cast<double>(std::strtoll(text.c_str(), &end, 16)) : std::strtod(text.c_str(), &end);
    // The C functions return 0 both for "0" and for text without digits; only an end pointer that
    // has not moved shows that nothing was read.
    if (end == text.c_str())
        return std::nullopt;
    return v;
}

// Reduces a value of our tree to a number. The kind of comparison matters only for text; JSON
// booleans and numbers are taken as they are, so a lead or paren row also works where our value is
// a plain number.
std::optional<double> oursNumber(const json& value, Value how)
{
    // A JSON boolean is not a number to the json library, so it needs its own branch; as 1 or 0 it
    // can be set against tshark's flag bits.
    if (value.is_boolean())
        return value.get<bool>() ? 1 : 0;
    if (value.is_number())
        return value.get<double>();
    // Null, arrays and objects have no number. The empty result makes compareValue report a
    // difference.
    if (!value.is_string())
        return std::nullopt;
    const std::string text = value.get<std::string>();
    if (how == Value::lead)
        return parsed(text);
    // The last parenthesis is used because a name may contain parentheses itself: "Name (old)
    // (0x2)" leaves "0x2)", which parsed reads as 2.
    const std::size_t open = text.rfind('(');
    // Text without any parenthesis gives no number instead of falling back to a leading one, so a
    // paren row fails when our text loses its number.
    return open == std::string::npos ? std::nullopt : parsed(text.substr(open + 1));
}

// Empty when the values agree, else what differs.
std::string compareValue(const Row& row, const Ours& ours, const qv2::test::TsharkField& theirs)
{
    // A string is taken out directly because dump() would put it in quotes, which would break the
    // text and hex comparisons. Other types are dumped, so the difference message can show them as
    // well.
    const std::string text = ours.value.is_string() ? ours.value.get<std::string>() : ours.value.dump();
    // Starts as true for the sake of Value::none, the one case that assigns nothing.
    bool same = true;
    switch (row.value) {
    case Value::none: break;
    case Value::number:
    case Value::lead:
    case Value::paren: {
        const auto a = oursNumber(ours.value, row.value);
        const auto b = parsed(theirs.value);
        // Both sides must have given a number. Without that test two unreadable values would
        // compare equal as empty optionals and hide a difference.
        same = a && b && *a == *b;
        break;
    }
    // An exact match, so the notation must be the same too: separators and letter case in a MAC
    // address, or the short form of an IPv6 address.
    case Value::text: same = text == theirs.value; break;
    case Value::hex: {
        // Drops the "0x" prefix here and whatever follows the first space in the next step, so
        // "0x41544f4d (ATOM)" becomes "41544f4d". Text without a space stays whole, since find
        // then returns npos.
        const std::string digits = text.starts_with("0x") ? text.substr(2) : text;
        same = digits.substr(0, digits.find(' ')) == theirs.hex;
        break;
    }
    // Masking to the low 16 bits turns our signed value into the unsigned reading of the same two
    // bytes: -4000 becomes 0xF060, which is 61536.
    case Value::bits16: {
        const auto b = parsed(theirs.value);
        // The order of the tests matters: get needs an integer in the json value, and b may be
        // dereferenced only when it holds a number.
        same = ours.value.is_number_integer() && b &&
               (static_cast<std::uint64_t>(ours.value.get<std::int64_t>()) & 0xFFFF) == static_cast<std::uint64_t>(*b);
        break;
    }
    }
    // The caller expects an empty string, so on a difference the test output shows this text with
    // both values. For a hex row it shows tshark's value although the bytes in hex were what was
    // compared.
    return same ? "" : "value " + text + " against " + theirs.value;
}

using DissectionTshark = qv2::test::PacketTest;

// Reads each capture twice, once through tshark and once through libpcap and our Packet, and walks
// both frame by frame. The loop runs over our fields, so one that only tshark shows is not
// reported. Two totals at the end make sure that the comparison really took place.
TEST_F(DissectionTshark, EveryMappedFieldAgrees)
{
    const std::vector<std::string> files = qv2::test::fixturePcaps();

    // A multimap because one path may have several rows. It holds pointers into the rows array,
    // which stays in place for the whole run.
    std::multimap<std::string, const Row*> byPath;
    for (const Row& row : rows)
        byPath.emplace(row.path, &row);
    // Keyed by the row's address, not its path, so that rows sharing a path are counted apart and
    // each must prove itself at the end.
    std::map<const Row*, int> compared;
    int fields = 0;
    for (const std::string& path : files) {
        // partialFiles holds bare file names, so the directory is removed before the lookup. The
        // short name also serves in the failure messages.
        const std::string file = std::filesystem::path(path).filename().string();
        const bool partial = partialFiles.count(file) != 0;
        const std::vector<qv2::test::TsharkFrame> frames = qv2::test::tsharkJsonFrames(path);
        // ASSERT_ leaves the whole test function, not just this file, so later captures are not
        // looked at after such a failure.
        ASSERT_FALSE(frames.empty()) << file;
        char error[PCAP_ERRBUF_SIZE];
        // With nanosecond precision libpcap puts nanoseconds in the tv_usec member of the packet
        // header. The nanosecondPrecision flag given to Packet below says the same, so the two
        // must be changed together.
        pcap_t* in = pcap_open_offline_with_tstamp_precision(path.c_str(), PCAP_TSTAMP_PRECISION_NANO, error);
        ASSERT_NE(in, nullptr) << error;
        pcap_pkthdr* header;
        const u_char* bytes;
        // Only a return of 1 delivers a packet. The header and the bytes belong to libpcap and
        // hold just until the next call, which is why each frame is fully handled inside the loop
        // body.
        for (std::size_t i = 0; pcap_next_ex(in, &header, &bytes) == 1; ++i) {
            // Frames are paired by their order alone, so index i must exist on tshark's side
            // before it is used.
            ASSERT_LT(i, frames.size()) << file;
            // Wireshark counts frames from 1, so the number in a failure message can be looked up
            // there directly. The trace is attached to every failure in this iteration.
            SCOPED_TRACE(file + " frame " + std::to_string(i + 1));
            qv2::Packet packet("fixture", 0xFFFF, *header, bytes,
                               qv2::PacketFlag::fromFile | qv2::PacketFlag::nanosecondPrecision);
            std::map<std::string, Ours> ours;
            // The path is empty and the base 0 because positions in the details tree are summed
            // from the start of the frame.
            flatten(packet.toJson("details"), "", 0, ours);
            for (const auto& [key, field] : ours) {
                const auto [first, last] = byPath.equal_range(key);
                // A field without a row is passed over silently. The table sets the scope, so a
                // new dissection field is not checked until it gets a row.
                if (first == last)
                    continue;
                // Both are gathered over all rows of this path: one row that finds its field is
                // enough, and one row that is not excused makes the field required.
                bool found = false, required = false;
                // Evaluates an "unless" rule for this frame. Without a rule it returns false, so
                // the row is not excused.
                const auto shown = [&](const char* rule) {
                    if (!rule)
                        return false;
                    const std::string text = rule;
                    const std::size_t equals = text.find('=');
                    // When the rule has no "=", equals is npos and substr returns the whole rule,
                    // so the same line serves both forms.
                    const auto named = frames[i].find(text.substr(0, equals));
                    if (named == frames[i].end())
                        return false;
                    // For a bare name its presence is enough. Otherwise only the first occurrence
                    // is looked at, so further ones in the same frame do not affect the result.
                    return equals == std::string::npos || named->second.front().value == text.substr(equals + 1);
                };
                for (auto it = first; it != last; ++it) {
                    const Row& row = *it->second;
                    // Has to come before the search below, since a row without an occurrence
                    // leaves the loop body early and would otherwise not count as required.
                    required = required || (!row.optional && !shown(row.unless));
                    // The occurrence at our position, or the first one after our layer's start.
                    const qv2::test::TsharkField* theirs = nullptr;
                    const auto named = frames[i].find(row.tshark);
                    // One tshark field may occur several times in a frame, and the position picks
                    // the one that belongs to ours. Without the position check the first within 8
                    // bytes is taken, both ends included: our clockFollowUpCapable at byte 31 of
                    // its data still meets tshark's at byte 29. The pointer stays valid because
                    // frames is not changed.
                    if (named != frames[i].end())
                        for (const qv2::test::TsharkField& f : named->second)
                            if (row.position ? f.position == field.position
                                             : f.position >= field.position - 8 && f.position <= field.position + 8)
                                theirs = theirs ? theirs : &f;
                    // Not yet a failure, since another row of the same path may match: clockUUID,
                    // for instance, appears under one tshark name or the other depending on the
                    // management message.
                    if (!theirs)
                        continue;
                    found = true;
                    // Counted before the comparison, so a row whose value disagrees is reported
                    // for that and not a second time as a row that never met its field.
                    ++compared[&row];
                    ++fields;
                    SCOPED_TRACE(key + " / " + row.tshark);
                    // EXPECT_ lets the loop go on, so one run lists all the disagreements instead
                    // of stopping at the first.
                    EXPECT_EQ(compareValue(row, field, *theirs), "");
                    if (row.length) {
                        EXPECT_EQ(field.length, theirs->length);
                    }
                }
                // A wrong position in our tree usually shows up here and not as a differing value,
                // because the search by position then finds nothing. In a partial file such a miss
                // is accepted, as tshark may have stopped before the field.
                if (!found && required && !partial)
                    ADD_FAILURE() << key << " at " << field.position << ": tshark shows no mapped field there";
            }
        }
        // Closing also frees the memory behind header and bytes, so it comes after the last frame
        // has been handled.
        pcap_close(in);
    }
    // A floor on the total over all captures. If the paths stopped matching or fixtures went
    // missing, the loops would compare little and still pass; this makes that visible. Removing
    // captures may call for a lower number.
    EXPECT_GT(fields, 50000);
    // A row that never meets its field guards nothing.
    for (const Row& row : rows) {
        // The map gives 0 for a row it has not seen. The lookup is by address, so the loop must
        // take rows by reference; a copy would never be found. A new row therefore needs a capture
        // in which both sides show the field.
        EXPECT_GT(compared[&row], 0) << row.path << " / " << row.tshark;
    }
}

} // namespace layerOracle
