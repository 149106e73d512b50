// Parent data sets reported by a port (management answers, monitoring responses,
// supervision results): the port's clock follows the parent and grandmaster the set
// names, and the parent and grandmaster are linked as the set says, without the model
// having seen their announce messages.
#include <cstring>

#include "model/Dataset.h"
#include "model/Device.h"
#include "model/Instance.h"
#include "model/Scope.h"
#include "foundation/Logger.h"
#include "foundation/WallClock.h"
#include "supervision/SupervisionResponse.h"

namespace qv2::model {

namespace {

bool isAllOnes(const ClockIdentity& identity)
{
    for (const std::uint8_t b : identity)
        if (b != 0xFF)
            return false;
    return true;
}

bool usableParent(const PortIdentity& parent)
{
    return !isClockIdentityEmpty(parent.clockIdentity) && !isAllOnes(parent.clockIdentity) &&
           parent.portNumber != PortIdentity::anyPort;
}

Instance* portInstance(Dataset& dataset, const PortIdentity& identity, Scope* scope)
{
    Device* device = dataset.getDevice(identity, true);
    if (!device)
        return nullptr;
    device->addPort(identity.portNumber, true);
    Instance* instance = dataset.getInstance(device, identity.portNumber, scope, true);
    if (instance && !instance->scope && instance->portNumber != PortIdentity::placeholderPort)
        instance->scope = scope;
    return instance;
}

// A port that is initializing, faulty, disabled or listening has no parent; the data set
// it still reports names the last parent it had, which may be gone.
bool hasNoParent(const Instance& port)
{
    return port.portState >= PortState::unknown && port.portState <= PortState::listening;
}

// What a clock's parent data set says, in the model's terms.
struct ParentClaim {
    ClockQuality quality;
    Instance* parent = nullptr;           // none: the set names no usable parent
    Instance* grandmaster = nullptr;      // the parent itself when it is the grandmaster
    std::uint16_t parentSteps = 0xFFFF;   // the parent's distance from the grandmaster
    std::int32_t timeSource = -1;         // the grandmaster's; -1 none
    std::uint32_t parentMechanism = 0;    // the parent's timestamp mechanism; 0 none
};

// The clock's own word about its parent holds for every port of it in the scope: the
// reporter and its siblings take the quality and the links. Then the parent and the
// grandmaster take what the set says of them.
void applyClaim(Instance& reporter, const std::vector<Instance*>& siblings, const ParentClaim& claim,
                const ParentReport& report)
{
    std::vector<Instance*> clock{&reporter};
    clock.insert(clock.end(), siblings.begin(), siblings.end());
    for (Instance* port : clock) {
        port->setGrandmasterQuality(claim.quality);
        if (claim.parent && port->setParent(claim.parent, true))
            port->parentFromOwnWord = true;
        if (claim.grandmaster)
            port->setGrandmaster(claim.grandmaster);
    }
    const bool parentLeads = claim.parent && claim.parent == claim.grandmaster;
    if (claim.grandmaster) {
        ReportedPort said{&claim.quality, reporter.scope, true};
        said.timeSource = claim.timeSource;
        said.timestampMechanism = parentLeads ? claim.parentMechanism : 0;
        applyReportedPort(*claim.grandmaster, said, report);
    }
    if (claim.parent && !parentLeads) {
        ReportedPort said{&claim.quality, reporter.scope, false, claim.grandmaster, claim.parentSteps};
        said.timestampMechanism = claim.parentMechanism;
        applyReportedPort(*claim.parent, said, report);
    }
}

// A set that names the reporter's own clock as parent and grandmaster: the clock is the
// grandmaster, and every port of it in the scope that has a parent at all says so.
void applyOwnClaim(Instance& reporter, const std::vector<Instance*>& siblings, const ClockQuality& quality)
{
    std::vector<Instance*> clock{&reporter};
    clock.insert(clock.end(), siblings.begin(), siblings.end());
    for (Instance* port : clock) {
        if (hasNoParent(*port))
            continue;
        becomeOwnGrandmaster(port);
        port->setGrandmasterQuality(quality);
    }
}

// The port has announced itself at or after at (real-time ns), and its Announces have not
// timed out since.
bool announcesSince(const Instance& port, std::int64_t at)
{
    const std::int32_t kind =
        agingKind(PortState::master, port.scope && port.scope->version == PtpVersion::v1, DelayMechanism::none);
    const std::int64_t newest = port.runs.newest(kind);
    return newest != 0 && newest >= at && inState(port.portState, {PortState::preMaster, PortState::master});
}

// A port known from reports alone is Master while a port that follows it rests on current
// evidence of its own: the watchdog, hearing no announce of its own, keeps such a Master
// no longer, and making it Master beyond that would only make it flap.
void masterWhileFollowed(Instance& port, std::int64_t now)
{
    if (port.portState != PortState::master && port.hasActiveDependant(now))
        port.setPortState(PortState::master, true, false, 0);
}

} // namespace

bool takesReport(const Instance& port, const ParentReport& report)
{
    if (port.portNumber == PortIdentity::placeholderPort)
        return true;
    // Answered in the reporting cycle or later: that cycle brings its own port state,
    // whatever the order of the answers.
    const bool answered = port.answerSequence >= 0 &&
                          (port.answerTime >= report.time ||
                           sameManagementCycle(port.answerSequence, port.answerTime, report.sequence, report.time));
    return !port.evidence.external() && !answered && !port.sentPeriodicMessages();
}

void becomeOwnGrandmaster(Instance* instance)
{
    instance->stepsRemoved = 0;
    instance->setParent(nullptr, true);
    instance->setGrandmaster(instance);
}

void applyReportedPort(Instance& port, const ReportedPort& said, const ParentReport& report)
{
    if (!takesReport(port, report))
        return;
    if (said.grandmaster)
        becomeOwnGrandmaster(&port);
    // A port of the same clock in another domain follows another grandmaster.
    if (!port.scope || port.scope == said.scope) {
        if (said.quality)
            port.setGrandmasterQuality(*said.quality);
        if (!said.grandmaster && said.stepsRemoved != 0xFFFF)
            port.stepsRemoved = said.stepsRemoved;
    }
    if (said.timeSource >= 0)
        port.timeSource = static_cast<std::uint32_t>(said.timeSource);
    if (said.timestampMechanism != 0)
        port.timestampMechanism = said.timestampMechanism;
    if (!said.grandmaster && said.follows) {
        if (port.stepsRemoved == 1)
            port.setParent(said.follows, true);
        port.setGrandmaster(said.follows);
    }
    if (said.role == PortState::server) {
        if (port.portState != PortState::master)
            port.setPortState(PortState::server, false, false, 0);
    } else {
        masterWhileFollowed(port, report.time);
    }
}

void Dataset::applyParentData(Scope* scope, Instance* instance, const supervision::ParentData& set,
                              const ParentReport& report)
{
    if (!instance || isClockIdentityEmpty(set.grandmasterIdentity) || hasNoParent(*instance))
        return;
    ParentClaim claim;
    claim.quality = {1,
                     set.grandmasterPriority1,
                     set.grandmasterClockClass,
                     set.grandmasterClockAccuracy,
                     set.grandmasterClockVariance,
                     set.grandmasterPriority2,
                     set.grandmasterIdentity};
    const std::vector<Instance*> siblings = siblingInstances(instance);
    const PortIdentity& parentIdentity = set.parentPortIdentity;
    if (usableParent(parentIdentity)) {
        if (parentIdentity.clockIdentity == instance->device->clockIdentity) {
            if (parentIdentity.clockIdentity == set.grandmasterIdentity)
                applyOwnClaim(*instance, siblings, claim.quality);
            return;
        }
        const bool placeholder = parentIdentity.portNumber == PortIdentity::placeholderPort ||
                                 parentIdentity.portNumber == PortIdentity::anyPort;
        if (Device* device = getDevice(parentIdentity, true)) {
            device->addPort(parentIdentity.portNumber, true);
            claim.parent = getInstance(device, parentIdentity.portNumber, placeholder ? scope : nullptr, true);
        }
        if (claim.parent && !claim.parent->scope && claim.parent->portNumber != PortIdentity::placeholderPort)
            claim.parent->scope = scope;
    }
    Instance* parent = claim.parent;
    if (parent && report.time != 0 && parent->grandmaster && parent->grandmasterQuality.valid &&
        parent->grandmasterQuality.grandmasterIdentity != set.grandmasterIdentity && announcesSince(*parent, report.time)) {
        // The parent's own Announces, newer than this answer, name another grandmaster: they
        // are first-hand, the answer is old news.
        claim.quality = parent->grandmasterQuality;
        claim.grandmaster = parent->grandmaster;
    } else if (parent && parentIdentity.clockIdentity == set.grandmasterIdentity) {
        claim.grandmaster = parent;
    } else if (parent && parent->grandmaster && parent->grandmaster->device &&
               parent->grandmaster->device->clockIdentity == set.grandmasterIdentity) {
        // The parent's own grandmaster link is reused when it names the same clock.
        claim.grandmaster = parent->grandmaster;
    } else {
        claim.grandmaster = portInstance(*this, {set.grandmasterIdentity, PortIdentity::placeholderPort}, scope);
    }
    if (claim.grandmaster && !claim.grandmaster->scope &&
        claim.grandmaster->portNumber != PortIdentity::placeholderPort)
        claim.grandmaster->scope = scope;
    if (instance->stepsRemoved >= 2 && instance->stepsRemoved <= 0xFFFE)
        claim.parentSteps = static_cast<std::uint16_t>(instance->stepsRemoved - 1);
    applyClaim(*instance, siblings, claim, report);
}

void Dataset::applyParentDataV1(Scope* scope, Instance* sender, const ParentDataV1& set, const ParentReport& report)
{
    if (!sender || isClockIdentityEmpty(set.parentIdentity) || isAllOnes(set.parentIdentity) ||
        set.parentPort == PortIdentity::anyPort || hasNoParent(*sender))
        return;
    // IEEE 1588-2002 grandmaster description mapped onto the 2008 clock quality.
    const V1ClockSource source = v1ClockSource(set.grandmasterIdentifier);
    ParentClaim claim;
    claim.quality = {1,
                     static_cast<std::uint8_t>(set.grandmasterPreferred ? 127 : 128),
                     v1StratumClass(set.grandmasterStratum),
                     source.accuracy,
                     set.grandmasterVariance,
                     static_cast<std::uint8_t>(set.grandmasterIsBoundaryClock ? 127 : 128),
                     set.grandmasterIdentity};
    const std::vector<Instance*> siblings = siblingInstances(sender);
    if (set.parentIdentity == sender->device->clockIdentity) {
        if (set.parentIdentity == set.grandmasterIdentity)
            applyOwnClaim(*sender, siblings, claim.quality);
        return;
    }
    claim.parent = portInstance(*this, {set.parentIdentity, set.parentPort}, scope);
    if (!claim.parent)
        return;
    claim.grandmaster = set.parentIdentity == set.grandmasterIdentity
                            ? claim.parent
                            : portInstance(*this, {set.grandmasterIdentity, set.grandmasterPort}, scope);
    // A sender at 0 or unknown distance says nothing about its parent's distance.
    if (sender->stepsRemoved != 0xFFFF && sender->stepsRemoved > 0)
        claim.parentSteps = static_cast<std::uint16_t>(sender->stepsRemoved - 1);
    claim.timeSource = source.timeSource;
    claim.parentMechanism = set.parentFollowupCapable ? TimestampMechanism::twoStep : TimestampMechanism::oneStep;
    applyClaim(*sender, siblings, claim, report);
}

} // namespace qv2::model

