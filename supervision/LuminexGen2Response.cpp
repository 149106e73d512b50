// Luminex GigaCore Gen2 switches: one GET of "/api" with the switch's texts, its IEEE
// 802.1AS (gPTP) clock and ports, and its PTPv2 boundary clocks. The switch is one clock;
// every accepted port is a copy of one working port (the template), so what a later port
// does not set again stays from the one before — the boundary clocks clear their
// grandmaster part first so that one clock's grandmaster never shows on the next.
#include "supervision/ResponseParsers.h"

#include <optional>
#include <vector>

#include "core/ConfigVocabulary.h"
#include "model/Device.h"
#include "supervision/Appliance.h"
#include "supervision/Interface.h"
#include "supervision/JsonRead.h"
#include "supervision/SupervisionResponse.h"

namespace qv2::supervision {

using model::DeviceType;
using model::parseClockIdentity;

namespace {

// Fills one SupervisedClock from the answer and adds it to the response. The data set is read
// first, because the clock identity and quality it gives are copied into the template and from
// there into the ports. The gPTP ports follow, then the boundary clocks, sharing one table of
// taken port numbers, so the first to claim a number keeps it. Members missing from the JSON leave
// their field as it was, which makes the order of resets and reads in the template matter.
const nlohmann::json* luminexObject(const nlohmann::json& parent, std::string_view key)
{
    const nlohmann::json* member = findMember(parent, key);
    return member && member->is_object() ? member : nullptr;
}

// Serves both the gPTP data set and the boundary clocks. A value the switch leaves out keeps what
// the parent already held: the boundary clocks have cleared it by then, the gPTP data set has not.
void readLuminexGrandmasterQuality(const nlohmann::json& grandmaster, ParentData& parent)
{
    readUnsignedAs(grandmaster, "priority1", parent.grandmasterPriority1);
    readUnsignedAs(grandmaster, "priority2", parent.grandmasterPriority2);
    if (const nlohmann::json* quality = luminexObject(grandmaster, "clock_quality")) {
        readUnsignedAs(*quality, "clock_class", parent.grandmasterClockClass);
        readUnsignedAs(*quality, "clock_accuracy", parent.grandmasterClockAccuracy);
        readUnsignedAs(*quality, "offset_scaled_log_variance", parent.grandmasterClockVariance);
    }
}

// Callers write the identity only when there is one, so a missing or non-text member does not wipe
// an identity read earlier.
std::optional<ClockIdentity> luminexIdentity(const nlohmann::json& object, std::string_view key)
{
    std::string text;
    if (!readText(object, key, text))
        return std::nullopt;
    return parseClockIdentity(text);
}

// The gPTP data set: the clock identity, the template's own quality and its parent.
void readLuminexDataSet(const nlohmann::json& dataSet, SupervisedClock& clock, SupervisedPort& shape)
{
    if (const nlohmann::json* local = luminexObject(dataSet, "local")) {
        // The identity has to be stored before clock.clockIdentity() is copied into the template
        // further down.
        if (auto identity = luminexIdentity(*local, "clock_identity"))
            clock.localQuality.grandmasterIdentity = *identity;
        readUnsignedAs(*local, "priority1", shape.localQuality.priority1);
        readUnsignedAs(*local, "priority2", shape.localQuality.priority2);
        if (const nlohmann::json* quality = luminexObject(*local, "clock_quality")) {
            readUnsignedAs(*quality, "clock_class", shape.localQuality.clockClass);
            readUnsignedAs(*quality, "clock_accuracy", shape.localQuality.clockAccuracy);
            readUnsignedAs(*quality, "offset_scaled_log_variance", shape.localQuality.clockVariance);
        }
        // A clock class of 0, which is also what a failed read leaves if nothing was set, counts
        // as no usable quality.
        shape.localQuality.valid = shape.localQuality.clockClass != 0;
        shape.localQuality.grandmasterIdentity = clock.clockIdentity();
    }
    if (const nlohmann::json* parentPort = luminexObject(dataSet, "parent_port_identity")) {
        if (auto identity = luminexIdentity(*parentPort, "clock_identity"))
            shape.parent.parentPortIdentity.clockIdentity = *identity;
        // A port number that was read as 0 is replaced by the placeholder; a missing one leaves
        // the field alone.
        if (readUnsignedAs(*parentPort, "port_number", shape.parent.parentPortIdentity.portNumber) &&
            shape.parent.parentPortIdentity.portNumber == 0)
            shape.parent.parentPortIdentity.portNumber = PortIdentity::placeholderPort;
    }
    const nlohmann::json* grandmaster = luminexObject(dataSet, "grandmaster");
    if (!grandmaster)
        return;
    // Set before the read, so a missing "steps_removed" counts as 0 and is handled as the switch
    // being grandmaster itself.
    shape.current.stepsRemoved = 0;
    readUnsignedAs(*grandmaster, "steps_removed", shape.current.stepsRemoved);
    ParentData& parent = shape.parent;
    if (shape.current.stepsRemoved == 0) {
        // The switch is the grandmaster: its own data is its parent's.
        shape.current.offsetFromMaster = 0;
        // Without a valid quality of its own there is nothing to copy, and the parent stays as
        // "parent_port_identity" filled it.
        if (shape.localQuality.valid) {
            parent.parentPortIdentity = {clock.clockIdentity(), PortIdentity::placeholderPort};
            parent.grandmasterIdentity = clock.clockIdentity();
            parent.grandmasterPriority1 = shape.localQuality.priority1;
            parent.grandmasterClockClass = shape.localQuality.clockClass;
            parent.grandmasterClockAccuracy = shape.localQuality.clockAccuracy;
            parent.grandmasterClockVariance = shape.localQuality.clockVariance;
            parent.grandmasterPriority2 = shape.localQuality.priority2;
        }
        return;
    }
    readScaledNanoseconds(*grandmaster, "offset", shape.current.offsetFromMaster);
    if (auto identity = luminexIdentity(*grandmaster, "clock_identity"))
        parent.grandmasterIdentity = *identity;
    // One step away, the parent is the grandmaster itself, so its identity replaces the one from
    // "parent_port_identity". From two steps on, that earlier identity stays.
    if (shape.current.stepsRemoved == 1)
        parent.parentPortIdentity = {parent.grandmasterIdentity, PortIdentity::placeholderPort};
    readLuminexGrandmasterQuality(*grandmaster, parent);
}

// "port_role" and "port_number" of a port element into the template; false when the port
// is not taken (no role, Disabled or an unknown one; number 0 or one the clock has).
bool readLuminexPortIdentity(const nlohmann::json& element, const std::vector<bool>& portTaken, SupervisedPort& shape)
{
    std::string role;
    if (!readText(element, "port_role", role))
        return false;  // a missing role must not take the port before it's
    // The template takes the role even if the port is then refused. That does no harm to later
    // ports, since each accepted one has its own role written before the copy is made.
    shape.portState = portStateFromName(role);
    if (shape.portState == PortState::notEvaluated || shape.portState == PortState::disabled)
        return false;
    if (!readUnsignedAs(element, "port_number", shape.portNumber))
        return false;
    return shape.portNumber != 0 && !portTaken[shape.portNumber];
}

// Appends a copy of the template; notes the first Slave port and the number taken.
SupervisedPort& appendLuminexPort(const SupervisedPort& shape, SupervisedClock& clock, std::vector<bool>& portTaken)
{
    // The first Slave port wins. As the gPTP ports are read before the boundary clocks, a gPTP
    // Slave port takes precedence over one of theirs.
    if (shape.portState == PortState::slave && clock.slavePort == PortIdentity::placeholderPort)
        clock.slavePort = shape.portNumber;
    portTaken[shape.portNumber] = true;
    clock.ports.push_back(shape);
    // The caller gets the copy, so corrections for this one port do not reach the template and the
    // ports after it.
    return clock.ports.back();
}

// The states in which a port follows a master. Ports in other states have their offset zeroed by
// the callers.
bool luminexTowardsSlave(std::int32_t state)
{
    return state == PortState::uncalibrated || state == PortState::slave;
}

void readLuminexGptpPorts(const nlohmann::json& ports, SupervisedClock& clock, SupervisedPort& shape,
                          std::vector<bool>& portTaken)
{
    for (const nlohmann::json& element : ports) {
        bool enabled = false;
        bool asCapable = false;
        // Both flags must be present and true. The identity check comes last because it writes to
        // the template, which a disabled port should not touch.
        if (!readFlag(element, "enabled", enabled) || !enabled || !readFlag(element, "as_capable", asCapable) ||
            !asCapable || !readLuminexPortIdentity(element, portTaken, shape))
            continue;
        // The answer is not asked for these: they are fixed for gPTP, which measures peer delay
        // directly over Ethernet. The sdoID and transport also set these ports apart from those of
        // the boundary clocks.
        shape.delayMechanism = DelayMechanism::p2p;
        shape.timestampMechanism = TimestampMechanism::twoStep;
        shape.transport = Transport::ieee8023;
        shape.vlanID = 0xFFFF;
        shape.version = PtpVersion::v2;
        shape.sdoID = 0x100;
        shape.domainNumber = 0;
        shape.logMinDelayReqInterval = 0;
        // Cleared for each port, since the template still has the flag of the one before. Without
        // a "neighbor_prop_delay" the old delay number stays in the field but is marked invalid.
        shape.current.valid = false;
        if (readScaledNanoseconds(element, "neighbor_prop_delay", shape.current.meanPathDelay))
            shape.current.valid = true;
        const bool master = shape.portState == PortState::preMaster || shape.portState == PortState::master;
        // Intervals are powers of two in seconds: -3 is 125 ms and 0 is 1 s. Ports in other roles
        // get -8, as boundary clock ports do when they are not masters.
        shape.logSyncInterval = master ? -3 : -8;
        shape.logAnnounceInterval = master ? 0 : -8;
        SupervisedPort& added = appendLuminexPort(shape, clock, portTaken);
        // Zeroed in the copy only. If port 1 is Master and port 2 is Slave, port 1 shows 0 while
        // port 2 still gets the offset of the data set from the template.
        if (!luminexTowardsSlave(added.portState))
            added.current.offsetFromMaster = 0;
    }
}

void readLuminexBoundaryClock(const nlohmann::json& element, SupervisedClock& clock, SupervisedPort& shape,
                              std::vector<bool>& portTaken)
{
    const nlohmann::json* ports = findMember(element, "ports");
    const nlohmann::json* profile = luminexObject(element, "profile");
    // Tested before the template is changed, so a skipped boundary clock leaves no trace in the
    // next one.
    if (!ports || !ports->is_array() || ports->empty() || !profile)
        return;
    // Only priority1 comes from the profile; clock class, accuracy and variance remain those of
    // the gPTP data set.
    readUnsignedAs(*profile, "priority1", shape.localQuality.priority1);
    shape.localQuality.grandmasterIdentity = clock.clockIdentity();
    shape.localQuality.valid = shape.localQuality.clockClass != 0;
    shape.transport = Transport::ipv4;
    shape.vlanID = 0xFFFF;
    shape.delayMechanism = DelayMechanism::e2e;
    shape.timestampMechanism = TimestampMechanism::twoStep;
    shape.version = PtpVersion::v2;
    shape.sdoID = 0;
    shape.logMinDelayReqInterval = -8;
    // Reset first, so a profile without a domain shows -1 and not the domain of the clock before
    // it.
    shape.domainNumber = -1;
    std::uint32_t domain = 0;
    if (readUnsignedAs(*profile, "domain", domain))
        shape.domainNumber = static_cast<std::int32_t>(domain);
    // Defaults go in before the reads, which would otherwise leave the previous clock's intervals
    // and timeout in place. The intervals are read as signed numbers because they can be below
    // zero.
    shape.logSyncInterval = -8;
    shape.logAnnounceInterval = -8;
    shape.announceReceiptTimeout = 255;
    readIntegerAs(*profile, "sync_interval", shape.logSyncInterval);
    readIntegerAs(*profile, "announce_interval", shape.logAnnounceInterval);
    readUnsignedAs(*profile, "announce_receipt_timeout", shape.announceReceiptTimeout);
    // These resets must come before the grandmaster is read, and they also remove what the gPTP
    // data set had put there.
    shape.current = {};
    shape.parent = {};
    shape.parent.parentPortIdentity.portNumber = 0;

    if (const nlohmann::json* grandmaster = luminexObject(element, "grandmaster")) {
        if (auto identity = luminexIdentity(*grandmaster, "clock_identity"))
            shape.parent.grandmasterIdentity = *identity;
        // The current data count as valid only if "steps_removed" is readable; offset and delay
        // are read either way.
        shape.current.valid = readUnsignedAs(*grandmaster, "steps_removed", shape.current.stepsRemoved);
        readScaledNanoseconds(*grandmaster, "offset", shape.current.offsetFromMaster);
        readScaledNanoseconds(*grandmaster, "delay", shape.current.meanPathDelay);
        readLuminexGrandmasterQuality(*grandmaster, shape.parent);
        // With exactly one step the parent is known to be the grandmaster. For other counts the
        // parent identity stays cleared, with port number 0.
        if (shape.current.valid && shape.current.stepsRemoved == 1)
            shape.parent.parentPortIdentity = {shape.parent.grandmasterIdentity, PortIdentity::placeholderPort};
    }

    for (const nlohmann::json& port : *ports) {
        if (!readLuminexPortIdentity(port, portTaken, shape))
            continue;
        SupervisedPort& added = appendLuminexPort(shape, clock, portTaken);
        // Only ports in a master role keep the intervals and timeout of the profile. The change is
        // made in the copy, so a Master port that follows a Slave port still gets the profile's
        // values.
        if (added.portState != PortState::preMaster && added.portState != PortState::master) {
            added.logSyncInterval = -8;
            added.logAnnounceInterval = -8;
            added.announceReceiptTimeout = 255;
        }
        // The delay is cleared here as well, unlike for gPTP ports: it is one value for the whole
        // boundary clock, not measured per port.
        if (!luminexTowardsSlave(added.portState)) {
            added.current.offsetFromMaster = 0;
            added.current.meanPathDelay = 0;
        }
    }
}

void readLuminexDeviceTexts(const nlohmann::json& device, SupervisedClock& clock)
{
    readText(device, "model", clock.modelName);
    readText(device, "hostname", clock.hostName);
    // The serial number goes into hardwareRevision and, below, the API version into
    // firmwareRevision; the active firmware is found in softwareRevision.
    readText(device, "serial", clock.hardwareRevision);
    if (const nlohmann::json* firmware = luminexObject(device, "firmware"))
        readText(*firmware, "active", clock.softwareRevision);
    readText(device, "api_version", clock.firmwareRevision);
}

} // namespace

void parseLuminexGen2Response(SupervisionResponse& response)
{
    const nlohmann::json& data = response.data;
    if (response.interfaceType != interface::InterfaceType::restApi || !data.is_object())
        return;
    const nlohmann::json* device = luminexObject(data, "device");
    const nlohmann::json* gptp = luminexObject(data, "gptp");
    const nlohmann::json* ptp = luminexObject(data, "ptp");
    // All three sections must be objects, even for a switch that runs no boundary clocks;
    // otherwise the response gets no clock.
    if (!device || !gptp || !ptp)
        return;

    SupervisedClock clock;
    clock.manufacturer = "Luminex";
    SupervisedPort shape;
    shape.segmentID = response.segmentID;
    if (const nlohmann::json* dataSet = luminexObject(*gptp, "data_set"))
        readLuminexDataSet(*dataSet, clock, shape);
    // Checked before any port is read, since an empty identity would be copied into every one of
    // them.
    if (isClockIdentityEmpty(clock.clockIdentity()))
        return;
    // The port numbers taken so far, without a walk through the ports for each new one.
    std::vector<bool> portTaken(0x10000);
    // The table covers the numbers 0 to 65535, so a 16-bit port number can index it directly.
    const nlohmann::json* gptpPorts = findMember(*gptp, "ports");
    if (gptpPorts && gptpPorts->is_array())
        readLuminexGptpPorts(*gptpPorts, clock, shape, portTaken);
    const nlohmann::json* boundary = luminexObject(*ptp, "boundary");
    // A missing "boundary" or "clocks" is no error; the clock then has just its gPTP ports.
    const nlohmann::json* clocks = boundary ? findMember(*boundary, "clocks") : nullptr;
    if (clocks && clocks->is_array())
        for (const nlohmann::json& element : *clocks)
            if (element.is_object())
                readLuminexBoundaryClock(element, clock, shape, portTaken);
    if (!clock.isValid())
        return;
    readLuminexDeviceTexts(*device, clock);
    response.clocks.push_back(std::move(clock));
}

} // namespace qv2::supervision
