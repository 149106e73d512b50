/*
 * Turns a JSON entry into a limit on one metric and back, and keeps the memory accounting in step
 * with the living objects. Each constructor charges one object's size through registerMemory, and
 * the destructor returns it. fromJson overwrites every field, so nothing of an earlier entry
 * survives, while toJson collects its values through field, which in turn calls toJson for an
 * empty key.
 */
#include "model/Threshold.h"

#include "core/ConfigVocabulary.h"
#include "foundation/Memory.h"
#include "model/JsonText.h"

namespace qv2::stats {

Threshold::Threshold()
{
    registerMemory();
}

// A copy charges for itself, since its own destructor uncharges one object.
Threshold::Threshold(const Threshold& other)
    : metric(other.metric), severity(other.severity), threshold(other.threshold), instances(other.instances)
{
    registerMemory();
}

Threshold::Threshold(std::int32_t metric, std::int32_t severity, std::int64_t threshold,
                     std::vector<std::string> instances)
    : metric(metric), severity(severity), threshold(threshold), instances(std::move(instances))
{
    registerMemory();
}

Threshold::Threshold(const nlohmann::json& entry)
{
    registerMemory();
    fromJson(entry);
}

Threshold::~Threshold()
{
    unchargeMemory(sizeof(Threshold));
}

// Called from a constructor, this resolves to the Threshold version even when a derived object is
// being built.
void Threshold::registerMemory()
{
    auto lock = lockData();
    chargeMemory(sizeof(Threshold));
}

void Threshold::fromJson(const nlohmann::json& entry)
{
    const auto metricText = model::jsonString(entry, "metric");
    // "Invalid" itself reads as 10, like any other unknown name.
    metric = metricText ? metricFromName(*metricText) : Metric::invalid;
    const auto severityText = model::jsonString(entry, "severity");
    severity = severityText ? severityFromName(*severityText) : EventSeverity::none;
    threshold = 0;
    if (entry.is_object() && entry.contains("threshold"))
        threshold = model::jsonInteger(entry["threshold"]).value_or(0);
    // Elements that are not strings are skipped, so ["a", 5, "b"] leaves two instances.
    instances.clear();
    if (entry.is_object() && entry.contains("instances") && entry["instances"].is_array())
        for (const auto& element : entry["instances"])
            if (element.is_string())
                instances.push_back(element.get<std::string>());
}

// Instance order counts: {"a", "b"} and {"b", "a"} differ.
bool Threshold::sameAs(const Threshold& other) const
{
    return metric == other.metric && severity == other.severity && threshold == other.threshold &&
           instances == other.instances;
}

nlohmann::json Threshold::field(const std::string& key) const
{
    if (key.empty())
        return toJson(-1);
    if (key == "metric")
        return metricName(metric);
    if (key == "severity")
        return severityName(severity);
    if (key == "threshold")
        return threshold;
    if (key == "instances") {
        nlohmann::json list = nlohmann::json::array();
        for (const auto& text : instances)
            list.push_back(model::utf8Text(text));
        return list;
    }
    // An unknown key reads as JSON null.
    return nullptr;
}

nlohmann::json Threshold::toJson(std::int64_t index) const
{
    nlohmann::json json = nlohmann::json::object();
    if (index >= 0)
        json["_index"] = index;
    // None of these keys is empty, so Threshold::field does not call back into toJson.
    for (const char* key : {"metric", "severity", "threshold", "instances"})
        json[key] = field(key);
    return json;
}

} // namespace qv2::stats
