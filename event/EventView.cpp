/*
 * Copies what an event's JSON shows while the event and its linked objects can be read, then
 * builds the JSON from that copy alone. toJson decides which keys appear and takes their values
 * from field, so a key has the same value alone and in the whole object. An empty key leads from
 * field back to toJson, which itself asks for named keys only.
 */
#include "event/EventView.h"

#include "capture/Packet.h"
#include "event/Event.h"
#include "model/Device.h"
#include "model/Instance.h"
#include "model/JsonText.h"
#include "model/PtpTypes.h"
#include "model/Scope.h"
#include "model/Threshold.h"

namespace qv2::event {

// detailsText may store its result in the event, so even this read of a const event needs the data
// lock. The text is shared with the event, not copied.
EventView::EventView(const Event& event)
    : id(event.id),
      kind(event.kind),
      severity(event.severity),
      seconds(event.seconds),
      nanoseconds(event.nanoseconds),
      port(event.port),
      brief(event.brief),
      details(event.detailsText()),
      dashcamApiPath(event.dashcamApiPath)
{
    // Keeps the id and not the pointer, since the object may be deleted later. The flag tells a
    // link to an object with id 0 from no link.
    const auto link = [](Link& to, const auto* object) {
        if (!object)
            return;
        to.set = true;
        to.id = static_cast<std::uint64_t>(object->id);
    };
    link(packet, event.packet);
    link(scope, event.scope);
    link(device, event.device);
    link(instance, event.instance);
    if (event.threshold) {
        thresholdMetric = event.threshold->metric;
        // Non-null JSON here is what field and toJson later test to see whether the event had a
        // threshold.
        threshold = event.threshold->toJson(-1);
    }
}

nlohmann::json EventView::field(const std::string& key) const
{
    const auto linkId = [](const Link& link) { return link.set ? nlohmann::json(link.id) : nlohmann::json(); };
    if (key.empty())
        return toJson(-1);
    if (key == "id")
        return id;
    if (key == "time")
        return {{"seconds", seconds}, {"nanoseconds", nanoseconds}};
    if (key == "seconds")
        return seconds;
    if (key == "nanoseconds")
        return nanoseconds;
    if (key == "timestamp")
        return timeValueText(static_cast<std::uint64_t>(seconds), static_cast<std::uint32_t>(nanoseconds));
    // With a threshold the name tells the metric: kind 14 on "Reported Offset" gives "Reported
    // Offset Threshold Exceeded". Without one the general kind name is used.
    if (key == "event") {
        if (!threshold.is_null() && kind == EventKind::metricThresholdExceeded)
            return std::string(metricDisplayName(thresholdMetric)) + " Threshold Exceeded";
        if (!threshold.is_null() && kind == EventKind::metricNormalized)
            return std::string(metricDisplayName(thresholdMetric)) + " Normalized";
        return eventKindDisplayName(kind);
    }
    if (key == "severity")
        return eventSeverityName(severity);
    if (key == "packet")
        return linkId(packet);
    if (key == "scope")
        return linkId(scope);
    if (key == "device")
        return linkId(device);
    if (key == "instance")
        return linkId(instance);
    // The result has three forms: null for no particular port, the text "?" for the placeholder,
    // otherwise the number.
    if (key == "port") {
        if (port == PortIdentity::anyPort)
            return nullptr;
        if (port == PortIdentity::placeholderPort)
            return "?";
        return port;
    }
    if (key == "threshold")
        return threshold;
    if (key == "brief")
        return model::utf8Text(brief);
    // An event without details gives an empty text here, while toJson leaves the key out.
    if (key == "details")
        return details ? *details : std::string();
    if (key == "_dashcamFile")
        return dashcamApiPath;
    // An unknown key gives null, just as a link that is not set does.
    return nullptr;
}

nlohmann::json EventView::toJson(std::int64_t index) const
{
    nlohmann::json json = {{"id", field("id")}};
    if (index >= 0)
        json["_index"] = index;
    for (const char* key : {"time", "timestamp", "event", "severity"})
        json[key] = field(key);
    const std::pair<const char*, bool> present[] = {{"packet", packet.set},
                                                    {"scope", scope.set},
                                                    {"device", device.set},
                                                    {"port", port != PortIdentity::anyPort},
                                                    {"instance", instance.set},
                                                    {"threshold", !threshold.is_null()}};
    for (const auto& [key, shown] : present)
        if (shown)
            json[key] = field(key);
    json["brief"] = field("brief");
    if (details)
        json["details"] = field("details");
    if (!dashcamApiPath.empty())
        json["_dashcamFile"] = field("_dashcamFile");
    return json;
}

} // namespace qv2::event
