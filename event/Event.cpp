/*
 * Records something that happened in a capture or in the PTP model, with id, time, severity, a
 * one-line text and JSON details. Every constructor sets its members first and then runs
 * compose(), which charges memory, takes the next id, dates the event and writes the text. Texts
 * and details are read from the live model objects at the moment they are built, so the objects
 * must hold both the old and the new state by then. Details are filled once, either from given
 * JSON or according to the kind, and their serialized form is cached on first use.
 */
#include "event/Event.h"
#include "event/EventView.h"

#include <cstdint>
#include <ctime>

#include "capture/Capture.h"
#include "capture/Packet.h"
#include "core/ConfigVocabulary.h"
#include "foundation/Memory.h"
#include "foundation/WallClock.h"
#include "model/Dataset.h"
#include "model/Device.h"
#include "model/Instance.h"
#include "model/JsonText.h"
#include "model/PtpTypes.h"
#include "model/Scope.h"
#include "model/Threshold.h"

namespace qv2::event {

namespace {

// Advanced in compose() under the data lock, so ids rise in the order in which events are
// composed.
std::uint64_t eventIdCounter = 0; // dataMutex

// Indexed by kind, so the order of the rows must follow the numbers of EventKind; a new kind also
// needs the upper bound in eventKindDisplayName() raised.
constexpr const char* kindNames[] = {"Test Event",
                                     "Capture Started",
                                     "Capture Stopped",
                                     "New Scope Detected",
                                     "New Device Detected",
                                     "New Port Detected",
                                     "New Instance Detected",
                                     "Grandmaster Changeover",
                                     "Port State Changed",
                                     "Local Quality Changed",
                                     "Grandmaster Quality Changed",
                                     "Custom Alarm Triggered",
                                     "Custom Alarm Cleared",
                                     "Uncontinuous Sequence ID",
                                     "Metric Threshold Exceeded",
                                     "Metric Normalized"};

// Indexed by metric number, 0 to 9; metricDisplayName() checks that range before reading.
constexpr const char* metricNames[] = {"Reported Offset",     "Reported Offset Delta", "Reported Delay",
                                       "Reported Delay Delta", "Measured Offset",       "Measured Offset Delta",
                                       "Measured Delay",       "Measured Delay Delta",  "Capture Time Offset",
                                       "Capture Time Offset Delta"};

std::string portText(std::uint16_t port)
{
    if (port == PortIdentity::placeholderPort)
        return "?";
    char text[8];
    // Port 7 becomes "00007". The largest 16-bit port has five digits, so text and terminator fit
    // the eight bytes.
    std::snprintf(text, sizeof text, "%05u", static_cast<unsigned>(port));
    return text;
}

} // namespace

const char* eventKindDisplayName(std::int32_t kind)
{
    return kind >= 0 && kind <= 15 ? kindNames[kind] : "Invalid";
}

const char* eventSeverityName(std::int32_t severity)
{
    return severityName(severity);
}

const char* metricDisplayName(std::int32_t metric)
{
    return metric >= 0 && metric <= 9 ? metricNames[metric] : "Invalid";
}

std::string formatDuration(std::int64_t nanoseconds)
{
    return intervalText(nanoseconds); // the same texts as the model's interval display
}

std::string scopeDisplayName(const model::Scope& scope)
{
    // Appended, not "#" + text: GCC 12 warns wrongly (-Wrestrict) on that form at -O3.
    std::string text = "#";
    text += std::to_string(scope.id);
    // Scope 3 is shown as "#3", or as "#3 (name)" when it has a segment.
    if (scope.segmentId != model::Scope::noSegment)
        text += " (" + scope.segmentName() + ")";
    return text;
}

namespace {

CaptureInfo captureInfoOf(capture::Capture* capture)
{
    // Copies what the texts need from the capture, so briefText() works from captureInfo without
    // touching the capture. Without a capture the defaults of CaptureInfo remain.
    CaptureInfo info;
    if (capture) {
        info.type = capture->type;
        info.displayName = capture->displayName();
        info.running = capture->running;
    }
    return info;
}

} // namespace

Event::Event(std::int32_t kind, std::int32_t severity, capture::Capture* capture)
    : Event(kind, severity, capture, captureInfoOf(capture))
{
}

// Takes the capture's description from the caller instead of reading it. This matters for running,
// which decides whether the end of a remote capture is told as "lost" or "closed".
Event::Event(std::int32_t kind, std::int32_t severity, capture::Capture* capture, const CaptureInfo& info)
    : severity(severity), kind(kind), capture(capture), captureInfo(info)
{
    compose("");
}

Event::Event(std::int32_t kind, std::int32_t severity, Packet* packet, model::Scope* scope, model::Device* device,
             std::uint16_t port, model::Instance* instance)
    : severity(severity), kind(kind), packet(packet), scope(scope), device(device), port(port), instance(instance)
{
    compose("");
}

// The threshold is copied into an object the event owns, so later changes to the caller's
// threshold do not reach it. Its severity applies to an exceeded threshold; a return to normal is
// reported as info.
Event::Event(std::int32_t kind, model::Instance* instance, const stats::Threshold& threshold, const std::string& note)
    : severity(kind == EventKind::metricThresholdExceeded ? threshold.severity : EventSeverity::info), kind(kind),
      instance(instance), threshold(new stats::Threshold(threshold)), thresholdNote(note)
{
    compose("");
}

// Sets nothing but the kind. Alarm builds its own Event part this way; its kind has no text in
// briefText(), so the brief stays empty.
Event::Event(std::int32_t kind) : kind(kind)
{
    compose("");
}

Event::Event(std::int32_t kind, std::int32_t severity, const std::string& text, const nlohmann::json& details,
             model::Scope* scope)
    : severity(severity), kind(kind), scope(scope)
{
    // An empty text falls back to briefText(), and null details to those buildDetails() derives
    // from the kind.
    compose(text);
    buildDetails(details);
}

Event::~Event()
{
    delete threshold;
    // Gives back what compose() charged. A derived class that charges more must give back its own
    // share, as Alarm does.
    unchargeMemory(sizeof(Event));
}

void Event::compose(const std::string& text)
{
    // Held to the end, since the id counter, the memory count and the model objects read for the
    // time and the text are shared.
    auto lock = lockData();
    chargeMemory(sizeof(Event));
    id = eventIdCounter++;
    // An event of the model is dated at the time the model judges the network at: the wall
    // clock, or the capture time of a backlog it is catching up on.
    const model::Dataset* dataset = instance ? instance->dataset : scope ? scope->dataset : nullptr;
    // The dataset of the instance goes before that of the scope. A judgedAt of 0 means that there
    // is no such time, and the wall clock is used.
    const std::int64_t now = dataset && dataset->judgedAt != 0 ? dataset->judgedAt : realtimeNanoseconds();
    // Split into whole seconds and the rest: 1500000000 becomes 1 second and 500000000
    // nanoseconds.
    seconds = now / 1000000000;
    nanoseconds = now % 1000000000;
    brief = text.empty() ? briefText() : text;
}

const model::Instance* Event::grandmasterPort(bool previous) const
{
    // scope must not be null here; the callers reach this after testing it. The result may be
    // null, which they handle.
    const model::Instance* side = previous ? scope->previousGrandmasterInstance : scope->grandmasterInstance;
    const ClockIdentity& identity = previous ? scope->previousGrandmasterIdentity : scope->grandmasterIdentity;
    // The known instance is good enough when it has an address. Without an identity or a dataset
    // there is nothing to search with, so it is returned as it is, even if null.
    if ((side && !side->address.empty()) || isClockIdentityEmpty(identity) || !scope->dataset)
        return side;
    // Named by a management answer rather than by its own traffic, or a port of a boundary
    // clock known only from its answers: a port of the clock heard itself, preferably the
    // one that is master, shows the same way as one learnt from traffic.
    const model::Instance* found = nullptr;
    // The first match is kept, and a later one replaces it if that port is master. Without a
    // master the first match stands; with several masters the last one does.
    for (const model::Instance* candidate : scope->dataset->instances.items())
        if (candidate->scope == scope && candidate->device && candidate->device->clockIdentity == identity &&
            !candidate->address.empty() && (!found || candidate->portState == PortState::master))
            found = candidate;
    return found ? found : side;
}

std::string Event::grandmasterSide(bool previous) const
{
    const ClockIdentity& identity = previous ? scope->previousGrandmasterIdentity : scope->grandmasterIdentity;
    const model::Instance* side = grandmasterPort(previous);
    // Without an instance the identity alone names the clock, and an empty identity means that
    // there was no grandmaster on that side.
    if (!side)
        return isClockIdentityEmpty(identity) ? "none" : clockIdentityToString(identity);
    if (!side->device)
        return side->address.empty() ? clockIdentityToString(identity) : side->address;
    // A clock known only from others' parent data has no address: its identity alone.
    const std::string clock = clockIdentityToString(side->device->clockIdentity);
    return side->address.empty() ? clock : side->address + " (" + clock + ")";
}

nlohmann::json Event::grandmasterSideJson(bool previous) const
{
    const ClockIdentity& identity = previous ? scope->previousGrandmasterIdentity : scope->grandmasterIdentity;
    const model::Instance* side = grandmasterPort(previous);
    // Follows grandmasterSide(), but no grandmaster becomes JSON null and a lone identity a JSON
    // string.
    if (!side)
        return isClockIdentityEmpty(identity) ? nlohmann::json() : nlohmann::json(clockIdentityToString(identity));
    return side->toJson(-1, false);
}

bool Event::lastSequenceId(std::int32_t& value) const
{
    // Needs both packet and instance, which the callers test first. On false, value is left as it
    // was.
    switch (packet->messageKind) {
    case MessageKind::sync:
        value = instance->sequenceIdSync;
        return true;
    // Both kinds of request share one stored sequence id.
    case MessageKind::delayReq:
    case MessageKind::pDelayReq:
        value = instance->sequenceIdRequest;
        return true;
    case MessageKind::announce:
        value = instance->sequenceIdAnnounce;
        return true;
    default:
        return false;
    }
}

std::string Event::briefText() const
{
    // Both names are worked out before the kind is known, and are empty strings where the object
    // is missing.
    const std::string I = instance ? model::instanceDisplayName(*instance) : std::string();
    const std::string S = scope ? scopeDisplayName(*scope) : std::string();
    const auto thresholdText = [&](const char* verb, const char* relation) {
        const std::int32_t metric = threshold ? threshold->metric : Metric::invalid;
        const std::int64_t value = instance ? instance->latestValue(metric) : 0;
        const std::string head = std::string(metricDisplayName(metric)) + " of PTP instance " + I + " " + verb;
        // A note takes the place of the comparison of value and limit.
        if (!thresholdNote.empty())
            return head + " (" + thresholdNote + ")";
        // An absolute value has no sign; the most negative value saturates below "no value".
        const std::int64_t magnitude = value >= 0 ? value : value == INT64_MIN ? INT64_MAX - 1 : -value;
        // The magnitude is what gets shown: a value of -1500 against a threshold of 1000 is told
        // as |1500| > 1000, with both numbers formatted as durations.
        return head + " (|" + formatDuration(magnitude) + "| " + relation + " " +
               formatDuration(threshold ? threshold->threshold : 0) + ")";
    };
    const auto& c = captureInfo;
    switch (kind) {
    case EventKind::testEvent:
        return "Test Event";
    case EventKind::captureStarted:
        if (c.type == 0)
            return "Live capture on interface " + c.displayName + " started";
        if (c.type == 1)
            return "Connection to remote capture server " + c.displayName + " established";
        if (c.type == 2)
            return "Capture file " + c.displayName + " is being imported";
        // Any other capture type yields an empty text.
        return {};
    case EventKind::captureStopped:
        if (c.type == 0)
            return "Live capture on interface " + c.displayName + " stopped";
        // A connection still marked as running when the event is made did not end by being
        // stopped, hence "lost".
        if (c.type == 1)
            return "Connection to remote capture server " + c.displayName + (c.running ? " lost" : " closed");
        if (c.type == 2)
            return "Capture file " + c.displayName + " closed";
        return {};
    case EventKind::scopeDetected:
        return "New PTP scope " + (scope ? "(" + scope->displayName() + ") " : std::string()) + "detected";
    case EventKind::deviceDetected:
        return "New PTP device " + (device ? "(" + clockIdentityToString(device->clockIdentity) + ") " : std::string()) +
               "detected";
    case EventKind::portDetected:
        return "New PTP port (" + portText(port) + ") at device " +
               (device ? clockIdentityToString(device->clockIdentity) : std::string()) + " detected";
    case EventKind::instanceDetected:
        return "New PTP instance running " + (scope ? "in scope " + S + " " : std::string()) + "on " +
               (instance ? portIdentityToString(instance->portIdentity()) : std::string()) + " detected";
    case EventKind::grandmasterChangeover: {
        std::string text = "Grandmaster " + (scope ? "in scope " + S + " " : std::string()) + "changed";
        if (scope) {
            // The previous side comes first, so the scope must already hold the new grandmaster
            // next to the previous one when the event is composed.
            text += " from " + grandmasterSide(true) + " to " + grandmasterSide(false);
        }
        return text;
    }
    case EventKind::portStateChanged:
        return "PTP instance " + I + " state changed from " +
               portStateDisplayName(instance ? instance->previousState : PortState::notEvaluated) + " to " +
               portStateDisplayName(instance ? instance->portState : PortState::notEvaluated);
    case EventKind::localQualityChanged:
        return "PTP instance " + I + " local quality changed (" +
               (instance ? clockQualityChangeText(instance->localQuality, instance->previousLocalQuality)
                         : std::string("Invalid")) +
               ")";
    case EventKind::grandmasterQualityChanged:
        return "PTP instance " + I + " grandmaster quality changed (" +
               (instance ? clockQualityChangeText(instance->grandmasterQuality, instance->previousGrandmasterQuality)
                         : std::string("Invalid")) +
               ")";
    case EventKind::uncontinuousSequenceID: {
        std::string text = "Sequence ID ";
        if (packet)
            text += std::string("within ") + messageTypeName(packet->messageKind) + " ";
        if (instance)
            text += "from PTP instance " + I + " ";
        text += "is uncontinuous";
        if (packet && instance) {
            std::int32_t last = 0;
            // With a stored id of 41 and a packet carrying 43 this adds " (41-->43)". The event
            // must be composed before the instance takes over the packet's id, or both numbers
            // would be the same. Message types without a stored id leave the left side empty.
            text += " (" + (lastSequenceId(last) ? std::to_string(last) : std::string()) + "-->" +
                    std::to_string(packet->sequenceId()) + ")";
        }
        return text;
    }
    case EventKind::metricThresholdExceeded:
        return thresholdText("exceeds threshold", ">");
    case EventKind::metricNormalized:
        return thresholdText("no longer exceeds threshold", "<=");
    // Custom alarm kinds end here; the events that Alarm::evaluate() raises bring their own text.
    default:
        return {};
    }
}

void Event::buildDetails(const nlohmann::json& given)
{
    // Details are filled once; a further call leaves them alone, even if the model has moved on
    // since.
    if (!details.is_null())
        return;
    // Given details are taken unchanged, without a scope being added.
    if (!given.is_null()) {
        details = given;
        return;
    }
    const auto withScope = [&](nlohmann::json json) {
        if (scope)
            json["scope"] = scope->toJson(-1, false);
        return json;
    };
    const auto qualities = [&](const ClockQuality& before, const ClockQuality& after) {
        // The diff is a JSON Patch that turns the earlier quality into the later one, so the order
        // of the arguments matters.
        const nlohmann::json b = before.toJson(), a = after.toJson();
        return withScope({{"before", b}, {"after", a}, {"diff", nlohmann::json::diff(b, a)}});
    };
    // Kinds without a case, such as the capture events and a detected port, keep null details.
    switch (kind) {
    case EventKind::scopeDetected:
        if (scope)
            details = scope->toJson(-1, false);
        break;
    case EventKind::deviceDetected:
        if (device)
            details = device->toJson(-1, false);
        break;
    case EventKind::instanceDetected:
    case EventKind::portStateChanged:
        if (instance)
            details = withScope(instance->toJson(-1, false));
        break;
    case EventKind::grandmasterChangeover:
        if (scope) {
            // A side may be null or a plain identity string; the diff between values of different
            // type is then a single replacement of the whole value.
            const nlohmann::json before = grandmasterSideJson(true), after = grandmasterSideJson(false);
            details = {{"before", before},
                       {"after", after},
                       {"scope", scope->toJson(-1, false)},
                       {"diff", nlohmann::json::diff(before, after)}};
        }
        break;
    case EventKind::localQualityChanged:
        if (instance)
            details = qualities(instance->previousLocalQuality, instance->localQuality);
        break;
    case EventKind::grandmasterQualityChanged:
        if (instance)
            details = qualities(instance->previousGrandmasterQuality, instance->grandmasterQuality);
        break;
    case EventKind::uncontinuousSequenceID: {
        // Starts as an empty object, so this kind gets an object as details even when instance,
        // packet and scope are all missing.
        nlohmann::json json = nlohmann::json::object();
        if (instance)
            json["instance"] = instance->toJson(-1, false);
        if (packet)
            json["packet"] = packet->toSummaryJson(-1);
        if (instance && packet) {
            std::int32_t last = 0;
            // "before" is left out when the message type has no stored id, while "after" is
            // written regardless.
            if (lastSequenceId(last))
                json["before"] = last;
            json["after"] = packet->sequenceId();
        }
        details = withScope(json);
        break;
    }
    case EventKind::metricThresholdExceeded:
    case EventKind::metricNormalized:
        if (instance && threshold) {
            // The value keeps its sign here and in "display", unlike in the brief text, which
            // shows the magnitude.
            const std::int64_t value = instance->latestValue(threshold->metric);
            details = {{"metric", metricName(threshold->metric)},
                       {"threshold", threshold->threshold},
                       {"instance", instance->toJson(-1, false)},
                       {"value", value},
                       {"display", formatDuration(value)}};
        }
        break;
    default:
        break;
    }
}

nlohmann::json Event::field(const std::string& key) const
{
    return EventView(*this).field(key);
}

nlohmann::json Event::toJson(std::int64_t index) const
{
    return EventView(*this).toJson(index);
}

std::shared_ptr<const std::string> Event::detailsText() const
{
    // Serialized on first use and kept, so details must not change afterwards or the cached text
    // would no longer match. The result is a null pointer while details are null. A caller's
    // shared pointer keeps the text alive even after the event is deleted.
    if (!detailsDump && !details.is_null())
        detailsDump = std::make_shared<const std::string>(
            details.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    return detailsDump;
}

} // namespace qv2::event
