// Parent data sets reported by a port (management answers, monitoring responses):
// the port, its sibling ports on the same device, its parent and its grandmaster are
// linked as the set says, without the model having seen their announce messages.
#include <cctype>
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

// A port known from reports alone is Master while a port that follows it is active: the
// watchdog, hearing no announce of its own, keeps such a Master no longer, and making it
// Master beyond that would only make it flap.
void masterWhileFollowed(Instance* port)
{
    if (port->portState != PortState::master && port->hasActiveDependant())
        port->setPortState(PortState::master, true, false, 0);
}

bool identifierIs(const char (&identifier)[4], const char* name)
{
    for (std::size_t i = 0; i < 4; ++i) {
        const char c = name[i];
        if (std::toupper(static_cast<unsigned char>(identifier[i])) != c)
            return false;
        if (c == '\0')
            return true;
    }
    return true;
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
    return !port.stateExternal && !answered && !port.sentPeriodicMessages();
}

void becomeOwnGrandmaster(Instance* instance)
{
    instance->stepsRemoved = 0;
    instance->setParent(nullptr, true);
    instance->setGrandmaster(instance);
}

void Dataset::applyParentData(Scope* scope, Instance* instance, const supervision::ParentData& set,
                              const ParentReport& report)
{
    if (!instance || isClockIdentityEmpty(set.grandmasterIdentity) || hasNoParent(*instance))
        return;
    ClockQuality quality;
    quality.valid = 1;
    quality.priority1 = set.grandmasterPriority1;
    quality.clockClass = set.grandmasterClockClass;
    quality.clockAccuracy = set.grandmasterClockAccuracy;
    quality.clockVariance = set.grandmasterClockVariance;
    quality.priority2 = set.grandmasterPriority2;
    quality.grandmasterIdentity = set.grandmasterIdentity;
    const std::vector<Instance*> siblings = siblingInstances(instance);
    const PortIdentity& parentIdentity = set.parentPortIdentity;
    Instance* parent = nullptr;
    if (usableParent(parentIdentity)) {
        if (parentIdentity.clockIdentity == instance->device->clockIdentity) {
            // Its own word about itself: the grandmaster's quality too, which no other
            // port's report gives a port that answers for itself.
            if (parentIdentity.clockIdentity == set.grandmasterIdentity &&
                (instance->portState == PortState::master || instance->portState == -1)) {
                becomeOwnGrandmaster(instance);
                instance->setGrandmasterQuality(quality);
            }
            return;
        }
        const bool placeholder = parentIdentity.portNumber == PortIdentity::placeholderPort ||
                                 parentIdentity.portNumber == PortIdentity::anyPort;
        if (Device* device = getDevice(parentIdentity, true)) {
            device->addPort(parentIdentity.portNumber, true);
            parent = getInstance(device, parentIdentity.portNumber, placeholder ? scope : nullptr, true);
        }
        if (parent && !parent->scope && parent->portNumber != PortIdentity::placeholderPort)
            parent->scope = scope;
    }

    instance->setGrandmasterQuality(quality);
    for (Instance* sibling : siblings)
        sibling->setGrandmasterQuality(quality);

    const bool parentTakes = parent && takesReport(*parent, report);
    if (parent) {
        instance->setParent(parent, true);
        for (Instance* sibling : siblings)
            sibling->setParent(parent, true);
        if (parentIdentity.clockIdentity == set.grandmasterIdentity) {
            if (parentTakes) {
                parent->setGrandmasterQuality(quality);
                becomeOwnGrandmaster(parent);
            }
            instance->setGrandmaster(parent);
            for (Instance* sibling : siblings)
                sibling->setGrandmaster(parent);
            if (parentTakes)
                masterWhileFollowed(parent);
            return;
        }
        if (parentTakes && parent->scope == instance->scope) {
            parent->setGrandmasterQuality(quality);
            if (instance->stepsRemoved >= 2 && instance->stepsRemoved <= 0xFFFE)
                parent->stepsRemoved = static_cast<std::uint16_t>(instance->stepsRemoved - 1);
        }
    }

    // The parent's own grandmaster link is reused when it names the same clock.
    Instance* grandmaster = nullptr;
    if (parent && parent->grandmaster && parent->grandmaster->device->clockIdentity == set.grandmasterIdentity)
        grandmaster = parent->grandmaster;
    else
        grandmaster = portInstance(*this, {set.grandmasterIdentity, PortIdentity::placeholderPort}, scope);
    if (grandmaster) {
        if (!grandmaster->scope && grandmaster->portNumber != PortIdentity::placeholderPort)
            grandmaster->scope = scope;
        const bool grandmasterTakes = takesReport(*grandmaster, report);
        if (grandmasterTakes) {
            becomeOwnGrandmaster(grandmaster);
            if (grandmaster->scope == instance->scope || !grandmaster->scope)
                grandmaster->setGrandmasterQuality(quality);
        }
        instance->setGrandmaster(grandmaster);
        for (Instance* sibling : siblings)
            sibling->setGrandmaster(grandmaster);
        if (parentTakes) {
            if (parent->stepsRemoved == 1)
                parent->setParent(grandmaster, true);
            parent->setGrandmaster(grandmaster);
        }
        if (grandmasterTakes)
            masterWhileFollowed(grandmaster);
    }
    if (parentTakes)
        masterWhileFollowed(parent);
}

