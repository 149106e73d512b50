// A network segment: the 16-bit segment id of the captures (0xFFFF none) with the user's
// name and description. Everything runs under the data lock (setup takes it itself).
#pragma once

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

namespace qv2::model {

class Dataset;

class Segment {
public:
    Segment(Dataset* dataset, std::uint16_t segmentId);
    // A "cache" segment from a store entry: id 0xFFFF, then fromJson.
    Segment(Dataset* dataset, const nlohmann::json& entry);
    ~Segment();
    Segment(const Segment&) = delete;
    Segment& operator=(const Segment&) = delete;

    // Id 0xFFFF, texts empty.
    void clear();
    // clear, then "id" (unsigned, 16 bits), "name", "description" when of the right type.
    void fromJson(const nlohmann::json& entry);
    void copyCustom(const Segment& other);

    nlohmann::json field(const std::string& key) const;
    // "id", "_index" (index >= 0), "name", "description", "_links" (detailed). The brief
    // form without index is the store entry.
    nlohmann::json toJson(std::int64_t index, bool detailed = true) const;

    Dataset* dataset;
    std::uint16_t id = 0xFFFF;
    std::string href;
    std::string name;
    std::string description;

private:
    // Accounting; in "current" the twin's customisation and the API path.
    void setup();
};

} // namespace qv2::model
