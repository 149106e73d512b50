// Answers of a Zelmar KORVEX time server: one GET "/api" whose "status" and "configuration"
// trees describe the same chassis, slot by slot and PTP instance by instance. Each instance
// becomes a port; ports are grouped by clock identity, and a clock takes its data from the
// instance that introduces it.
#include "supervision/ResponseParsers.h"

#include <cctype>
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

// One spelling of the time-source text with the byte stored for it. Several spellings may share a
// code: "GNSS" and "gps" both give 0x20.
struct KorvexTimeSource {
    const char* name;
    std::uint8_t code;
};

// Compared with the whole text, ignoring case.
constexpr KorvexTimeSource korvexTimeSources[] = {
    {"Atomic Clock", 0x10}, {"GNSS", 0x20}, {"gps", 0x20},       {"Terrestrial Radio", 0x30},
    {"PTP", 0x40},          {"NTP", 0x50},  {"Hand-Set", 0x60}, {"Other", 0x90},
    {"Internal Oscillator", 0xA0},
};

// "network-protocol" substrings, tested in this order, with the address key they select.
struct KorvexProtocol {
    // Searched with case, so "ipv4" and "IPv4" need a row each, and a text with "IPV4" matches
    // neither.
    const char* pattern;
    std::int32_t transport;
    // Looked up in the configuration's network object, while the protocol text that picks the row
    // comes from the status side.
    const char* addressKey;
};

constexpr KorvexProtocol korvexProtocols[] = {
    {"802.3", Transport::ieee8023, "local-mac-address"},
    {"ipv4", Transport::ipv4, "ipv4-address"},
    {"IPv4", Transport::ipv4, "ipv4-address"},
    {"ipv6", Transport::ipv6, "ipv6-address"},
    {"IPv6", Transport::ipv6, "ipv6-address"},
};

// The time-property flags in bit order.
constexpr const char* korvexTimeFlags[] = {"leap-61",   "leap-59",        "utc-offset-valid",
                                           "timescale", "time-traceable", "frequency-traceable"};