void Dataset::applyParentDataV1(Scope* scope, Instance* sender, const ParentDataV1& set, const ParentReport& report)
{
    if (!sender || isClockIdentityEmpty(set.parentIdentity) || isAllOnes(set.parentIdentity) ||
        set.parentPort == PortIdentity::anyPort || hasNoParent(*sender))
        return;
    if (set.parentIdentity == sender->device->clockIdentity) {
        if (set.parentIdentity == set.grandmasterIdentity &&
            (sender->portState == -1 || sender->portState == PortState::master))
            becomeOwnGrandmaster(sender);
        return;
    }
    const std::vector<Instance*> siblings = siblingInstances(sender);
    Instance* parent = portInstance(*this, {set.parentIdentity, set.parentPort}, scope);
    if (!parent)
        return;

    // IEEE 1588-2002 grandmaster description mapped onto the 2008 clock quality.
    ClockQuality quality;
    quality.valid = 1;
    quality.priority1 = set.grandmasterPreferred ? 127 : 128;
    static constexpr std::uint8_t classByStratum[] = {6, 9, 10, 248, 251};
    quality.clockClass = set.grandmasterStratum < 5 ? classByStratum[set.grandmasterStratum] : 255;
    struct Source {
        const char* identifier;
        std::uint8_t accuracy;
        std::uint8_t timeSource;
    };
    static constexpr Source sources[] = {
        {"ATOM", 0x22, 0x10}, {"GPS", 0x22, 0x20}, {"NTP", 0x2F, 0x50}, {"HAND", 0x30, 0x60}, {"INIT", 0xFD, 0x90}};
    quality.clockAccuracy = 0xFD;
    std::uint8_t timeSource = 0xA0;
    for (const Source& source : sources)
        if (identifierIs(set.grandmasterIdentifier, source.identifier)) {
            quality.clockAccuracy = source.accuracy;
            timeSource = source.timeSource;
            break;
        }
    quality.clockVariance = set.grandmasterVariance;
    quality.priority2 = set.grandmasterIsBoundaryClock ? 127 : 128;
    quality.grandmasterIdentity = set.grandmasterIdentity;

    const bool parentTakes = takesReport(*parent, report);
    if (parentTakes) {
        parent->setGrandmasterQuality(quality);
        parent->timestampMechanism =
            set.parentFollowupCapable ? TimestampMechanism::twoStep : TimestampMechanism::oneStep;
    }
    sender->setGrandmasterQuality(quality);
    sender->setParent(parent, false);
    for (Instance* sibling : siblings) {
        sibling->setGrandmasterQuality(quality);
        sibling->setParent(parent, false);
    }
    if (set.parentIdentity == set.grandmasterIdentity) {
        if (parentTakes) {
            parent->timeSource = timeSource;
            becomeOwnGrandmaster(parent);
        }
        sender->setGrandmaster(parent);
        for (Instance* sibling : siblings)
            sibling->setGrandmaster(parent);
        if (parentTakes)
            masterWhileFollowed(parent);
        return;
    }
    // A sender at 0 or unknown distance says nothing about its parent's distance.
    if (parentTakes && sender->stepsRemoved != 0xFFFF && sender->stepsRemoved > 0)
        parent->stepsRemoved = static_cast<std::uint16_t>(sender->stepsRemoved - 1);
    Instance* grandmaster = portInstance(*this, {set.grandmasterIdentity, set.grandmasterPort}, scope);
    if (grandmaster) {
        sender->setGrandmaster(grandmaster);
        for (Instance* sibling : siblings)
            sibling->setGrandmaster(grandmaster);
        if (parentTakes) {
            if (parent->stepsRemoved == 1)
                parent->setParent(grandmaster, false);
            else
                parent->setGrandmaster(grandmaster);
        }
        if (takesReport(*grandmaster, report)) {
            grandmaster->setGrandmasterQuality(quality);
            grandmaster->timeSource = timeSource;
            becomeOwnGrandmaster(grandmaster);
            masterWhileFollowed(grandmaster);
        }
    }
    if (parentTakes)
        masterWhileFollowed(parent);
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
