// Answers of a Cisco Catalyst switch over RESTCONF: four GETs (version, host name, platform
// components, switch PTP operational data) in request order. The switch has one clock;
// its data sets come from the operational data and apply to every port.
#include "supervision/ResponseParsers.h"

#include <charconv>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/ConfigVocabulary.h"
#include "supervision/JsonRead.h"
#include "supervision/ResponseNumbers.h"
#include "supervision/SupervisionResponse.h"

namespace qv2::supervision {

namespace {

using json = nlohmann::json;

// Turns the four RESTCONF answers into one SupervisedClock with its ports and appends it to the
// response. The entry point first settles identity, device type and the values shared by the
// ports, then readCatalystPort adds the ports and notes the first slave, and applyCatalystDataSets
// spreads the clock-wide data over them. The order matters, because the later steps read what the
// earlier ones stored in the clock. The clock is built locally and handed over at the very end, so
// a failed check on the way leaves response.clocks as it was. The constant tables map the switch's
// texts to codes.
struct CatalystDeviceType {
    const char* text;
    std::int32_t type;
    std::int32_t delayMechanism;
};
// A boundary clock has no delay mechanism of its own here: none tells readCatalystPort to decide
// port by port from the measured peer delay. The two transparent rows fix the mechanism for the
// whole clock.
constexpr CatalystDeviceType catalystDeviceTypes[] = {
    {"ptp-boundary-clock", 4, DelayMechanism::none},
    {"ptp-transparent-clock-e2e", 5, DelayMechanism::e2e},
    {"ptp-transparent-clock-p2p", 5, DelayMechanism::p2p},
};
// Has to equal the type in the transparent rows above, since readCatalystPort compares the clock
// type with it to report ports as enabled.
constexpr std::int32_t catalystTransparentClock = 5;

// The states a port reports; a transparent clock's ports are all Enabled.
struct CatalystPortState {
    const char* text;
    std::int32_t state;
};
constexpr CatalystPortState catalystPortStates[] = {
    {"ptp-port-state-initializing", PortState::initializing},
    {"ptp-port-state-listening", PortState::listening},
    {"ptp-port-state-master", PortState::master},
    {"ptp-port-state-passive", PortState::passive},
    {"ptp-port-state-uncalibrated", PortState::uncalibrated},
    {"ptp-port-state-slave", PortState::slave},
};
// Kept apart from the table because a port with this state is dropped before the look-up, on a
// transparent clock too.
constexpr std::string_view catalystFaulty = "ptp-port-state-faulty";

// Substrings of "time-source", tested in this order.
struct CatalystTimeSource {
    const char* first;
    // An alternative to first, either one is enough for a match; null when the row has a single
    // word.
    const char* second;
    std::uint8_t code;
};
constexpr CatalystTimeSource catalystTimeSources[] = {
    {"atomic", nullptr, 0x10},     {"gps", "gnss", 0x20},    {"terrestrial", "radio", 0x30},
    {"serial", "code", 0x39},      {"ptp", nullptr, 0x40},   {"ntp", nullptr, 0x50},
    {"hand", "set", 0x60},         {"other", nullptr, 0x90}, {"internal", "osc", 0xA0},
};

// The time-property flags read besides "current-utc-offset-valid", with their bits.
struct CatalystTimeFlag {
    const char* key;
    std::uint8_t bit;
};
constexpr CatalystTimeFlag catalystTimeFlags[] = {
    {"leap-61", SupervisedPort::leap61},
    {"leap-59", SupervisedPort::leap59},
    {"timescale-is-ptp", SupervisedPort::ptpTimescale},
    {"time-traceable", SupervisedPort::timeTraceable},
    {"frequency-traceable", SupervisedPort::frequencyTraceable},
};

bool catalystContains(std::string_view text, const char* part)
{
    // The null test comes first because rows with one word pass nullptr, which must not be turned
    // into a string_view.
    return part && text.find(part) != std::string_view::npos;
}

// A clock identity given as a decimal number. Only a whole decimal text that fits 64 bits
// is an identity; anything else leaves it empty rather than a saturated all-ones clock.
bool readCatalystIdentity(const json& object, std::string_view key, ClockIdentity& target)
{
    std::string text;
    // Without a text under the key the target keeps its value; it is cleared only once a text was
    // found.
    if (!readText(object, key, text))
        return false;
    std::uint64_t value = 0;
    const auto result = std::from_chars(text.data(), text.data() + text.size(), value, 10);
    target = ClockIdentity{};
    // The end pointer is compared because from_chars stops quietly at the first foreign character:
    // "12x" yields 12 but ends before the x, so it is refused. "18446744073709551616" is one more
    // than 64 bits hold and is refused through result.ec.
    if (text.empty() || result.ec != std::errc() || result.ptr != text.data() + text.size())
        return false;
    storeBigEndian64(target.data(), value);
    return true;
}

template <typename T>
void catalystNumber(const json& object, std::string_view key, T& target)
{
    // The detour over a signed 64-bit local lets one template fill fields of different widths, and
    // a key that can't be read leaves the target's default in place.
    std::int64_t value = 0;
    if (readNumberAsInteger(object, key, value))
        target = static_cast<T>(value);
}

// "nano-seconds" of a member, as a signed decimal text or a number, in scaled nanoseconds.
TimeInterval catalystScaledNanoseconds(const json& data, std::string_view key)
{
    // An absent member counts as 0, so the caller can't tell it from a measured zero; the validity
    // of the group is decided elsewhere, by "steps-removed".
    const json* member = findMember(data, key);
    if (!member)
        return 0;
    std::int64_t nanoseconds = 0;
    std::string text;
    if (readText(*member, "nano-seconds", text)) {
        // A number that does not fit saturates, as strtoll reads it.
        nanoseconds = std::strtoll(text.c_str(), nullptr, 10);
    } else {
        readNumberAsInteger(*member, "nano-seconds", nanoseconds);
    }
    return nanosecondsToTimeInterval(nanoseconds);
}

// Used for both the switch's own quality and the grandmaster's. Each value is optional by itself,
// so a partly filled object changes just the fields it contains.
void readCatalystQuality(const json& quality, std::uint8_t& clockClass, std::uint8_t& accuracy,
                         std::uint16_t& variance)
{
    catalystNumber(quality, "clock-class", clockClass);
    std::string text;
    if (readText(quality, "clock-accuracy", text))
        accuracy = clockAccuracyFromYang(text);
    catalystNumber(quality, "offset-scaled-log-variance", variance);
}

void readCatalystParent(const json& parent, ParentData& target)
{
    if (const json* identity = findMember(parent, "parent-port-identity")) {
        readCatalystIdentity(*identity, "ptp-clk-id", target.parentPortIdentity.clockIdentity);
        catalystNumber(*identity, "port-number", target.parentPortIdentity.portNumber);
    }
    readCatalystIdentity(parent, "grandmaster-identity", target.grandmasterIdentity);
    if (const json* quality = findMember(parent, "grandmaster-clock-quality"))
        readCatalystQuality(*quality, target.grandmasterClockClass, target.grandmasterClockAccuracy,
                            target.grandmasterClockVariance);
    catalystNumber(parent, "grandmaster-priority1", target.grandmasterPriority1);
    catalystNumber(parent, "grandmaster-priority2", target.grandmasterPriority2);
}

// The values common to all ports, read once from the clock data.
struct CatalystCommon {
    // While this is none, the peer delay of each port chooses between P2P and E2E.
    std::int32_t baseDelayMechanism = DelayMechanism::none;
    std::int32_t timestampMechanism = TimestampMechanism::none;
    std::int32_t transport = Transport::invalid;
    std::int32_t domainNumber = -1;
};

void readCatalystPort(const json& element, const CatalystCommon& common, std::int32_t clockType,
                      SupervisionResponse& response, SupervisedClock& clock)
{
    SupervisedPort port;
    if (const json* identity = findMember(element, "port-identity"))
        catalystNumber(*identity, "port-number", port.portNumber);
    std::string text;
    // A port without a state text is skipped just like a faulty one, and neither leaves a port
    // config behind.
    if (!readText(element, "port-state", text) || text == catalystFaulty)
        return;
    for (const CatalystPortState& row : catalystPortStates)
        if (text == row.text) {
            // The text still has to match a row on a transparent clock; only then is its state
            // replaced by enabled. An unlisted text leaves the port's initial state, which the
            // validity check below then judges.
            port.portState = clockType == catalystTransparentClock ? PortState::enabled : row.state;
            break;
        }
    if (!port.isValid())
        return;
    // The first slave in list order wins, and later ones don't replace it. applyCatalystDataSets
    // depends on this number to know which port keeps offset and delay.
    if (clock.slavePort == PortIdentity::placeholderPort && port.portState == PortState::slave)
        clock.slavePort = port.portNumber;

    port.transport = common.transport;
    port.domainNumber = common.domainNumber;
    port.timestampMechanism = common.timestampMechanism;
    port.version = PtpVersion::v2;
    port.segmentID = response.segmentID;
    port.delayMechanism = common.baseDelayMechanism;

    bool vlanValid = false;
    // The VLAN number counts only when the switch flags it as valid; otherwise the port keeps its
    // default.
    if (readFlag(element, "ptp-vlan-id-valid", vlanValid) && vlanValid)
        catalystNumber(element, "ptp-vlan-id", port.vlanID);
    catalystNumber(element, "log-mean-announce-interval", port.logAnnounceInterval);
    catalystNumber(element, "log-mean-sync-interval", port.logSyncInterval);

    std::int64_t peerDelay = 0;
    if (const json* peer = findMember(element, "peer-mean-path-delay"))
        readNumberAsInteger(*peer, "nano-seconds", peerDelay);
    // On a boundary clock a peer delay of 350 selects P2P, while 0 or no peer delay selects E2E. A
    // transparent clock's mechanism comes from its device type, so an E2E one stays E2E even with
    // a peer delay. The choice also decides which key supplies the request interval.
    if (port.delayMechanism == DelayMechanism::p2p || (port.delayMechanism == DelayMechanism::none && peerDelay != 0)) {
        port.delayMechanism = DelayMechanism::p2p;
        catalystNumber(element, "lg-min-mean-pdel-req-intv", port.logMinDelayReqInterval);
    } else {
        port.delayMechanism = DelayMechanism::e2e;
        catalystNumber(element, "lg-min-mean-del-req-intv", port.logMinDelayReqInterval);
    }
    catalystNumber(element, "announce-receipt-time-out", port.announceReceiptTimeout);

    // A port without an interface name still joins the clock, but gets no port config.
    if (readText(element, "if-name", text)) {
        response.portConfigs.emplace_back(ApplianceType::ciscoCatalyst, clock, text);
        response.portConfigs.back().interfaceIndex = port.portNumber;
    }
    clock.ports.push_back(std::move(port));
}

// The current and time-properties data sets of the clock, copied to every port.
void applyCatalystDataSets(const json& clockData, SupervisedClock& clock)
{
    SupervisedPort::CurrentData current;
    if (const json* data = findMember(clockData, "clock-current-data-val"); data && data->is_object()) {
        current.offsetFromMaster = catalystScaledNanoseconds(*data, "offset-from-master");
        current.meanPathDelay = catalystScaledNanoseconds(*data, "mean-path-delay");
        std::int64_t steps = 0;
        // The group becomes valid through "steps-removed" alone; offset and delay without it are
        // read but not passed on.
        if (readNumberAsInteger(*data, "steps-removed", steps)) {
            current.stepsRemoved = static_cast<std::uint16_t>(steps);
            current.valid = true;
        }
    }
    SupervisedPort::TimeProperties time;
    if (const json* data = findMember(clockData, "clock-time-property-val"); data && data->is_object()) {
        bool set = false;
        // It is the presence of this flag, not its value, that makes the group valid: with false
        // the group is valid and the offset bit stays clear.
        if (readFlag(*data, "current-utc-offset-valid", set)) {
            time.valid = true;
            if (set)
                time.flags |= SupervisedPort::currentUtcOffsetValid;
        }
        catalystNumber(*data, "current-utc-offset", time.currentUtcOffset);
        for (const CatalystTimeFlag& row : catalystTimeFlags)
            if (readFlag(*data, row.key, set) && set)
                time.flags |= row.bit;
        std::string text;
        if (readText(*data, "time-source", text))
            for (const CatalystTimeSource& row : catalystTimeSources)
                if (catalystContains(text, row.first) || catalystContains(text, row.second)) {
                    time.timeSource = row.code;
                    break;
                }
    }
    for (SupervisedPort& port : clock.ports) {
        port.current.valid = current.valid;
        if (current.valid) {
            // With slave port 3, port 1 receives steps-removed but zero offset and delay. Port 3
            // keeps the offset, and the delay as well if it uses E2E.
            port.current = current;
            // Offset and delay belong to the slave port; a P2P slave's delay is not this one.
            if (port.portNumber != clock.slavePort) {
                port.current.offsetFromMaster = 0;
                port.current.meanPathDelay = 0;
            } else if (port.delayMechanism != DelayMechanism::e2e) {
                port.current.meanPathDelay = 0;
            }
        }
        port.timeProperties.valid = time.valid;
        if (time.valid)
            port.timeProperties = time;
    }
}

// The model, hardware and firmware of the "Switch1" component; false without a component list.
bool describeCatalystSwitch(const json& answer, SupervisedClock& clock)
{
    const json* components = findMember(answer, "Cisco-IOS-XE-platform-oper:components");
    const json* list = components ? findMember(*components, "component") : nullptr;
    if (!list || !list->is_array())
        return false;
    for (const json& component : *list) {
        std::string name;
        if (!readText(component, "cname", name) || name != "Switch1")
            continue;
        if (const json* state = findMember(component, "state"); state && state->is_object()) {
            readText(*state, "part-no", clock.modelName);
            readText(*state, "version", clock.hardwareRevision);
            readText(*state, "firmware-ver", clock.firmwareRevision);
        }
        break;
    }
    // True even if no component is called "Switch1": the list alone decides, and the descriptive
    // texts then simply keep their initial values.
    return true;
}

} // namespace

void parseCiscoCatalystResponse(SupervisionResponse& response)
{
    const json& answers = response.data;
    // Type 0 is InterfaceType::restApi. The count has to be exact because the answers are told
    // apart by position alone.
    if (response.interfaceType != 0 || !answers.is_array() || answers.size() != 4)
        return;
    for (const json& answer : answers)
        if (!answer.is_object() || answer.empty())
            return;
    const json* ptp = findMember(answers[3], "Cisco-IOS-XE-switch-ptp-oper:switch-ptp-oper-data");
    const json* clockList = ptp ? findMember(*ptp, "switch-ptp-clock-data") : nullptr;
    const json* portList = ptp ? findMember(*ptp, "switch-ptp-port-data") : nullptr;
    // Exactly one clock is accepted, since the ports in the list are all assigned to it, and at
    // least one port entry is needed.
    if (!ptp || !ptp->is_object() || !clockList || !clockList->is_array() || clockList->size() != 1 ||
        !portList || !portList->is_array() || portList->empty())
        return;
    const json& clockData = (*clockList)[0];
    const json* defaults = findMember(clockData, "clock-default-data-val");
    if (!defaults || !defaults->is_object())
        return;

    SupervisedClock clock;
    CatalystCommon common;
    readCatalystIdentity(*defaults, "ptp-clk-id", clock.localQuality.grandmasterIdentity);
    std::string text;
    if (readText(*defaults, "ptp-device-type", text))
        for (const CatalystDeviceType& row : catalystDeviceTypes)
            if (text == row.text) {
                clock.type = row.type;
                common.baseDelayMechanism = row.delayMechanism;
                break;
            }
    // Checked before the ports are read, as each port config is built from this clock and the port
    // states depend on its type.
    if (isClockIdentityEmpty(clock.clockIdentity()) || clock.type == 0)
        return;

    bool twoStep = false;
    // Without the flag the mechanism stays none instead of being taken for one-step.
    if (readFlag(*defaults, "two-step-clock", twoStep))
        common.timestampMechanism = twoStep ? TimestampMechanism::twoStep : TimestampMechanism::oneStep;
    if (const json* domainConfig = findMember(clockData, "ptp-oper-domain-cfg-data"))
        if (readText(*domainConfig, "transport-protocol", text))
            common.transport = text.empty()                             ? Transport::invalid
                               : text.find("ipv4") != std::string::npos ? Transport::ipv4
                               : text.find("ipv6") != std::string::npos ? Transport::ipv6
                                                                        : Transport::ieee8023;
    catalystNumber(clockData, "clock-domain", common.domainNumber);

    for (const json& element : *portList)
        readCatalystPort(element, common, clock.type, response, clock);
    // Has to follow the port loop, because the ports and the slave port are part of the clock by
    // then.
    if (!clock.isValid())
        return;

    catalystNumber(*defaults, "clock-priority1", clock.localQuality.priority1);
    catalystNumber(*defaults, "clock-priority2", clock.localQuality.priority2);
    if (const json* quality = findMember(*defaults, "clock-quality"); quality && quality->is_object()) {
        readCatalystQuality(*quality, clock.localQuality.clockClass, clock.localQuality.clockAccuracy,
                            clock.localQuality.clockVariance);
        // Clock class 0 marks the quality as not usable, which also covers an answer without a
        // class.
        clock.localQuality.valid = clock.localQuality.clockClass != 0;
    }
    const json* parentList = findMember(*ptp, "switch-ptp-parent-data");
    // The parent is taken only when there is exactly one; with several there is no telling which
    // belongs to this clock's state.
    if (parentList && parentList->is_array() && parentList->size() == 1 && (*parentList)[0].is_object())
        readCatalystParent((*parentList)[0], clock.parent);
    applyCatalystDataSets(clockData, clock);

    clock.manufacturer = "Cisco";
    readText(answers[0], "Cisco-IOS-XE-native:version", clock.softwareRevision);
    readText(answers[1], "Cisco-IOS-XE-native:hostname", clock.hostName);
    if (!describeCatalystSwitch(answers[2], clock))
        return;
    // The parent list has to exist as an array for the clock to be delivered, but it may be empty;
    // the parent data then keeps its defaults.
    if (parentList && parentList->is_array())
        response.clocks.push_back(std::move(clock));
}

} // namespace qv2::supervision
