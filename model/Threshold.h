// A configured limit on one measurement metric of the instances: a sample whose absolute
// value exceeds it raises metricThresholdExceeded with the threshold's severity. Built
// from the "thresholds" array of the "statistics" section; instances and events keep
// copies. Created and deleted under the data lock (registerMemory takes it itself).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace qv2::stats {

class Threshold {
public:
    Threshold();
    Threshold(const Threshold& other);
    Threshold(std::int32_t metric, std::int32_t severity, std::int64_t threshold, std::vector<std::string> instances);
    // The defaults, then fromJson.
    explicit Threshold(const nlohmann::json& entry);
    virtual ~Threshold();
    Threshold& operator=(const Threshold&) = default;

    // "metric" by name (case-sensitive, 10 when unknown), "severity" by name (case
    // ignored, -1 when unknown), "threshold" any number (0 otherwise), "instances" the
    // strings of an array.
    void fromJson(const nlohmann::json& entry);

    // Same metric, severity, limit and instance list.
    bool sameAs(const Threshold& other) const;

    virtual nlohmann::json field(const std::string& key) const;
    // "_index" (index >= 0), "metric", "severity", "threshold", "instances".
    virtual nlohmann::json toJson(std::int64_t index) const;
    // Charges the threshold's own size. Takes the data lock.
    virtual void registerMemory();

    std::int32_t metric = 10;
    std::int32_t severity = -1;
    std::int64_t threshold = 0;
    std::vector<std::string> instances;
};

} // namespace qv2::stats
