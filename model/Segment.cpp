/*
 * Holds the user's name and description of a network segment and converts them to and from JSON.
 * Both constructors settle the id before setup runs, because setup uses it to find the cache
 * segment whose texts a segment of the current dataset takes over.
 */
#include "model/Segment.h"

#include "core/Quorvane.h"
#include "foundation/Memory.h"
#include "model/Dataset.h"
#include "model/JsonText.h"

namespace qv2::model {

Segment::Segment(Dataset* dataset, std::uint16_t segmentId) : dataset(dataset), id(segmentId)
{
    setup();
}

Segment::Segment(Dataset* dataset, const nlohmann::json& entry) : dataset(dataset)
{
    fromJson(entry);
    setup();
}

Segment::~Segment()
{
    unchargeMemory(sizeof(Segment));
}

void Segment::setup()
{
    auto lock = lockData();
    chargeMemory(sizeof(Segment));
    if (!dataset || !dataset->isCurrent())
        return;
    // Without a cached twin the texts stay as the constructor left them.
    if (Segment* twin = Quorvane::getInstance()->cache.segments.findById(id, nullptr, 1))
        copyCustom(*twin);
    href = "/api/current/segments/$" + std::to_string(id);
}

void Segment::clear()
{
    id = 0xFFFF;
    name.clear();
    description.clear();
}

void Segment::fromJson(const nlohmann::json& entry)
{
    clear();
    if (!entry.is_object())
        return;
    // A negative number or a text is not accepted and leaves the id at 0xFFFF.
    if (entry.contains("id") && entry["id"].is_number_unsigned())
        id = static_cast<std::uint16_t>(entry["id"].get<std::uint64_t>());
    if (auto text = jsonString(entry, "name"))
        name = *text;
    if (auto text = jsonString(entry, "description"))
        description = *text;
}

void Segment::copyCustom(const Segment& other)
{
    name = other.name;
    description = other.description;
}

// An empty key gives the detailed object and an unknown key JSON null. toJson passes non-empty
// keys, so the two do not call each other endlessly.
nlohmann::json Segment::field(const std::string& key) const
{
    if (key.empty())
        return toJson(-1, true);
    if (key == "id")
        return id;
    if (key == "name")
        return utf8Text(name);
    if (key == "description")
        return utf8Text(description);
    if (key == "_links")
        return {{"self", href}};
    return nullptr;
}

nlohmann::json Segment::toJson(std::int64_t index, bool detailed) const
{
    nlohmann::json json = {{"id", field("id")}};
    if (index >= 0)
        json["_index"] = index;
    json["name"] = field("name");
    json["description"] = field("description");
    if (detailed)
        json["_links"] = field("_links");
    return json;
}

} // namespace qv2::model