std::string korvexUpper(std::string text)
{
    // std::toupper is undefined for negative values other than EOF, and a plain char above 0x7F
    // may be negative, hence the detour through unsigned char.
    for (char& c : text)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

bool korvexContains(std::string_view text, std::string_view part)
{
    return text.find(part) != std::string_view::npos;
}

// What every clock a module introduces is described with.
struct KorvexDescription {
    // Stays empty when the chassis reports none; the clock's modelName then falls back to
    // moduleName.
    std::string model;
    std::string backplaneRevision;
    // Version of the image marked as running. It ends up in the clock's softwareRevision, while
    // moduleRevision goes to firmwareRevision.
    std::string firmwareVersion;
    // Upper-case module model and slot id joined by a slash. When it is empty, no port
    // configuration is recorded for the module's instances.
    std::string moduleName;
    std::string moduleRevision;
};

// Serves both the clock's own quality and the grandmaster quality of its parent. Each output
// changes only when its key can be read, so the caller's starting values survive a partial answer.
void readKorvexQuality(const json& quality, std::uint8_t& clockClass, std::uint8_t& accuracy,
                       std::uint16_t& variance, bool* classRead)
{
    std::uint64_t number = 0;
    std::string text;
    if (readUnsigned(quality, "clock-class", number)) {
        clockClass = static_cast<std::uint8_t>(number);
        // Raised but not lowered here, so the caller must start it at false. A null pointer means
        // the caller has no use for it.
        if (classRead)
            *classRead = true;
    }
    if (readText(quality, "clock-accuracy", text))
        accuracy = clockAccuracyFromLessThan(text);
    if (readUnsigned(quality, "log-variance", number))
        variance = static_cast<std::uint16_t>(number);
}

// Expects a target that is already zeroed: fields whose keys are missing are left alone, so
// whatever the caller put there is what the clock reports.
void readKorvexParent(const json& parent, ParentData& target)
{
    std::uint64_t number = 0;
    std::int64_t integer = 0;
    std::string text;
    if (readUnsigned(parent, "parent-log-variance", number))
        target.observedParentOffsetScaledLogVariance = static_cast<std::uint16_t>(number);
    // The rate can be negative, so it goes through the signed reader, unlike the numbers around
    // it.
    if (readInteger(parent, "parent-phase-change-rate", integer))
        target.observedParentClockPhaseChangeRate = static_cast<std::int32_t>(integer);
    if (readUnsigned(parent, "grandmaster-priority-1", number))
        target.grandmasterPriority1 = static_cast<std::uint8_t>(number);
    if (readUnsigned(parent, "grandmaster-priority-2", number))
        target.grandmasterPriority2 = static_cast<std::uint8_t>(number);
    if (readText(parent, "grandmaster-identity", text))
        target.grandmasterIdentity = parseClockIdentity(text);
    if (const json* identity = findMember(parent, "parent-port-identity")) {
        if (readText(*identity, "clock-identity", text))
            target.parentPortIdentity.clockIdentity = parseClockIdentity(text);
        if (readUnsigned(*identity, "port-number", number)) {
            // Zero is tested after the narrowing to 16 bits, so 65536 counts as 0 and becomes the
            // placeholder too, while 319 is stored as 319.
            const auto port = static_cast<std::uint16_t>(number);
            target.parentPortIdentity.portNumber = port == 0 ? PortIdentity::placeholderPort : port;
        }
    }
    if (const json* flags = findMember(parent, "flags"))
        readFlag(*flags, "parent-stats", target.parentStats);
    if (const json* quality = findMember(parent, "grandmaster-clock-quality"))
        readKorvexQuality(*quality, target.grandmasterClockClass, target.grandmasterClockAccuracy,
                          target.grandmasterClockVariance, nullptr);
}

void readKorvexCurrent(const json& current, SupervisedPort::CurrentData& target)
{
    std::uint64_t number = 0;
    std::int64_t scaled = 0;
    // This key alone decides valid. Offset and delay are stored independently of it, so an answer
    // without steps-removed can fill both and still leave valid unchanged.
    if (readUnsigned(current, "steps-removed", number)) {
        target.stepsRemoved = static_cast<std::uint16_t>(number);
        target.valid = true;
    }
    // Already scaled nanoseconds: stored as they come.
    if (const json* offset = findMember(current, "offset-from-master"))
        if (readNumberAsInteger(*offset, "scaled-nanoseconds", scaled))
            target.offsetFromMaster = scaled;
    // PTP scaled nanoseconds are nanoseconds times 65536, so a delay of 2.5 ns arrives as 163840.
    if (const json* delay = findMember(current, "mean-path-delay"))
        if (readNumberAsInteger(*delay, "scaled-nanoseconds", scaled))
            target.meanPathDelay = scaled;
}

void readKorvexTimeProperties(const json& properties, SupervisedPort::TimeProperties& target)
{
    std::int64_t offset = 0;
    std::string text;
    // The UTC offset is what marks the data set valid; a time source or flags without it are
    // stored but leave valid unchanged.
    if (readNumberAsInteger(properties, "current-utc-offset", offset)) {
        target.currentUtcOffset = static_cast<std::int16_t>(offset);
        target.valid = true;
    }
    if (readText(properties, "time-source", text)) {
        // Cleared before the search so that an unknown text yields 0 instead of keeping the
        // previous code. When the key is missing, the field is not touched.
        target.timeSource = 0;
        for (const KorvexTimeSource& row : korvexTimeSources)
            if (equalsIgnoringCase(text, row.name)) {
                target.timeSource = row.code;
                break;
            }
    }
    if (const json* flags = findMember(properties, "flags"))
        for (std::size_t bit = 0; bit < std::size(korvexTimeFlags); ++bit) {
            bool set = false;
            // A flag that cannot be read leaves its bit as it was; otherwise true sets and false
            // clears the bit at the table index. "timescale" is index 3, so true adds 0x08;
            // "leap-59" is index 1, so false removes 0x02.
            if (readFlag(*flags, korvexTimeFlags[bit], set))
                target.flags = static_cast<std::uint8_t>(set ? target.flags | (1u << bit) : target.flags & ~(1u << bit));
        }
}

// Needs portState and delayMechanism to be set already, since both choose which keys are read.
// Intervals that do not apply to the port's role are ignored even when the answer has them.
void readKorvexIntervals(const json& portData, SupervisedPort& port)
{
    std::string text;
    const std::int32_t state = port.portState;
    // In other states, such as slave, the sync and announce intervals keep their initial values.
    if (state == PortState::preMaster || state == PortState::master || state == PortState::passive) {
        // The key speaks of a logarithm, but its text is treated as a rate and converted to the
        // logarithmic interval.
        if (readText(portData, "log-sync-interval", text))
            port.logSyncInterval = logIntervalFromRate(text);
        if (readText(portData, "log-announce-interval", text))
            port.logAnnounceInterval = logIntervalFromRate(text);
    }
    // Peer delay applies in every port state and shares the field of the end-to-end request
    // interval. A passive P2P port therefore gets sync, announce and delay values, while an E2E
    // master gets no delay interval.
    if (port.delayMechanism == DelayMechanism::p2p) {
        if (readText(portData, "log-min-pdelay-req-interval", text))
            port.logMinDelayReqInterval = logIntervalFromRate(text);
    } else if (state == PortState::listening || state == PortState::uncalibrated || state == PortState::slave) {
        if (readText(portData, "log-min-delay-req-interval", text))
            port.logMinDelayReqInterval = logIntervalFromRate(text);
    }
    // Unlike the intervals, the timeout is read whatever the state or delay mechanism.
    std::uint64_t timeout = 0;
    if (readUnsigned(portData, "announce-receipt-timeout", timeout))
        port.announceReceiptTimeout = static_cast<std::uint8_t>(timeout);
}

// The network, delay mechanism and version of a port; false when the port is finished
// (a PTPv1 instance, whose data sets are not read).
bool readKorvexPortBasics(const json& statusInstance, const json& configInstance, const json& portData,
                          SupervisedPort& port)
{
    // Dereferenced without a test: the caller has already checked that both instances have a
    // "network" object, and must keep doing so.
    const json& configNetwork = *findMember(configInstance, "network");
    std::string text;
    // The status tells which protocol is in use and the configuration supplies the matching
    // address. An unknown protocol leaves transport and address at their initial values.
    if (readText(*findMember(statusInstance, "network"), "network-protocol", text))
        for (const KorvexProtocol& row : korvexProtocols)
            if (korvexContains(text, row.pattern)) {
                port.transport = row.transport;
                readText(configNetwork, row.addressKey, port.address);
                break;
            }
    bool vlan = false;
    std::uint64_t vlanID = 0;
    // The ID counts only while VLAN tagging is reported as enabled, so an ID left in the
    // configuration of an untagged port is ignored.
    if (readFlag(configNetwork, "vlan-enabled", vlan) && vlan && readUnsigned(configNetwork, "vlan-id", vlanID))
        port.vlanID = static_cast<std::uint16_t>(vlanID);

    // A substring is enough here, in lower or upper case. A text with neither form leaves the
    // mechanism unchanged, which in turn affects the interval chosen by readKorvexIntervals.
    if (readText(portData, "delay-mechanism", text)) {
        if (korvexContains(text, "e2e") || korvexContains(text, "E2E"))
            port.delayMechanism = DelayMechanism::e2e;
        else if (korvexContains(text, "p2p") || korvexContains(text, "P2P"))
            port.delayMechanism = DelayMechanism::p2p;
    }

    // Tested before the version number, so an instance in this mode is version 1 whatever
    // "version-number" says.
    if (readText(configInstance, "operating-mode", text) && equalsIgnoringCase(text, "PTPv1")) {
        port.version = PtpVersion::v1;
        // False skips the data sets, not the port: the caller still adds it with the network and
        // delay mechanism read above.
        return false;
    }
    std::int64_t number = 0;
    // Second way to recognise version 1, for instances whose operating mode did not say so.
    // Without a readable number the port keeps its initial version.
    if (readNumberAsInteger(portData, "version-number", number)) {
        port.version = static_cast<std::int32_t>(number);
        if (port.version == PtpVersion::v1)
            return false;
    }
    return true;
}

// One PTP instance of a module (status and configuration side by side).
void parseKorvexInstance(SupervisionResponse& response, ResponseClockIndex& index, const KorvexDescription& description,
                         const json& statusInstance, const json& configInstance)
{
    // Joins the null test and the type test, so the result of a lookup can be passed in directly.
    const auto isObject = [](const json* value) { return value && value->is_object(); };
    const json* datasets = findMember(statusInstance, "datasets");
    // Later steps dereference the "network" and "global" lookups without testing them again and
    // rely on this check. The other data sets are optional and tested where they are used.
    if (!isObject(findMember(statusInstance, "network")) || !isObject(findMember(statusInstance, "global")) ||
        !isObject(datasets) || !isObject(findMember(configInstance, "network")))
        return;
    const json* portData = findMember(*datasets, "port");
    const json* portIdentity = portData ? findMember(*portData, "port-identity") : nullptr;
    if (!isObject(portData) || !isObject(portIdentity))
        return;

    ClockIdentity identity{};
    std::uint16_t portNumber = 0;
    // Identity and port number are the keys for grouping and for spotting duplicates, so an
    // instance without them is dropped.
    if (!readPortIdentity(*portIdentity, "clock-identity", "port-number", identity, portNumber))
        return;
    std::string text;

    // A clock found in the list is used at once: the pointer dies when the list grows.
    SupervisedClock fresh;
    // A negative result means the identity is not known yet. From here on clock points either into
    // response.clocks or at the local fresh, and the rest of the function fills both alike.
    const std::ptrdiff_t found = index.findClock(identity);
    SupervisedClock* clock = found < 0 ? nullptr : &response.clocks[static_cast<std::size_t>(found)];
    const bool isNew = clock == nullptr;
    if (isNew) {
        // The clock's own identity is kept in this field of its local quality.
        fresh.localQuality.grandmasterIdentity = identity;
        fresh.manufacturer = "Zelmar";
        fresh.modelName = description.model.empty() ? description.moduleName : description.model;
        fresh.hardwareRevision = description.backplaneRevision;
        fresh.softwareRevision = description.firmwareVersion;
        fresh.firmwareRevision = description.moduleRevision;
        clock = &fresh;
    }
    // The first instance with a given identity and port number wins. Leaving here keeps a repeat
    // from adding a second port or a second port configuration.
    if (!isNew && index.hasPort(static_cast<std::size_t>(found), portNumber))
        return;
    if (!description.moduleName.empty()) {
        // At this point a new clock carries its identity and descriptions but no port or parent
        // data. The entry is made before the port state is checked, so it remains even if the
        // instance is dropped below.
        response.portConfigs.emplace_back(ApplianceType::zelmarKorvex, *clock, description.moduleName);
        response.portConfigs.back().interfaceIndex = portNumber;
    }

    SupervisedPort port;
    port.portNumber = portNumber;
    port.segmentID = response.segmentID;
    if (!readText(*findMember(statusInstance, "global"), "port-state", text))
        return;
    port.portState = portStateFromName(text);
    // Dropping out here discards fresh with everything in it, and the index knows nothing of it.
    // The next instance with the same identity then introduces the clock.
    if (port.portState == PortState::notEvaluated)
        return;
    // Only the introducing instance can name the slave port; one that joins a known clock leaves
    // the clock's data alone.
    if (port.portState == PortState::slave && isNew)
        clock->slavePort = portNumber;

    if (readKorvexPortBasics(statusInstance, configInstance, *portData, port)) {
        std::int64_t domain = 0;
        if (readNumberAsInteger(*findMember(statusInstance, "global"), "domain-number", domain))
            port.domainNumber = static_cast<std::int32_t>(domain);

        if (const json* defaults = findMember(*datasets, "default"); isObject(defaults)) {
            bool twoStep = false;
            // Without a readable flag the timestamp mechanism keeps its initial value instead of
            // being taken as one-step.
            if (const json* flags = findMember(*defaults, "flags"); flags && readFlag(*flags, "two-step", twoStep))
                port.timestampMechanism = twoStep ? TimestampMechanism::twoStep : TimestampMechanism::oneStep;
            if (isNew) {
                ClockQuality& quality = clock->localQuality;
                bool classRead = false;
                if (const json* clockQuality = findMember(*defaults, "clock-quality"))
                    readKorvexQuality(*clockQuality, quality.clockClass, quality.clockAccuracy, quality.clockVariance,
                                      &classRead);
                // A reported class of 0 marks the quality as not valid, class 6 as valid. When no
                // class was read, valid keeps its initial value.
                if (classRead)
                    quality.valid = quality.clockClass != 0;
                std::uint64_t priority = 0;
                if (readUnsigned(*defaults, "priority-1", priority))
                    quality.priority1 = static_cast<std::uint8_t>(priority);
                if (readUnsigned(*defaults, "priority-2", priority))
                    quality.priority2 = static_cast<std::uint8_t>(priority);
            }
        }
        // Current data and time properties belong to the port, so they are read for known clocks
        // too, unlike the quality and parent data.
        if (const json* current = findMember(*datasets, "current"); isObject(current))
            readKorvexCurrent(*current, port.current);
        if (const json* properties = findMember(*datasets, "time-properties"); isObject(properties))
            readKorvexTimeProperties(*properties, port.timeProperties);
        if (isNew) {
            // Reported or not, the parent data of a KORVEX clock start all zero.
            clock->parent = ParentData{};
            // Has to come before readKorvexParent, which writes only what it finds: a missing port
            // number ends as 0, whereas a reported 0 becomes the placeholder.
            clock->parent.parentPortIdentity.portNumber = 0;
            if (const json* parent = findMember(*datasets, "parent"); isObject(parent))
                readKorvexParent(*parent, clock->parent);
        }
        // Comes last because it depends on the port state and on the delay mechanism set by
        // readKorvexPortBasics.
        readKorvexIntervals(*portData, port);
    }

    clock->ports.push_back(std::move(port));
    if (!isNew) {
        // Keeps the index in step with the list, so that a later repeat of this port is caught by
        // hasPort.
        index.addPort(static_cast<std::size_t>(found), portNumber);
    } else if (fresh.isValid()) {
        response.clocks.push_back(std::move(fresh));
        // Has to follow the push, because it registers the position of the element just added:
        // with three clocks in the list, the new one is at 2.
        index.addClock(response.clocks.back(), response.clocks.size() - 1);
    }
}

// The chassis model, backplane revision and running firmware version.
void readKorvexChassis(const json& status, const json& statusChassis, KorvexDescription& description)
{
    // Read ahead of the firmware lookup, whose early returns must not cost the clock its model and
    // backplane revision.
    readText(statusChassis, "model", description.model);
    readText(statusChassis, "backplane-revision", description.backplaneRevision);
    const json* system = findMember(status, "system");
    const json* firmware = system ? findMember(*system, "firmware") : nullptr;
    std::string running;
    // The running entry holds the object id of an image, not a version; the version is found by
    // matching that id in the list below.
    if (!firmware || !firmware->is_object() || !readText(*firmware, "running", running))
        return;
    const json* list = findMember(*firmware, "firmware");
    if (!list || !list->is_array())
        return;
    for (const json& element : *list) {
        std::string id;
        std::string version;
        // An entry counts only if its id equals the running one and it has a version. If several
        // qualify, the last one stays.
        if (readText(element, "object-id", id) && id == running && readText(element, "version", version))
            description.firmwareVersion = version;
    }
}

} // namespace

