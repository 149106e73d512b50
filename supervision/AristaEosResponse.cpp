// Arista EOS switches (eAPI): eight show commands answered in one array, in command
// order. The switch is one clock with a port per PTP interface; its interfaces are
// numbered from their names (module, sub-port and port packed into 16 bits).
#include "supervision/ResponseParsers.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <strings.h>

#include <unordered_map>
#include <vector>

#include "core/ConfigVocabulary.h"
#include "model/Device.h"
#include "supervision/Appliance.h"
#include "supervision/JSONRPC.h"
#include "supervision/JsonRead.h"
#include "supervision/SupervisionResponse.h"

namespace qv2::supervision {

using model::DeviceType;
using model::parseClockIdentity;

namespace {

// Positions of the answers in the command table.
enum AristaAnswer : std::size_t {
    // These values index the answer array, which follows the command table, so a command moved
    // there must move here too. aristaSourceIp must stay the highest, because
    // parseAristaEosResponse() checks the array size against it.
    aristaVersion = 0,
    aristaHostname = 1,
    aristaPtp = 2,
    aristaLocalClock = 3,
    aristaParent = 4,
    aristaTimeProperties = 5,
    aristaVlans = 6,
    aristaSourceIp = 7,
};

// "ptpMode": the clock's device type and a delay mechanism for every port (0: each
// interface's own).
struct AristaMode {
    const char* name;
    std::int32_t deviceType;
    std::int32_t delayMechanism;
};
constexpr AristaMode aristaModes[] = {
    {"ptpBoundaryClock", DeviceType::boundaryClock, DelayMechanism::none},
    {"ptpGeneralized", DeviceType::boundaryClock, DelayMechanism::p2p},
    {"ptpEndToEndTransparentClock", DeviceType::transparentClock, DelayMechanism::e2e},
    {"ptpPeerToPeerTransparentClock", DeviceType::transparentClock, DelayMechanism::p2p},
};

// Interface texts compared ignoring case.
struct AristaWord {
    const char* text;
    std::int32_t value;
};
constexpr AristaWord aristaDelayMechanisms[] = {{"e2e", DelayMechanism::e2e}, {"p2p", DelayMechanism::p2p}};
constexpr AristaWord aristaTransports[] = {
    {"layer2", Transport::ieee8023}, {"ipv4", Transport::ipv4}, {"ipv6", Transport::ipv6}};

template <std::size_t N>
std::int32_t aristaWordValue(const AristaWord (&table)[N], const nlohmann::json& object, std::string_view key)
{
    std::string text;
    // A missing key and an unlisted word both end as 0, so the caller cannot tell them apart.
    if (!readText(object, key, text))
        return 0;
    for (const AristaWord& word : table)
        if (strcasecmp(text.c_str(), word.text) == 0)
            return word.value;
    return 0;
}

// Values the answer at position 2 gives for every port.
struct AristaClockSummary {
    SupervisedPort::CurrentData current;
    // Stays at the placeholder unless the summary names a slave port.
    std::uint16_t slavePort = PortIdentity::placeholderPort;
    std::int32_t delayOverride = DelayMechanism::none;
};

void readAristaDeviceTexts(const nlohmann::json& version, const nlohmann::json& host, SupervisedClock& clock)
{
    readText(version, "mfgName", clock.manufacturer);
    readText(version, "modelName", clock.modelName);
    readText(version, "hardwareRevision", clock.hardwareRevision);
    readText(version, "version", clock.softwareRevision);
    readText(version, "internalVersion", clock.firmwareRevision);
    std::string mac;
    unsigned m[6] = {};
    // All six bytes must parse, or the identity stays as it was. The address 00:11:22:33:44:55
    // becomes 00 11 22 FF FF 33 44 55. This is a fallback: readAristaSummary() runs later and
    // overwrites it when the switch gives a clockIdentity.
    if (readText(version, "systemMacAddress", mac) &&
        std::sscanf(mac.c_str(), "%02x:%02x:%02x:%02x:%02x:%02x", &m[0], &m[1], &m[2], &m[3], &m[4], &m[5]) == 6) {
        clock.localQuality.grandmasterIdentity = {
            static_cast<std::uint8_t>(m[0]), static_cast<std::uint8_t>(m[1]), static_cast<std::uint8_t>(m[2]), 0xFF,
            0xFF, static_cast<std::uint8_t>(m[3]), static_cast<std::uint8_t>(m[4]), static_cast<std::uint8_t>(m[5])};
    }
    readText(host, "hostname", clock.hostName);
}

// The slave port text "Ethernet12" as the number 12; a number outside 16 bits names no port.
std::uint16_t aristaSlavePortNumber(std::string text)
{
    if (text.rfind("Ethernet", 0) == 0)
        text.erase(0, 8);
    // strtol() sets errno on overflow but does not clear it, so an old ERANGE would reject a good
    // number. Text without leading digits gives 0, which matches no port, as readAristaInterface()
    // drops index 0.
    errno = 0;
    const long number = std::strtol(text.c_str(), nullptr, 10);
    if (errno == ERANGE || number < 0 || number > 0xFFFF)
        return PortIdentity::placeholderPort;
    return static_cast<std::uint16_t>(number);
}

// Identity and device type go straight into the clock. Path delay, offset, steps and slave port
// wait in the summary, because the ports they belong to have not been read yet.
AristaClockSummary readAristaSummary(const nlohmann::json& ptp, SupervisedClock& clock)
{
    AristaClockSummary summary;
    const nlohmann::json* clockSummary = findMember(ptp, "ptpClockSummary");
    if (clockSummary && clockSummary->is_object()) {
        std::string text;
        if (readText(*clockSummary, "clockIdentity", text))
            clock.localQuality.grandmasterIdentity = parseClockIdentity(text);
        readScaledNanoseconds(*clockSummary, "meanPathDelay", summary.current.meanPathDelay);
        readScaledNanoseconds(*clockSummary, "offsetFromMaster", summary.current.offsetFromMaster);
        // Only stepsRemoved decides validity; a missing delay or offset does not change it.
        summary.current.valid = readUnsignedAs(*clockSummary, "stepsRemoved", summary.current.stepsRemoved);
        if (readText(*clockSummary, "slavePort", text))
            summary.slavePort = aristaSlavePortNumber(text);
    }
    std::string mode;
    // An unlisted mode leaves clock.type unchanged and the override at none, so each interface's
    // own "delayMechanism" counts.
    if (readText(ptp, "ptpMode", mode))
        for (const AristaMode& row : aristaModes)
            if (mode == row.name) {
                clock.type = row.deviceType;
                summary.delayOverride = row.delayMechanism;
            }
    return summary;
}

// indexSeen marks the interface indices of the response's PortConfigs: an answer may name
// many interfaces, and a look-up per name through the list would cost its square.
void readAristaInterface(SupervisionResponse& response, std::int32_t type, const std::string& name,
                         const nlohmann::json& entry, const AristaClockSummary& summary, SupervisedClock& clock,
                         std::vector<bool>& indexSeen)
{
    // The index is derived from the interface name, and 0 is skipped. When two names give the same
    // index, the first one wins and the later one adds neither a port nor a PortConfig.
    PortConfig config(type, clock, name);
    if (config.interfaceIndex == 0 || indexSeen[config.interfaceIndex])
        return;
    indexSeen[config.interfaceIndex] = true;
    SupervisedPort port;
    port.portNumber = config.interfaceIndex;
    port.version = PtpVersion::v2;
    port.segmentID = response.segmentID;
    // Ports of a transparent clock take no master or slave role, so they count as enabled, and
    // neither "portState" nor the summary's current data is used.
    if (clock.type == DeviceType::transparentClock) {
        port.portState = PortState::enabled;
    } else {
        std::string state;
        if (readText(entry, "portState", state)) {
            // "psSlave" becomes "Slave" before the name is looked up.
            if (state.rfind("ps", 0) == 0)
                state.erase(0, 2);
            port.portState = portStateFromName(state);
        }
        // The switch reports one set of current data for the whole clock, so each port starts with
        // a copy. Only a slave or uncalibrated port measures against a master; the others get
        // offset and path delay zeroed but keep stepsRemoved and the valid mark.
        port.current = summary.current;
        if (port.portState != PortState::uncalibrated && port.portState != PortState::slave) {
            port.current.offsetFromMaster = 0;
            port.current.meanPathDelay = 0;
        }
    }
    // In mode "ptpGeneralized" each port gets p2p whatever its entry says; in "ptpBoundaryClock"
    // the entry's own word decides.
    port.delayMechanism = summary.delayOverride != DelayMechanism::none
                              ? summary.delayOverride
                              : aristaWordValue(aristaDelayMechanisms, entry, "delayMechanism");
    port.transport = aristaWordValue(aristaTransports, entry, "transportMode");
    if (port.isValid()) {
        clock.ports.push_back(port);
        // Done only for a port that was just added, so a slave port set here can be found in
        // clock.ports.
        if (summary.slavePort == config.interfaceIndex)
            clock.slavePort = config.interfaceIndex;
    }
    // Kept even when the port is not valid: Appliance::update() compares these lists to notice a
    // changed set of interfaces, whether or not each one yields a port.
    response.portConfigs.push_back(std::move(config));
}

void readAristaLocalClock(const nlohmann::json& answer, SupervisedClock& clock)
{
    const nlohmann::json* local = findMember(answer, "ptpOrdinaryOrBoundaryClock");
    if (!local || !local->is_object())
        return;
    ClockQuality& quality = clock.localQuality;
    const nlohmann::json* clockQuality = findMember(*local, "clockQuality");
    if (clockQuality && clockQuality->is_object()) {
        readUnsignedAs(*clockQuality, "clockClass", quality.clockClass);
        readUnsignedAs(*clockQuality, "accuracy", quality.clockAccuracy);
        readUnsignedAs(*clockQuality, "offsetScaledLogVariance", quality.clockVariance);
        // A clock class of 0 counts as no quality data; the priorities below are read regardless.
        quality.valid = quality.clockClass != 0;
    }
    readUnsignedAs(*local, "priority1", quality.priority1);
    readUnsignedAs(*local, "priority2", quality.priority2);
    // The switch gives one domain for the clock, but it is stored per port. The ports must
    // therefore exist by now; one added later would miss it.
    std::uint32_t domain = 0;
    if (readUnsignedAs(*local, "domainNumber", domain))
        for (SupervisedPort& port : clock.ports)
            port.domainNumber = static_cast<std::int32_t>(domain);
}

void readAristaParent(const nlohmann::json& answer, SupervisedClock& clock)
{
    const nlohmann::json* parent = findMember(answer, "parent");
    if (!parent || !parent->is_object())
        return;
    ParentData& data = clock.parent;
    std::string text;
    if (readText(*parent, "gmClockIdentity", text))
        data.grandmasterIdentity = parseClockIdentity(text);
    const nlohmann::json* quality = findMember(*parent, "gmClockQuality");
    if (quality && quality->is_object()) {
        readUnsignedAs(*quality, "clockClass", data.grandmasterClockClass);
        readUnsignedAs(*quality, "accuracy", data.grandmasterClockAccuracy);
        readUnsignedAs(*quality, "offsetScaledLogVariance", data.grandmasterClockVariance);
    }
    readUnsignedAs(*parent, "gmPriority1", data.grandmasterPriority1);
    readUnsignedAs(*parent, "gmPriority2", data.grandmasterPriority2);
    if (readText(*parent, "parentClockIdentity", text))
        data.parentPortIdentity.clockIdentity = parseClockIdentity(text);
    // A reported port number of 0 is replaced by the placeholder. The test applies only when the
    // key was read, so a missing key leaves the number untouched.
    if (readUnsignedAs(*parent, "parentPortNumber", data.parentPortIdentity.portNumber) &&
        data.parentPortIdentity.portNumber == 0)
        data.parentPortIdentity.portNumber = PortIdentity::placeholderPort;
    readText(*parent, "parentIpAddr", clock.parentAddress);
}

// Flag keys of "timeProperty" and their bits.
struct AristaTimeFlag {
    const char* key;
    std::uint8_t bit;
};
constexpr AristaTimeFlag aristaTimeFlags[] = {
    {"leap61", SupervisedPort::leap61},
    {"leap59", SupervisedPort::leap59},
    {"currentUtcOffsetValid", SupervisedPort::currentUtcOffsetValid},
    {"ptpTimescale", SupervisedPort::ptpTimescale},
    {"timeTraceable", SupervisedPort::timeTraceable},
    {"frequencyTraceable", SupervisedPort::frequencyTraceable},
};

void readAristaTimeProperties(const nlohmann::json& answer, SupervisedClock& clock)
{
    const nlohmann::json* properties = findMember(answer, "timeProperty");
    if (!properties || !properties->is_object())
        return;
    // Collected in a local group and copied to the ports only at the end: without a nonzero
    // timeSource the early return drops the offset and flags as well, and the ports keep what they
    // had.
    SupervisedPort::TimeProperties group;
    readIntegerAs(*properties, "currentUtcOffset", group.currentUtcOffset);
    for (const AristaTimeFlag& flag : aristaTimeFlags) {
        bool set = false;
        // The value is tested as well as the key: "leap61" false with "ptpTimescale" true sets
        // only the ptpTimescale bit.
        if (readFlag(*properties, flag.key, set) && set)
            group.flags |= flag.bit;
    }
    readUnsignedAs(*properties, "timeSource", group.timeSource);
    if (group.timeSource == 0)
        return;
    group.valid = true;
    for (SupervisedPort& port : clock.ports)
        port.timeProperties = group;
}

void readAristaVlans(const nlohmann::json& answer, std::int32_t type, SupervisedClock& clock)
{
    const nlohmann::json* interfaces = findMember(answer, "interfaces");
    if (!interfaces || !interfaces->is_object())
        return;
    // The clock's ports by number (the first of a number, as findPort gives it).
    std::unordered_map<std::uint16_t, std::size_t> portAt;
    // Positions can be stored because no port is added or removed while the map is in use.
    for (std::size_t i = 0; i < clock.ports.size(); ++i)
        portAt.emplace(clock.ports[i].portNumber, i);
    for (const auto& [name, entry] : interfaces->items()) {
        // The temporary PortConfig turns the name into a number by the same rule as in
        // readAristaInterface(), so both answers meet on the same port.
        const std::uint16_t index = PortConfig(type, clock, name).interfaceIndex;
        const nlohmann::json* vlans = findMember(entry, "vlans");
        // A VLAN is taken only from a list of exactly one: [10] gives vlanID 10, while [10, 20]
        // names no single VLAN and leaves the port as it is.
        if (index == 0 || !vlans || !vlans->is_array() || vlans->size() != 1)
            continue;
        const auto found = portAt.find(index);
        if (found == portAt.end())
            continue;
        // readUnsignedAs() looks values up by key, so the bare list element is wrapped in an
        // object to go through the same conversion as other numbers.
        const nlohmann::json single = {{"vlan", vlans->front()}};
        readUnsignedAs(single, "vlan", clock.ports[found->second].vlanID);
    }
}

} // namespace

void parseAristaEosResponse(SupervisionResponse& response)
{
    // A response without an owner gets the invalid type, and its length is then compared with
    // aristaEosCommands.
    const std::int32_t type = response.owner ? response.owner->type : ApplianceType::invalid;
    const nlohmann::json& commands =
        type == ApplianceType::aristaEosLegacy ? interface::aristaEosLegacyCommands : interface::aristaEosCommands;
    const nlohmann::json& data = response.data;
    // Answers are known only by their position, so an array of another length than the table
    // cannot be assigned and is left unparsed. The last test makes sure that index 7 exists,
    // whatever the table's length.
    if (response.interfaceType != interface::InterfaceType::jsonRpc || !data.is_array() ||
        data.size() != commands.size() || data.size() <= aristaSourceIp)
        return;
    // One answer that is not an object rejects the whole response before anything is added to it.
    for (const nlohmann::json& answer : data)
        if (!answer.is_object())
            return;

    // The order matters. The summary sets clock.type and the delay override, which
    // readAristaInterface() needs. Domain, time properties, VLANs and source address are written
    // into clock.ports, so the interfaces must be read before them.
    SupervisedClock clock;
    readAristaDeviceTexts(data[aristaVersion], data[aristaHostname], clock);
    const AristaClockSummary summary = readAristaSummary(data[aristaPtp], clock);
    const nlohmann::json* interfaces = findMember(data[aristaPtp], "ptpIntfSummaries");
    // One bit for each 16-bit index, so the look-up needs no range check.
    std::vector<bool> indexSeen(0x10000);
    if (interfaces && interfaces->is_object())
        for (const auto& [name, entry] : interfaces->items())
            readAristaInterface(response, type, name, entry, summary, clock, indexSeen);
    readAristaLocalClock(data[aristaLocalClock], clock);
    readAristaParent(data[aristaParent], clock);
    readAristaTimeProperties(data[aristaTimeProperties], clock);
    readAristaVlans(data[aristaVlans], type, clock);
    std::string sourceIp;
    // The switch has one source address for all its ports; those on layer 2 are left out, as they
    // do not send over IP.
    if (readText(data[aristaSourceIp], "sourceIp", sourceIp) && !sourceIp.empty())
        for (SupervisedPort& port : clock.ports)
            if (port.transport != Transport::ieee8023)
                port.address = sourceIp;
    // A clock that is not valid is dropped, but the PortConfigs gathered on the way stay in the
    // response.
    if (clock.isValid())
        response.clocks.push_back(std::move(clock));
}

} // namespace qv2::supervision
