// Best-master comparison, parent and grandmaster links, the designated parent, port
// states with the illegal-master test, and clock-quality changes of an instance.
#include "model/Instance.h"

#include <algorithm>

#include "core/Quorvane.h"
#include "event/Event.h"
#include "model/Dataset.h"
#include "model/Device.h"
#include "model/Scope.h"

namespace qv2::model {

namespace {

// Ranks two ports by the quality of the grandmaster each one names, and lets that ranking drive a
// port's links and state. setParent weighs an offered port against the current parent, with a
// confidence count that damps changes, then takes over the winner's grandmaster. setPortState is
// the hub: it ends series, drops peers and links that the new state cannot have, tests for a
// better rival and finally tells the scope. Those steps share illegalCount, stepsRemoved and
// grandmasterQuality, so their order matters. Quality setters keep the previous value beside the
// new one, because the change events compare both.
constexpr std::uint32_t maxParentConfidence = 5;
// The illegal-master counter stops here instead of overflowing.
constexpr std::int32_t maxIllegalCount = 32767;

bool isTransparentClock(const Device* device)
{
    // Either type field is enough to make the device a transparent clock, and a port without a
    // device is not one.
    return device &&
           (device->type == DeviceType::transparentClock || device->customType == DeviceType::transparentClock);
}

// Observations of a better master before a port counts as an illegal master: ten log
// intervals' worth of announces (IEEE 1588 clause 9.2.6.12: the qualification timeout)
// while 2^L < 2, else five.
std::int32_t illegalMasterLimit(const Instance& instance)
{
    // A port without a scope is judged by the rules for versions other than v1.
    const bool v1 = instance.scope && instance.scope->version == PtpVersion::v1;
    // The counter is raised before it is compared with >=, so the limit is one more than the
    // observations tolerated: at log interval 0 (1 s) ten pass and the eleventh marks the port, at
    // log interval 1 (2 s) the sixth does.
    return instance.runs.interval(agingKind(PortState::master, v1, DelayMechanism::none)) <= 0 ? 11 : 6;
}

// Another master on the scope at the same distance from its grandmaster that wins the
// comparison makes this port an illegal master once it has been seen often enough.
void testIllegalMaster(Instance& self)
{
    if (!self.dataset)
        return;
    for (Instance* rival : self.dataset->instances.items()) {
        // Ports of the same device are no rivals, and neither is a port whose grandmaster quality
        // is unknown, since it could not win the comparison anyway.
        if (rival == &self || rival->scope != self.scope ||
            !inState(rival->portState, {PortState::preMaster, PortState::master}) ||
            !rival->grandmasterQuality.valid || rival->stepsRemoved != self.stepsRemoved ||
            rival->device == self.device)
            continue;
        // compare writes the deciding parameter even when the rival loses, so it is cleared again
        // here; only a rival that wins leaves its reason in decisiveParameter.
        if (Instance::compare(&self, rival, &self.decisiveParameter) == &self) {
            self.decisiveParameter.clear();
            continue;
        }
        // A lasting illegal master stays one; the counter saturates.
        if (self.illegalCount < maxIllegalCount)
            ++self.illegalCount;
        if (self.illegalCount >= illegalMasterLimit(self))
            self.illegalMaster = true;
        // One better rival settles this observation. Going on would count several rivals in one
        // call and reach the limit too early.
        return;
    }
    // Reached only when no rival won, so the count covers consecutive observations: a single one
    // without a better master starts it again at zero.
    self.clearIllegalMaster();
}

} // namespace

// The lower value wins at each step and a later step counts only when all earlier ones tie. An
// instance that is null or has no valid quality loses to one that has it.
Instance* Instance::compare(Instance* a, Instance* b, std::string* decisive)
{
    if (decisive)
        decisive->clear();
    // b is tested first, so when neither side is usable the answer is a, which may itself be null.
    // For setParent this means that an unusable candidate never displaces the current parent.
    if (!b || !b->grandmasterQuality.valid)
        return a;
    if (!a || !a->grandmasterQuality.valid)
        return b;
    // The name is stored before the values are compared, so after a chain of ties decisive holds
    // the parameter that settled it. It stays empty when validity alone decided.
    const auto decide = [&](const char* name, auto va, auto vb) -> Instance* {
        if (decisive)
            *decisive = name;
        if (va < vb)
            return a;
        if (vb < va)
            return b;
        // Null means a tie here and sends the chain on to the next parameter; it never leaves
        // compare as a result of this step.
        return nullptr;
    };
    const ClockQuality& qa = a->grandmasterQuality;
    const ClockQuality& qb = b->grandmasterQuality;
    // Takes the place of the identity of an instance that has no device, so the clockID step need
    // not follow a null pointer.
    const ClockIdentity none{};
    // With priority1 127 against 128 the first wins, however much better the clockClass of the
    // second is.
    Instance* winner = decide("priority1", qa.priority1, qb.priority1);
    if (!winner)
        winner = decide("clockClass", qa.clockClass, qb.clockClass);
    if (!winner)
        winner = decide("clockAccuracy", qa.clockAccuracy, qb.clockAccuracy);
    if (!winner)
        winner = decide("clockVariance", qa.clockVariance, qb.clockVariance);
    if (!winner)
        winner = decide("priority2", qa.priority2, qb.priority2);
    if (!winner)
        winner = decide("grandmasterClockID", qa.grandmasterIdentity, qb.grandmasterIdentity);
    // All values up to the grandmaster's identity are equal here, so both ports name the same
    // grandmaster and the shorter path wins, for example 1 step against 2.
    if (!winner)
        winner = decide("stepsRemoved", a->stepsRemoved, b->stepsRemoved);
    if (!winner)
        winner = decide("clockID", a->device ? a->device->clockIdentity : none,
                        b->device ? b->device->clockIdentity : none);
    if (!winner) {
        if (decisive)
            *decisive = "portID";
        // b needs a strictly lower port number, so a complete tie goes to a. Callers that pass the
        // present holder as a keep it on equal terms.
        winner = b->portNumber < a->portNumber ? b : a;
    }
    return winner;
}

Instance* Instance::compare(Instance* other, std::string* decisive)
{
    return compare(this, other, decisive);
}

// Called when no better rival is left and when the port leaves Pre-Master and Master. The three
// members belong together: a count left behind would keep trackScopeGrandmaster from registering
// the port.
void Instance::clearIllegalMaster()
{
    illegalMaster = false;
    illegalCount = 0;
    decisiveParameter.clear();
}

// An empty identity, one of all ones, and the placeholder port do not name a single port.
// applyCustom resets to the placeholder, so a cleared customisation is unusable here.
bool Instance::isEnforcedParentUsable() const
{
    const ClockIdentity& clock = enforcedParent.clockIdentity;
    const bool allOnes = std::all_of(clock.begin(), clock.end(), [](std::uint8_t b) { return b == 0xFF; });
    return !isClockIdentityEmpty(clock) && !allOnes && enforcedParent.portNumber < PortIdentity::placeholderPort;
}

// Returns whether the candidate is the parent afterwards, so a null candidate gives true when no
// parent is left.
bool Instance::setParent(Instance* candidate, bool forced)
{
    // An enforced parent shuts out every other candidate, forced calls included, and leaves
    // parent, confidence and grandmaster as they were.
    if (isEnforcedParentUsable() && enforceParent &&
        (!candidate || !candidate->device || candidate->device->clockIdentity != enforcedParent.clockIdentity ||
         candidate->portNumber != enforcedParent.portNumber))
        return false;
    // A new parent starts at confidence 1, so one call that does not confirm it brings it to 0 and
    // the next such call drops it.
    const auto adopt = [this](Instance* next) {
        parent = next;
        parentDevice = next ? next->device : nullptr;
        parentConfidence = 1;
        parentFromOwnWord = false;
    };
    if (forced) {
        adopt(candidate);
    } else if (candidate && candidate == parent) {
        // The cap bounds how long a silent or worse parent lingers: from 5, five calls without
        // confirmation lead to 0 and the sixth removes it.
        parentConfidence = std::min(parentConfidence + 1, maxParentConfidence);
    } else if (candidate && compare(parent, candidate, nullptr) == candidate) {
        adopt(candidate);
    } else if (parentConfidence == 0) {
        // A worse parent goes only once its confidence is used up.
        parent = nullptr;
        // The candidate of this call is not adopted in its place. With no parent left, the next
        // candidate of valid quality wins the comparison at once.
        parentDevice = nullptr;
        parentFromOwnWord = false;
    } else {
        --parentConfidence;
    }
    // Runs even when the parent stayed the same, so a change of the parent's grandmaster reaches
    // this port. If the parent knows neither port nor device, the present links stay.
    if (parent) {
        if (parent->grandmaster)
            setGrandmaster(parent->grandmaster);
        else if (parent->grandmasterDevice)
            setGrandmasterDevice(parent->grandmasterDevice);
    } else if (grandmaster != this) {
        // A port that is its own grandmaster needs no parent, so only links to another port are
        // dropped.
        grandmaster = nullptr;
        grandmasterDevice = nullptr;
    }
    return candidate == parent;
}

void Instance::setGrandmaster(Instance* instance)
{
    grandmasterDevice = instance ? instance->device : nullptr;
    grandmaster = instance;
}

// Used when the grandmaster's clock is known but not yet its port: the port is searched among
// those of the device.
void Instance::setGrandmasterDevice(Device* other)
{
    grandmasterDevice = other;
    if (grandmaster && other && grandmaster->device == other)
        return;
    // Cleared before the search, so that a port of the former device does not remain when nothing
    // matches.
    grandmaster = nullptr;
    if (!other)
        return;
    // Only a port on the same scope that names itself as grandmaster qualifies.
    for (Instance* candidate : other->instances)
        if (candidate->scope == scope && candidate->grandmaster == candidate) {
            grandmaster = candidate;
            return;
        }
}

// Returns true once the designated port is linked, and false without any change when it is
// unusable, unknown, this port itself or outranked by an existing parent.
bool Instance::applyEnforcedParent()
{
    if (!isEnforcedParentUsable() || !dataset)
        return false;
    Device* designated = dataset->findDevice(enforcedParent.clockIdentity);
    Instance* target =
        designated ? dataset->findInstance(enforcedParent.clockIdentity, enforcedParent.portNumber, nullptr) : nullptr;
    // A port designated as its own parent would become its own master.
    if (!target || target == this)
        return false;
    // Without enforcement the designation only fills a gap: a parent already found by other means
    // stays.
    if (!enforceParent && parent && parent != target)
        return false;
    if (!target->scope && target->portNumber != PortIdentity::placeholderPort)
        target->scope = scope;
    if (!isTransparentClock(designated))
        target->setPortState(PortState::master, true, true, 0);
    setParent(target, true);
    // Only a state not yet evaluated is filled in; one learned from traffic or answers is kept.
    if (!isTransparentClock(device) && portState == PortState::notEvaluated)
        setPortState(PortState::slave, true, true, 0);
    // The other ports of the set follow the same parent, except those that enforce a different
    // one, which setParent refuses.
    for (Instance* sibling : dataset->siblingInstances(this))
        if (sibling != target)
            sibling->setParent(target, true);
    return true;
}

// holdUntil is in whole seconds, with 0 for no hold. forced and external both override a state
// that came from outside; external also marks the new state as a record.
void Instance::setPortState(std::int32_t state, bool forced, bool external, std::int64_t holdUntil)
{
    if (evidence.external() && !forced && !external)
        return;
    if (isTransparentClock(device) && !forced && !external)
        state = PortState::enabled;
    const std::int32_t old = portState;
    // A port seen as client and as server stays Client & Server while either role shows
    // up again; only other states end it.
    if (state != old && inState(state, {PortState::client, PortState::server}) &&
        inState(old, {PortState::client, PortState::server, PortState::clientServer}))
        state = PortState::clientServer;
    // Samples taken in the old role must not run on into the new one. A first evaluation ends
    // nothing.
    static constexpr const char* roleChanged = "series ended: port state changed";
    if (old != PortState::notEvaluated && old != state) {
        resetSeries(Metric::reportedOffset, roleChanged);
        resetSeries(Metric::reportedOffsetDelta, roleChanged);
        // Peer delay is measured with the neighbour on the link whatever the port's role, so those
        // series survive the change.
        if (delayMechanism != DelayMechanism::p2p) {
            resetSeries(Metric::reportedDelay, roleChanged);
            resetSeries(Metric::reportedDelayDelta, roleChanged);
        }
    }
    previousState = old;
    portState = state;
    // A state from outside is a record until the answer or report that gave it says more
    // (after this call); one from the port's own traffic rests on that traffic.
    evidence = {};
    evidence.word = external ? Evidence::Word::record : Evidence::Word::own;
    evidence.holdUntil = holdUntil;
    // From here each inner test narrows further: leaving the master states clears the illegal
    // mark, leaving the server states too ends the offset series, and leaving the receiver states
    // as well forgets the sequence IDs.
    if (!inState(state, {PortState::preMaster, PortState::master})) {
        clearIllegalMaster();
        if (!inState(state, {PortState::server, PortState::clientServer})) {
            resetSeries(Metric::cto, roleChanged);
            resetSeries(Metric::ctoDelta, roleChanged);
            if (!inState(state, {PortState::uncalibrated, PortState::slave}))
                sequenceIdSync = sequenceIdRequest = sequenceIdAnnounce = -1;
        }
    }
    // Role 1 is a server this port uses, role 0 a client it serves. Each is kept only while the
    // state includes the matching side, and Client & Server keeps both.
    peers.eraseIf([state](const PeerEntry& peer) {
        return (peer.role == 1 && !inState(state, {PortState::client, PortState::clientServer})) ||
               (peer.role == 0 && !inState(state, {PortState::server, PortState::clientServer}));
    });
    // Relies on the numeric order of the states: those up to listening follow nobody, so
    // everything learned from a master is forgotten. 0xFFFF means not known, and the JSON view
    // leaves such values out.
    if (state <= PortState::listening) {
        parent = nullptr;
        parentDevice = nullptr;
        parentFromOwnWord = false;
        grandmaster = nullptr;
        grandmasterDevice = nullptr;
        parentConfidence = 0;
        grandmasterQuality.valid = 0;
        utcOffset = stepsRemoved = 0xFFFF;
        timeSource = 0;
    }
    if (device)
        device->notePortState(*this);
    // A port that claims to be the grandmaster (stepsRemoved 0, or none learned).
    if (inState(state, {PortState::preMaster, PortState::master}) && scope && grandmasterQuality.valid &&
        (stepsRemoved == 0 || stepsRemoved == 0xFFFF) && !external)
        testIllegalMaster(*this);
    // A first evaluation is no change, and a dataset that is not the current one raises no events.
    if (state != old && old != PortState::notEvaluated && dataset && dataset->isCurrent()) {
        Packet* packet = external || inState(state, {PortState::master, PortState::slave, PortState::monitor})
                             ? dataset->statistics.lastPacket
                             : nullptr;
        Quorvane::getInstance()->addEvent(new event::Event(EventKind::portStateChanged, EventSeverity::info, packet,
                                                           scope, device, portNumber, this),
                                          true);
    }
    // Must come last, since it reads the illegalCount that the test above may just have raised.
    trackScopeGrandmaster();
}

void Instance::trackScopeGrandmaster()
{
    if (!scope)
        return;
    // One observation of a better rival is enough to keep a port from being registered, well
    // before it counts as illegal. Only the registered port can withdraw itself, so another port's
    // change of state does not disturb the entry.
    if (portState == PortState::master && illegalCount == 0 && stepsRemoved == 0)
        scope->trackGrandmaster(this);
    else if (portState != PortState::master && scope->grandmasterInstance == this)
        scope->trackGrandmaster(nullptr);
}

void Instance::setGrandmasterQuality(const ClockQuality& quality)
{
    previousGrandmasterQuality = grandmasterQuality;
    grandmasterQuality = quality;
    // The quality describes the port's own clock when that clock is the grandmaster, so it is
    // stored as the local quality too.
    if (device && quality.grandmasterIdentity == device->clockIdentity)
        setLocalQuality(&quality);
    // A Master taken before its quality was known (a management answer ahead of its first
    // announce) is offered to the scope again once the quality names its grandmaster.
    if (quality.valid && (!previousGrandmasterQuality.valid ||
                          previousGrandmasterQuality.grandmasterIdentity != quality.grandmasterIdentity))
        trackScopeGrandmaster();
    // The event reads both stored qualities, so it follows the change.
    if (previousGrandmasterQuality.valid && previousGrandmasterQuality != quality && dataset && dataset->isCurrent())
        Quorvane::getInstance()->addEvent(new event::Event(EventKind::grandmasterQualityChanged, EventSeverity::info,
                                                           dataset->statistics.lastPacket, scope, device, portNumber,
                                                           this),
                                          true);
}

// Null marks the local quality as unknown.
void Instance::setLocalQuality(const ClockQuality* quality)
{
    previousLocalQuality = localQuality;
    if (quality) {
        localQuality = *quality;
    } else {
        localQuality.valid = 0;
        localQuality.priority1 = 0;
        localQuality.clockClass = 0;
        localQuality.clockAccuracy = 0;
    }
    // The first quality learned has no valid predecessor and raises no event.
    if (previousLocalQuality.valid && previousLocalQuality != localQuality && dataset && dataset->isCurrent())
        Quorvane::getInstance()->addEvent(new event::Event(EventKind::localQualityChanged, EventSeverity::info,
                                                           dataset->statistics.lastPacket, scope, device, portNumber,
                                                           this),
                                          true);
}

} // namespace qv2::model