// Adds clocks, ports and port configurations to the response. An answer without the expected
// chassis trees is left without any additions, and no error is raised.
void parseZelmarKorvexResponse(SupervisionResponse& response)
{
    const json& answer = response.data;
    if (response.interfaceType != 0 || !answer.is_object())
        return;
    const json* data = findMember(answer, "data");
    // Each lookup depends on the one before, so a missing link makes the rest null and the single
    // test below covers the whole chain.
    const json* status = data ? findMember(*data, "status") : nullptr;
    const json* configuration = data ? findMember(*data, "configuration") : nullptr;
    const json* statusChassis = status ? findMember(*status, "chassis0") : nullptr;
    const json* configChassis = configuration ? findMember(*configuration, "chassis0") : nullptr;
    if (!statusChassis || !statusChassis->is_object() || !configChassis || !configChassis->is_object())
        return;

    KorvexDescription chassis;
    readKorvexChassis(*status, *statusChassis, chassis);
    // One index serves all slots, so instances in different modules that share a clock identity
    // become ports of one clock.
    ResponseClockIndex index(response);

    const json* statusSlots = findMember(*statusChassis, "slots");
    const json* configSlots = findMember(*configChassis, "slots");
    // Slots are paired by position only. With three status slots and two configuration slots the
    // pairs could not be trusted to match, so nothing is read.
    if (!statusSlots || !statusSlots->is_array() || !configSlots || !configSlots->is_array() ||
        statusSlots->size() != configSlots->size())
        return;
    for (std::size_t i = 0; i < statusSlots->size(); ++i) {
        const json& statusSlot = (*statusSlots)[i];
        const json* statusModule = findMember(statusSlot, "module");
        const json* configModule = findMember((*configSlots)[i], "module");
        const json* info = statusModule ? findMember(*statusModule, "info") : nullptr;
        const json* statusPtp = statusModule ? findMember(*statusModule, "ptpv2") : nullptr;
        const json* configPtp = configModule ? findMember(*configModule, "ptpv2") : nullptr;
        // A slot without a PTP module is passed over and the remaining slots are still read.
        if (!info || !info->is_object() || !statusPtp || !statusPtp->is_object() || !configPtp ||
            !configPtp->is_object())
            continue;

        // A fresh copy per slot keeps the chassis values and stops the module name and revision of
        // one slot from carrying over to the next.
        KorvexDescription description = chassis;
        std::string text;
        if (readText(*info, "model", text))
            description.moduleName = korvexUpper(text);
        // Model "abc" and object id "slot1" give "ABC/SLOT1". Without a model the result is
        // "SLOT1", without an object id it is "ABC".
        if (readText(statusSlot, "object-id", text) && !text.empty())
            description.moduleName += (description.moduleName.empty() ? "" : "/") + korvexUpper(text);
        readText(*info, "software-revision", description.moduleRevision);

        const json* statusInstances = findMember(*statusPtp, "instances");
        const json* configInstances = findMember(*configPtp, "instances");
        // Instances are paired by position like the slots, but a mismatch here skips only this
        // module.
        if (!statusInstances || !statusInstances->is_array() || !configInstances || !configInstances->is_array() ||
            statusInstances->size() != configInstances->size())
            continue;
        for (std::size_t j = 0; j < statusInstances->size(); ++j)
            parseKorvexInstance(response, index, description, (*statusInstances)[j], (*configInstances)[j]);
    }
}

} // namespace qv2::supervision