namespace qv2::model {

Scope* Dataset::getScopeForPort(const supervision::SupervisedPort& port)
{
    if (port.version == PtpVersion::v1) {
        const Scope descriptor(nullptr, port.transport, port.subdomainName, port.vlanID, port.segmentID);
        return getScope(descriptor);
    }
    const Scope descriptor(nullptr, port.version, port.transport, static_cast<std::uint8_t>(port.domainNumber),
                           port.vlanID, port.sdoID, port.segmentID);
    // PTPv2 and PTPv2.1 share a scope; a port of the other one makes it a mixed scope, as
    // a packet of the other version does.
    if (Scope* scope = findScope(descriptor)) {
        if (isPtpV2(port.version) && port.version != scope->version)
            scope->markCompatibility();
        return scope;
    }
    return getScope(descriptor);
}

void Dataset::applySupervisionResponse(const supervision::SupervisionResponse& response)
{
    Device* chief = nullptr;
    for (const supervision::SupervisedClock& clock : response.clocks) {
        Device* device = getDevice({clock.clockIdentity(), PortIdentity::placeholderPort}, true);
        if (!device)
            continue; // refused: the model's share of memory is used up
        // attachToChief refuses itself and its own subordinates: no cycle can form.
        if (!chief)
            chief = device;
        else if (device != chief && !device->attachToChief(chief))
            qlog().debug("Supervised clock %s not attached to its chief", clockIdentityToString(device->clockIdentity).c_str());
        if (clock.type != 0)
            device->setType(clock.type);
        if (!clock.manufacturer.empty())
            device->setAlternateVendor(clock.manufacturer);
        const std::pair<const std::string*, std::string*> texts[] = {
            {&clock.modelName, &device->modelName},
            {&clock.hardwareRevision, &device->hardwareRevision},
            {&clock.softwareRevision, &device->softwareRevision},
            {&clock.firmwareRevision, &device->firmwareRevision},
            {&clock.hostName, &device->alias}};
        for (const auto& [reported, kept] : texts)
            if (!reported->empty())
                *kept = *reported;
        if (response.segmentID != 0xFFFF)
            getSegment(response.segmentID);

        // The slave port first: its parent data names the clock's grandmaster.
        const supervision::SupervisedPort* slave = nullptr;
        if (clock.slavePort != PortIdentity::placeholderPort)
            for (const supervision::SupervisedPort& port : clock.ports)
                if (port.portNumber == clock.slavePort && port.portState != -1) {
                    slave = &port;
                    break;
                }
        if (slave)
            applySupervisionPort(device, response, clock, *slave);
        for (const supervision::SupervisedPort& port : clock.ports)
            if (&port != slave && port.portNumber != PortIdentity::placeholderPort && port.portState != -1)
                applySupervisionPort(device, response, clock, port);

        for (const supervision::PortConfig& config : response.portConfigs)
            if (!config.name.empty() && !isClockIdentityEmpty(config.clockID) &&
                config.clockID == device->clockIdentity && config.interfaceIndex != 0)
                device->portNames[config.interfaceIndex] = config.name;
    }
}

void Dataset::applySupervisionPort(Device* device, const supervision::SupervisionResponse& response,
                                   const supervision::SupervisedClock& clock, const supervision::SupervisedPort& port)
{
    Scope* scope = nullptr;
    if (port.transport != 0 && port.version != 0) {
        const bool v2 = port.version == PtpVersion::v2 || port.version == PtpVersion::v2_1;
        if ((v2 && port.domainNumber >= 0 && port.domainNumber <= 0xFF) || (!v2 && !port.subdomainName.empty()))
            scope = getScopeForPort(port);
    }
    device->addPort(port.portNumber, true);
    Instance* instance = getInstance(device, port.portNumber, scope, false);
    if (!instance)
        return;
    if (scope && instance->portNumber != PortIdentity::placeholderPort)
        instance->scope = scope;
    instance->applySupervisionPort(response, clock, port);
    if (!scope)
        return;
    const supervision::ParentData* set = nullptr;
    const std::string* address = nullptr;
    if (port.parent.isPresent()) {
        set = &port.parent;
        address = &port.parentAddress;
    } else if (clock.parent.isPresent()) {
        set = &clock.parent;
        address = &clock.parentAddress;
    } else {
        return;
    }
    // The switch's word about another port, as of now.
    applyParentData(scope, instance, *set, {realtimeNanoseconds(), -1});
    if (instance->parent && instance->parent->stepsRemoved + 1 == instance->stepsRemoved && !address->empty())
        instance->parent->address = *address;
}

} // namespace qv2::model
