// Cisco Nexus switches (NX-API): five show commands, then one port command per interface
// the appliance has stored. The interfaces are only known from an answer, so a changed
// interface list yields no clock: the update stores the list and asks again at once, and
// that second answer carries a port answer per interface at position 5 + i.
#include "supervision/ResponseParsers.h"

#include <cctype>
#include <cstdlib>
#include <limits>
#include <strings.h>

#include <vector>

#include "core/ConfigVocabulary.h"
#include "foundation/Logger.h"
#include "model/Device.h"
#include "supervision/Appliance.h"
#include "supervision/JSONRPC.h"
#include "supervision/JsonRead.h"
#include "supervision/SupervisionResponse.h"

namespace qv2::supervision {

using model::DeviceType;
using model::parseClockIdentity;

namespace {

// Builds one boundary clock from the five fixed answers and the port answers that follow them. The
// parser first compares the interface list with the one stored in the appliance and stops there if
// they differ, leaving the new list in response.portConfigs. Otherwise the clock answers fill the
// clock and a NexusClockValues, which readNexusPort then combines with each port's own answer. The
// values therefore have to be complete before the port loop starts. These enumerators are
// positions in the answer array, so they have to follow the order of the commands sent.
enum NexusAnswer : std::size_t {
    nexusHardware = 0,
    nexusClock = 1,
    nexusInterfaces = 2,
    nexusParent = 3,
    nexusTimeProperties = 4,
    nexusFirstPort = 5,
};

// What the clock answers give every port.
struct NexusClockValues {
    // Both source addresses are kept, because only the transport of each port tells which one
    // applies to it.
    std::string sourceIpv4;
    std::string sourceIpv6;
    SupervisedPort::CurrentData current;
    SupervisedPort::TimeProperties timeProperties;
    // One-step is assumed unless the answer says exactly "Two-Step"; an absent text keeps this
    // default.
    bool slaveOneStep = true;
    bool masterOneStep = true;
    std::int32_t domain = -1;
};

// The rows of "TABLE_ptp" → "ROW_ptp": one object, or the objects of an array.
std::vector<const nlohmann::json*> nexusRows(const nlohmann::json& answer)
{
    // The pointers refer into answer and own nothing, so they may be used only while answer lives
    // unchanged. Absent or mistyped levels give an empty list.
    std::vector<const nlohmann::json*> rows;
    const nlohmann::json* table = findMember(answer, "TABLE_ptp");
    const nlohmann::json* row = table ? findMember(*table, "ROW_ptp") : nullptr;
    if (!row)
        return rows;
    if (row->is_object()) {
        rows.push_back(row);
    } else if (row->is_array()) {
        for (const nlohmann::json& element : *row)
            if (element.is_object())
                rows.push_back(&element);
    }
    return rows;
}

// Removes the first occurrence of word, ignoring case.
void eraseWordIgnoringCase(std::string& text, std::string_view word)
{
    // Adding on the left instead of subtracting on the right keeps the unsigned bound from
    // wrapping when the text is shorter than the word.
    for (std::size_t at = 0; at + word.size() <= text.size(); ++at)
        if (strncasecmp(text.c_str() + at, word.data(), word.size()) == 0) {
            text.erase(at, word.size());
            return;
        }
}

// "cisco Nexus 3048 Chassis" as "Nexus 3048".
std::string nexusModelName(std::string text)
{
    // The blanks around the erased words stay behind: the example above becomes " Nexus 3048 "
    // with a blank at both ends, which the trimming below removes.
    eraseWordIgnoringCase(text, "cisco");
    eraseWordIgnoringCase(text, "chassis");
    // The cast is needed because isspace is undefined for negative values, which a plain char
    // above 127 may have.
    const auto blank = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
    while (!text.empty() && blank(text.back()))
        text.pop_back();
    std::size_t first = 0;
    while (first < text.size() && blank(text[first]))
        ++first;
    return text.substr(first);
}

void readNexusHardware(const nlohmann::json& hardware, SupervisedClock& clock)
{
    readText(hardware, "manufacturer", clock.manufacturer);
    std::string chassis;
    if (readText(hardware, "chassis_id", chassis))
        clock.modelName = nexusModelName(chassis);
    readText(hardware, "proc_board_id", clock.hardwareRevision);
    readText(hardware, "nxos_ver_str", clock.softwareRevision);
    readText(hardware, "bios_ver_str", clock.firmwareRevision);
    readText(hardware, "host_name", clock.hostName);
}

void readNexusClock(const nlohmann::json& answer, SupervisedClock& clock, NexusClockValues& values)
{
    ClockQuality& quality = clock.localQuality;
    readUnsignedAs(answer, "priority1", quality.priority1);
    readUnsignedAs(answer, "class", quality.clockClass);
    // Evaluated right after the class is read: class 0, or none in the answer, marks the quality
    // as invalid.
    quality.valid = quality.clockClass != 0;
    readUnsignedAs(answer, "accuracy", quality.clockAccuracy);
    readUnsignedAs(answer, "scaled-log-variance", quality.clockVariance);
    readUnsignedAs(answer, "priority2", quality.priority2);
    readText(answer, "src-ip", values.sourceIpv4);
    readText(answer, "src-ipv6", values.sourceIpv6);
    // Whether the current data counts at all hangs on "steps-removed"; readNexusPort checks this
    // before it adjusts offset and delay.
    values.current.valid = readUnsignedAs(answer, "steps-removed", values.current.stepsRemoved);
    std::string text;
    // The offset may arrive as text or as a number, so the numeric reader is the fallback when
    // there is no text.
    if (readText(answer, "offset-from-master", text))
        values.current.offsetFromMaster = scaledNanosecondsFromText(text);
    else
        readScaledNanoseconds(answer, "offset-from-master", values.current.offsetFromMaster);
    if (readText(answer, "slave-clock-oper", text))
        values.slaveOneStep = text != "Two-Step";
    if (readText(answer, "master-clock-oper", text))
        values.masterOneStep = text != "Two-Step";
}

void readNexusParent(const nlohmann::json& answer, SupervisedClock& clock)
{
    ParentData& parent = clock.parent;
    std::string text;
    // An absent identity leaves the field alone, whereas a text that is present replaces it with
    // whatever parseClockIdentity returns.
    if (readText(answer, "clock-id", text))
        parent.parentPortIdentity.clockIdentity = parseClockIdentity(text);
    readUnsignedAs(answer, "port-num", parent.parentPortIdentity.portNumber);
    readText(answer, "parent-ip", clock.parentAddress);
    if (readText(answer, "gm-id", text))
        parent.grandmasterIdentity = parseClockIdentity(text);
    readUnsignedAs(answer, "gm-priority1", parent.grandmasterPriority1);
    readUnsignedAs(answer, "gm-class", parent.grandmasterClockClass);
    readUnsignedAs(answer, "gm-accuracy", parent.grandmasterClockAccuracy);
    readUnsignedAs(answer, "gm-scaled-log-variance", parent.grandmasterClockVariance);
    readUnsignedAs(answer, "gm-priority2", parent.grandmasterPriority2);
    parent.parentStats = false;
}

// Integer keys of the time properties answer that set a flag when not 0.
struct NexusTimeFlag {
    const char* key;
    std::uint8_t bit;
};
constexpr NexusTimeFlag nexusTimeFlags[] = {
    {"current-utc-offset-valid", SupervisedPort::currentUtcOffsetValid},
    {"leap-59", SupervisedPort::leap59},
    {"leap-61", SupervisedPort::leap61},
    {"time-traceable", SupervisedPort::timeTraceable},
    {"freq-traceable", SupervisedPort::frequencyTraceable},
    {"ptp-timescale", SupervisedPort::ptpTimescale},
};

void readNexusTimeProperties(const nlohmann::json& answer, SupervisedPort::TimeProperties& group)
{
    for (const NexusTimeFlag& flag : nexusTimeFlags) {
        // Starts anew for each key, so a flag can't inherit the value of the one before.
        std::int64_t value = 0;
        if (readInteger(answer, flag.key, value) && value != 0)
            group.flags |= flag.bit;
    }
    // The group is valid only if the UTC offset itself could be read; the flags alone don't make
    // it so.
    group.valid = readIntegerAs(answer, "current-utc-offset", group.currentUtcOffset);
    std::string source;
    // Four characters mean the prefix and at least two more. "0x20" gives 32, and "0x1FF" gives
    // 511, which is capped at 255 to fit the one-byte field instead of being cut to its low bits.
    if (readText(answer, "time-source", source) && source.size() >= 4 && source.rfind("0x", 0) == 0) {
        const unsigned long long code = std::strtoull(source.c_str() + 2, nullptr, 16);
        group.timeSource = static_cast<std::uint8_t>(std::min<unsigned long long>(code, 0xFF));
    }
}

// The "transport" kept from the interface list: transport and address of the port.
struct NexusTransportWord {
    const char* text;
    std::int32_t transport;
    // A pointer to member, since the table is constant while the address is known only once the
    // clock answer has been read.
    std::string NexusClockValues::*address;  // null: no address
};
const NexusTransportWord nexusTransports[] = {
    {"Ethernet", Transport::ieee8023, nullptr},
    {"IPV4", Transport::ipv4, &NexusClockValues::sourceIpv4},
    {"IPV6", Transport::ipv6, &NexusClockValues::sourceIpv6},
};

void applyNexusTransport(const PortConfig& config, const NexusClockValues& values, SupervisedPort& port)
{
    // The property was stored from the interface list by the parser. Its type is checked here
    // because get_ref throws on anything but a string.
    const auto property = config.properties.find("transport");
    if (property == config.properties.end() || !property->second.is_string())
        return;
    const std::string& text = property->second.get_ref<const std::string&>();
    for (const NexusTransportWord& word : nexusTransports)
        if (strcasecmp(text.c_str(), word.text) == 0) {
            port.transport = word.transport;
            if (word.address)
                port.address = values.*word.address;
        }
}

// portTaken marks the port numbers the clock has (a look-up per answer through the ports
// would cost the square of a long list).
void readNexusPort(const nlohmann::json& answer, PortConfig& config, const NexusClockValues& values,
                   std::uint16_t segmentID, SupervisedClock& clock, std::vector<bool>& portTaken)
{
    // An unusable port answer drops just this port; the others are still read.
    if (!answer.is_object() || answer.empty())
        return;
    const nlohmann::json* table = findMember(answer, "TABLE_ptp");
    const nlohmann::json* row = table ? findMember(*table, "ROW_ptp") : nullptr;
    if (!row || !row->is_object())
        return;
    std::string text;
    // Answers are matched to configs by position, so the name confirms that this answer really
    // belongs to this interface.
    if (!readText(*row, "intf-name", text) || text != config.name)
        return;
    // The port must report the same clock identity as the clock answer, otherwise it isn't added
    // to this clock.
    if (!readText(*row, "clock-id", text) || parseClockIdentity(text) != clock.clockIdentity())
        return;
    SupervisedPort port;
    // The first answer with a port number keeps it; a later duplicate is dropped.
    if (!readUnsignedAs(*row, "port-num", port.portNumber) || portTaken[port.portNumber])
        return;
    if (readText(*row, "state", text))
        port.portState = portStateFromName(text);
    if (!port.isValid())
        return;
    // Written into the response's own config, and only after the port has passed the checks above.
    config.interfaceIndex = port.portNumber;
    port.segmentID = segmentID;
    applyNexusTransport(config, values, port);
    if (readText(*row, "delay-mechanism", text))
        port.delayMechanism = text == "End to End" ? DelayMechanism::e2e
                              : text == "Peer to Peer" ? DelayMechanism::p2p
                                                       : DelayMechanism::none;
    const bool towardsSlave = port.portState == PortState::uncalibrated || port.portState == PortState::slave;
    // Relies on the numeric order of the port states: everything from preMaster to passive counts
    // as the master side. States outside both groups keep the default timestamp mechanism.
    const bool towardsMaster = port.portState >= PortState::preMaster && port.portState <= PortState::passive;
    if (towardsSlave || towardsMaster) {
        const bool oneStep = towardsSlave ? values.slaveOneStep : values.masterOneStep;
        port.timestampMechanism = oneStep ? TimestampMechanism::oneStep : TimestampMechanism::twoStep;
    }
    std::uint16_t vlan = 0;
    // VLAN 1, the default VLAN on Cisco switches, is treated as no VLAN setting and leaves the
    // port's default.
    if (readUnsignedAs(*row, "vlan", vlan) && vlan != 1)
        port.vlanID = vlan;
    std::uint32_t version = 0;
    if (readUnsignedAs(*row, "version", version))
        port.version = static_cast<std::int32_t>(version);
    // The clock's domain is given only to v2 and v2.1 ports, so the version has to be read first.
    if (port.version == PtpVersion::v2 || port.version == PtpVersion::v2_1)
        port.domainNumber = values.domain;
    port.current = values.current;
    if (port.current.valid) {
        // Each port starts with a copy of the clock's values. A master port then loses the offset,
        // while a slave or uncalibrated port keeps it and takes the path delay from its own row.
        port.current.offsetFromMaster = towardsSlave ? port.current.offsetFromMaster : 0;
        port.current.meanPathDelay = 0;
        if (towardsSlave)
            readScaledNanoseconds(*row, "peer-mean-path-delay", port.current.meanPathDelay);
    }
    readIntegerAs(*row, "ann-intv", port.logAnnounceInterval);
    readIntegerAs(*row, "sync-intv", port.logSyncInterval);
    readIntegerAs(*row, "delay-req-intv", port.logMinDelayReqInterval);
    readUnsignedAs(*row, "ann-rx-tout", port.announceReceiptTimeout);
    port.timeProperties = values.timeProperties;
    // An uncalibrated port may become the slave port too, and the first one in answer order stays.
    if (clock.slavePort == PortIdentity::placeholderPort && towardsSlave)
        clock.slavePort = port.portNumber;
    // Marked only now, so that an answer refused further up doesn't block the number for a later
    // one.
    portTaken[port.portNumber] = true;
    clock.ports.push_back(std::move(port));
}

} // namespace

void parseCiscoNexusResponse(SupervisionResponse& response)
{
    const Appliance* owner = response.owner;
    const nlohmann::json& data = response.data;
    if (!owner || response.interfaceType != interface::InterfaceType::jsonRpc || !data.is_array())
        return;
    const nlohmann::json& commands = owner->type == ApplianceType::ciscoNexusLegacy
                                         ? interface::ciscoNexusLegacyCommands
                                         : interface::ciscoNexusCommands;
    // With three stored interfaces there must be 5 + 3 = 8 answers. The command table is checked
    // as well, because its length is what puts the first port answer at position 5.
    if (commands.size() != nexusFirstPort || data.size() != nexusFirstPort + owner->portConfigs.size())
        return;
    // Only the five fixed answers are required to be filled; readNexusPort judges the port answers
    // one by one.
    for (std::size_t i = 0; i < nexusFirstPort; ++i)
        if (!data[i].is_object() || data[i].empty())
            return;

    SupervisedClock clock;
    std::string text;
    if (readText(data[nexusClock], "clock-id", text))
        clock.localQuality.grandmasterIdentity = parseClockIdentity(text);
    if (isClockIdentityEmpty(clock.clockIdentity()))
        return;

    for (const nlohmann::json* row : nexusRows(data[nexusInterfaces])) {
        if (!readText(*row, "ptp-ifindex", text))
            continue;
        PortConfig config(owner->type, clock, text);
        if (const nlohmann::json* transport = findMember(*row, "transport"))
            config.properties["transport"] = *transport;
        response.portConfigs.push_back(std::move(config));
    }
    // Past this check the new configs match the stored list the port commands were made from, so
    // the same index serves both configs and port answers.
    if (!samePortConfigs(response.portConfigs, owner->portConfigs)) {
        qlog().debug("New port config detected for %s appliance %s, send new request for all port details",
                     applianceTypeName(owner->type), response.address.c_str());
        return;
    }

    // Tested after the list comparison, so a changed interface list is reported whatever the
    // device type is.
    if (!readText(data[nexusClock], "device-type", text) || text != "bc")
        return;
    clock.type = DeviceType::boundaryClock;
    NexusClockValues values;
    std::int64_t domain = 0;
    // Unsigned 32-bit; all bits set (-1) means none.
    if (!readInteger(data[nexusClock], "domain-id", domain) || domain < 0 ||
        domain >= static_cast<std::int64_t>(std::numeric_limits<std::uint32_t>::max()))
        return;
    values.domain = static_cast<std::int32_t>(static_cast<std::uint32_t>(domain));

    readNexusHardware(data[nexusHardware], clock);
    readNexusClock(data[nexusClock], clock, values);
    readNexusParent(data[nexusParent], clock);
    readNexusTimeProperties(data[nexusTimeProperties], values.timeProperties);
    // 65536 entries, one for each 16-bit port number, so a port number can index it directly.
    std::vector<bool> portTaken(0x10000);
    for (std::size_t i = 0; i < response.portConfigs.size(); ++i)
        readNexusPort(data[nexusFirstPort + i], response.portConfigs[i], values, response.segmentID, clock, portTaken);
    if (clock.isValid())
        response.clocks.push_back(std::move(clock));
}

} // namespace qv2::supervision
