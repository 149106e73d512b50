// Answers of a Zelmar veloBrix time server: one GET "/api/state" listing the PTP instances
// with their data sets, the network interfaces and the system. Each instance becomes a
// port; ports are grouped by clock identity, and a port finds its address and VLAN in the
// interface list through its interface label.
#include "supervision/ResponseParsers.h"

#include <charconv>
#include <cstdlib>
#include <string>
#include <string_view>

#include "foundation/Text.h"
#include "model/Device.h"
#include "core/ConfigVocabulary.h"
#include "supervision/JsonRead.h"
#include "supervision/ResponseClockIndex.h"
#include "supervision/ResponseNumbers.h"
#include "supervision/SupervisionResponse.h"

namespace qv2::supervision {

namespace {

using json = nlohmann::json;
using model::parseClockIdentity;

// The time-property flags in bit order.
constexpr const char* veloBrixTimeFlags[] = {"isLeap61",       "isLeap59",        "isUTCOffsetValid",
                                             "isPTPTimescale", "isTimeTraceable", "isFreqTraceable"};

// "networkingProtocol" substrings, tested in this order.
struct VeloBrixProtocol {
    // Searched with case anywhere in the text. If no row matches, the port keeps its initial
    // transport.
    const char* pattern;
    std::int32_t transport;
};
constexpr VeloBrixProtocol veloBrixProtocols[] = {
    {"IPv4", Transport::ipv4},
    {"IPv6", Transport::ipv6},
    {"IEEE 802.3", Transport::ieee8023},
};

// Versions 2 and 2.1 carry a domain number and announce data; version 1 a subdomain name.
bool veloBrixIsVersion2(std::int32_t version)
{
    // Clearing bit 4 removes the minor version 1 from the high half of the byte: 0x12 and 0x02
    // both become 0x02, while 0x01 stays 0x01.
    return (version & ~0x10) == PtpVersion::v2;
}

// An interval text such as "-3 (125 ms)": the part before the first blank as a decimal
// integer, 0 when it does not start with one.
std::int8_t veloBrixInterval(std::string_view text)
{
    // Without a blank, find returns npos and substr takes the whole text, so a bare "-3" works as
    // well as "-3 (125 ms)".
    const std::string_view word = text.substr(0, text.find(' '));
    long long value = 0;
    // std::from_chars accepts a minus but no plus sign and stops at the first character that is
    // not a digit: "2s" gives 2, "+1" gives an error and therefore 0.
    const auto result = std::from_chars(word.data(), word.data() + word.size(), value);
    return static_cast<std::int8_t>(result.ec == std::errc() ? value : 0);
}

// The hexadecimal code between the first "0x" and the next ")", as in "GPS (0x20)".
void veloBrixTimeSource(std::string_view text, std::uint8_t& target)
{
    // For "GPS (0x20)" start is 5 and end is 9, so two characters from position 7 are taken, "20",
    // and 0x20 is stored. If either mark is missing, the target keeps its value.
    const std::size_t start = text.find("0x");
    if (start == std::string_view::npos)
        return;
    const std::size_t end = text.find(')', start + 2);
    if (end == std::string_view::npos)
        return;
    // Copied into a string because strtoull needs a terminating zero, which a view into a longer
    // text does not provide.
    const std::string digits(text.substr(start + 2, end - start - 2));
    target = static_cast<std::uint8_t>(std::strtoull(digits.c_str(), nullptr, 16));
}

// Stores a number in a field of whatever width it has, and leaves the field alone when the key
// cannot be read. The cast keeps the low bits, so 300 becomes 44 in an 8-bit field.
template <typename T>
void veloBrixUnsigned(const json& object, std::string_view key, T& target)
{
    std::uint64_t value = 0;
    if (readUnsigned(object, key, value))
        target = static_cast<T>(value);
}

void readVeloBrixCurrent(const json& current, SupervisedPort::CurrentData& target)
{
    std::uint64_t steps = 0;
    // The step count alone marks the data set valid; delay and offset are stored whether or not it
    // was present.
    if (readUnsigned(current, "stepsRemoved", steps)) {
        target.stepsRemoved = static_cast<std::uint16_t>(steps);
        target.valid = true;
    }
    std::int64_t nanoseconds = 0;
    // This server reports plain nanoseconds, so they are converted to the time interval unit that
    // the port's delay and offset are held in.
    if (readIntegerSaturated(current, "meanPathDelayNs", nanoseconds))
        target.meanPathDelay = nanosecondsToTimeInterval(nanoseconds);
    if (readIntegerSaturated(current, "offsetFromMasterNs", nanoseconds))
        target.offsetFromMaster = nanosecondsToTimeInterval(nanoseconds);
}

void readVeloBrixTimeProperties(const json& properties, SupervisedPort::TimeProperties& target)
{
    std::uint64_t offset = 0;
    // Marks the data set valid; the time source and flags below do not.
    if (readUnsigned(properties, "currentUTCOffset", offset)) {
        target.currentUtcOffset = static_cast<std::int16_t>(offset);
        target.valid = true;
    }
    std::string text;
    // Only the code in parentheses is used, not the name before it, so unfamiliar names still work
    // as long as the code is there.
    if (readText(properties, "timeSource", text))
        veloBrixTimeSource(text, target.timeSource);
    for (std::size_t bit = 0; bit < std::size(veloBrixTimeFlags); ++bit) {
        bool set = false;
        // The table index is the bit number: "isFreqTraceable" is index 5, so true adds 0x20, and
        // "isUTCOffsetValid" is index 2, so false removes 0x04. A flag that is missing keeps its
        // bit.
        if (readFlag(properties, veloBrixTimeFlags[bit], set))
            target.flags = static_cast<std::uint8_t>(set ? target.flags | (1u << bit) : target.flags & ~(1u << bit));
    }
}

// Writes only the fields whose keys are found, so the caller has to reset the target first.
void readVeloBrixParent(const json& parent, ParentData& target)
{
    std::string text;
    if (readText(parent, "gmClockID", text))
        target.grandmasterIdentity = parseClockIdentity(text);
    veloBrixUnsigned(parent, "gmClockClass", target.grandmasterClockClass);
    veloBrixUnsigned(parent, "gmClockVariance", target.grandmasterClockVariance);
    veloBrixUnsigned(parent, "gmPriority1", target.grandmasterPriority1);
    veloBrixUnsigned(parent, "gmPriority2", target.grandmasterPriority2);
    if (readText(parent, "gmClockAccuracy", text))
        target.grandmasterClockAccuracy = clockAccuracyFromSymbol(text);
    if (readText(parent, "parentClockID", text))
        target.parentPortIdentity.clockIdentity = parseClockIdentity(text);
    std::uint64_t port = 0;
    if (readUnsigned(parent, "parentPortID", port)) {
        // A reported 0 is replaced by the placeholder. A missing key leaves the 0 set by the
        // caller, so the two cases stay apart.
        const auto number = static_cast<std::uint16_t>(port);
        target.parentPortIdentity.portNumber = number == 0 ? PortIdentity::placeholderPort : number;
    }
    readFlag(parent, "isStatsValid", target.parentStats);
    std::int64_t rate = 0;
    if (readInteger(parent, "parentPhaseChangeRate", rate))
        target.observedParentClockPhaseChangeRate = static_cast<std::int32_t>(rate);
    veloBrixUnsigned(parent, "parentLogVariance", target.observedParentOffsetScaledLogVariance);
}

// The port's address and VLAN from the first interface whose name is its label or a prefix
// of it, and from that interface's virtual interface with the same label.
void findVeloBrixAddress(const json& interfaces, const std::string& label, SupervisedPort& port)
{
    // The list order matters: the first interface that matches ends the search on every path, even
    // if it yields no address.
    for (const json& element : interfaces) {
        std::string name;
        readText(element, "name", name);
        // Compares only the leading part of the label: the name "lan0" fits the label "lan0:1",
        // but a name longer than the label cannot match.
        if (label.compare(0, name.size(), name) != 0)
            continue;
        // The MAC address belongs to the physical interface. If the label names that interface
        // itself the search is done; otherwise it goes on to the virtual interface for the VLAN.
        if (port.transport == Transport::ieee8023) {
            readText(element, "macAddress", port.address);
            if (name == label)
                return;
        }
        const json* virtualInterfaces = findMember(element, "virtualInterfaces");
        if (!virtualInterfaces || !virtualInterfaces->is_array())
            return;
        for (const json& candidate : *virtualInterfaces) {
            std::string candidateLabel;
            if (!readText(candidate, "label", candidateLabel) || candidateLabel != label)
                continue;
            // Limited to the IP transports so that the MAC address stored above is not overwritten
            // for an IEEE 802.3 port.
            if (port.transport == Transport::ipv4 || port.transport == Transport::ipv6)
                readText(candidate, "ipAddress", port.address);
            bool vlan = false;
            std::uint64_t vlanID = 0;
            // A VLAN ID is taken only when the virtual interface reports VLAN use as true.
            if (readFlag(candidate, "vlan", vlan) && vlan && readUnsigned(candidate, "vlanID", vlanID))
                port.vlanID = static_cast<std::uint16_t>(vlanID);
            return;
        }
        return;
    }
}

// Needs the port's state, version and delay mechanism to be set already, since all three decide
// which keys are read.
void readVeloBrixIntervals(const json& portData, SupervisedPort& port)
{
    std::string text;
    const std::int32_t state = port.portState;
    const bool version2 = veloBrixIsVersion2(port.version);
    if (state == PortState::preMaster || state == PortState::master || state == PortState::passive) {
        if (readText(portData, "syncInterval", text))
            port.logSyncInterval = veloBrixInterval(text);
        // A version 1 port keeps its initial announce interval even if the answer contains one.
        if (version2 && readText(portData, "announceInterval", text))
            port.logAnnounceInterval = veloBrixInterval(text);
    }
    // Peer delay is read in any state and goes into the same field as the end-to-end interval,
    // which is read only in the three states below.
    if (port.delayMechanism == DelayMechanism::p2p) {
        if (readText(portData, "minPeerDelayReqInterval", text))
            port.logMinDelayReqInterval = veloBrixInterval(text);
    } else if (state == PortState::listening || state == PortState::uncalibrated || state == PortState::slave) {
        if (readText(portData, "minDelayReqInterval", text))
            port.logMinDelayReqInterval = veloBrixInterval(text);
    }
    if (version2)
        veloBrixUnsigned(portData, "announceReceiptTimeout", port.announceReceiptTimeout);
}

// The descriptions of a clock from the system part and the host name from the device part.
void describeVeloBrixClock(const json& device, SupervisedClock& clock)
{
    if (const json* system = findMember(device, "system")) {
        if (const json* hardware = findMember(*system, "hardware"))
            readText(*hardware, "modelName", clock.modelName);
        if (const json* firmware = findMember(*system, "firmware")) {
            // The three revisions of the clock all come from the firmware part; only the model
            // name comes from the hardware part. A missing key leaves its field as it was.
            readText(*firmware, "qzlOsTarget", clock.hardwareRevision);
            readText(*firmware, "version", clock.softwareRevision);
            readText(*firmware, "fpgaVersion", clock.firmwareRevision);
        }
    }
    // Looked up separately from the system part, so a missing system does not cost the clock its
    // host name.
    if (const json* network = findMember(device, "network"))
        if (const json* main = findMember(*network, "main"))
            readText(*main, "hostname", clock.hostName);
}

void parseVeloBrixInstance(SupervisionResponse& response, ResponseClockIndex& index, const json& device,
                           const json& instance)
{
    const json* defaults = findMember(instance, "defaultDataset");
    const json* portData = findMember(instance, "portDataset");
    // Only these two data sets are required. The current, time-property and parent data sets are
    // optional and tested where they are read.
    if (!defaults || !defaults->is_object() || !portData || !portData->is_object())
        return;
    ClockIdentity identity{};
    std::uint16_t portNumber = 0;
    if (!readPortIdentity(*portData, "clockID", "portID", identity, portNumber))
        return;
    std::string text;

    // A clock found in the list is used at once: the pointer dies when the list grows.
    SupervisedClock fresh;
    // Negative when no clock has this identity yet. The pointer below then stays null until it is
    // aimed at fresh, so the code that follows can treat both cases alike.
    const std::ptrdiff_t found = index.findClock(identity);
    SupervisedClock* clock = found < 0 ? nullptr : &response.clocks[static_cast<std::size_t>(found)];
    const bool isNew = clock == nullptr;
    if (isNew) {
        fresh.localQuality.grandmasterIdentity = identity;
        fresh.manufacturer = "Zelmar";
        clock = &fresh;
    }
    // A repeated port of a known clock is dropped before it can add a port configuration; the
    // first instance read is kept.
    if (!isNew && index.hasPort(static_cast<std::size_t>(found), portNumber))
        return;
    std::string label;
    readText(instance, "intfLabel", label);
    if (!label.empty()) {
        // Recorded before the port is checked, so the entry stays even if the instance is dropped
        // afterwards. A new clock has only its identity and manufacturer filled in at this point.
        response.portConfigs.emplace_back(ApplianceType::zelmarVeloBrix, *clock, label);
        response.portConfigs.back().interfaceIndex = portNumber;
    }

    SupervisedPort port;
    port.portNumber = portNumber;
    port.segmentID = response.segmentID;
    // "Passive Slave" is mapped by hand to the slave state and must match exactly; other names go
    // through the common table lookup.
    if (readText(*portData, "portState", text))
        port.portState = text == "Passive Slave" ? PortState::slave : portStateFromName(text);
    // Returning here drops a new clock as well, since fresh has not reached the list or the index.
    // A later instance with the same identity can still introduce it.
    if (!port.isValid())
        return;
    if (port.portState == PortState::slave && isNew)
        clock->slavePort = portNumber;

    // Read this early because the choice between domain number and subdomain name, and later the
    // intervals, depend on the version.
    veloBrixUnsigned(*portData, "versionNumber", port.version);
    // 0x100 is the sdoId of IEEE 802.1AS. Other profile texts leave the field at its initial
    // value.
    if (readText(instance, "profile", text) && text == "IEEE 802.1AS")
        port.sdoID = 0x100;
    if (veloBrixIsVersion2(port.version))
        veloBrixUnsigned(*defaults, "domainNumber", port.domainNumber);
    else
        readText(*defaults, "subdomainName", port.subdomainName);
    // The transport has to be settled before the address search, which uses it to choose between
    // MAC and IP address.
    if (readText(instance, "networkingProtocol", text))
        for (const VeloBrixProtocol& row : veloBrixProtocols)
            if (text.find(row.pattern) != std::string::npos) {
                port.transport = row.transport;
                break;
            }
    if (!label.empty())
        if (const json* network = findMember(device, "network"))
            if (const json* interfaces = findMember(*network, "interfaces"); interfaces && interfaces->is_array())
                findVeloBrixAddress(*interfaces, label, port);

    bool twoStep = false;
    if (readFlag(*defaults, "isTwoStep", twoStep))
        port.timestampMechanism = twoStep ? TimestampMechanism::twoStep : TimestampMechanism::oneStep;
    // The whole text must match, ignoring case; anything else leaves the mechanism unchanged.
    if (readText(*portData, "delayMechanism", text)) {
        if (equalsIgnoringCase(text, "E2E"))
            port.delayMechanism = DelayMechanism::e2e;
        else if (equalsIgnoringCase(text, "P2P"))
            port.delayMechanism = DelayMechanism::p2p;
    }
    // Quality is taken from the introducing instance alone, so later ports of the same clock do
    // not overwrite it.
    if (isNew) {
        ClockQuality& quality = clock->localQuality;
        std::uint64_t clockClass = 0;
        // Any readable class marks the quality valid, including 0.
        if (readUnsigned(*defaults, "clockClass", clockClass)) {
            quality.clockClass = static_cast<std::uint8_t>(clockClass);
            quality.valid = 1;
        }
        if (readText(*defaults, "clockAccuracy", text))
            quality.clockAccuracy = clockAccuracyFromSymbol(text);
        veloBrixUnsigned(*defaults, "clockVariance", quality.clockVariance);
        veloBrixUnsigned(*defaults, "priority1", quality.priority1);
        veloBrixUnsigned(*defaults, "priority2", quality.priority2);
    }
    if (const json* current = findMember(instance, "currentDataset"); current && current->is_object())
        readVeloBrixCurrent(*current, port.current);
    if (const json* properties = findMember(instance, "timePropertiesDataset"); properties && properties->is_object())
        readVeloBrixTimeProperties(*properties, port.timeProperties);
    // Runs after state, version and delay mechanism have been stored in the port.
    readVeloBrixIntervals(*portData, port);

    clock->ports.push_back(std::move(port));
    if (!isNew) {
        // The port goes into the index as well as the list, or the duplicate test above would miss
        // a later repeat.
        index.addPort(static_cast<std::size_t>(found), portNumber);
        return;
    }
    // Tested once the port has been added and before parent data and descriptions are read, so
    // those have no part in the decision.
    if (!fresh.isValid())
        return;
    // Reset first so that the clock starts from zeros, whether or not the parent data set is
    // present.
    fresh.parent = ParentData{};
    fresh.parent.parentPortIdentity.portNumber = 0;
    if (const json* parent = findMember(instance, "parentDataset"); parent && parent->is_object())
        readVeloBrixParent(*parent, fresh.parent);
    describeVeloBrixClock(device, fresh);
    response.clocks.push_back(std::move(fresh));
    // Registers the position of the clock just pushed, so it has to come after the push: the first
    // clock in an empty list is at 0.
    index.addClock(response.clocks.back(), response.clocks.size() - 1);
}

} // namespace

// Returns without adding anything when the interface type is not 0 or the answer has no instance
// list.
void parseZelmarVeloBrixResponse(SupervisionResponse& response)
{
    const json& answer = response.data;
    if (response.interfaceType != 0 || !answer.is_object())
        return;
    const json* device = findMember(answer, "data");
    const json* ptp = device ? findMember(*device, "ptp") : nullptr;
    const json* instances = ptp ? findMember(*ptp, "instances") : nullptr;
    if (!ptp || !ptp->is_object() || !instances || !instances->is_array())
        return;
    // Shared by the whole loop, which is how instances with the same clock identity end up as
    // ports of one clock.
    ResponseClockIndex index(response);
    for (const json& instance : *instances)
        parseVeloBrixInstance(response, index, *device, instance);
}

} // namespace qv2::supervision
