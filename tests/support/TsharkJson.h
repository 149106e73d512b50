// tshark's JSON dissection of a capture file, flattened to its fields, so that a test can
// compare our dissection tree field by field with an independent decoder: value, absolute
// position and length in the frame.
//
// `tshark -T json -x --no-duplicate-keys` writes every field twice: "name" with the shown
// value and "name_raw" with [hex, position, length, bitmask, type]; a name that occurs more
// than once in a layer holds arrays of both. Text-only subtrees are walked as well.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/TestSupport.h"

namespace qv2::test {

struct TsharkField {
    std::string value;         // the shown value ("37", "0x0200", "02:51:00:00:00:01")
    std::string hex;           // the field's bytes in hex, as tshark gives them
    std::int64_t position = 0; // absolute byte offset in the frame
    std::int64_t length = 0;
    std::uint64_t bitmask = 0; // 0 for whole-byte fields
};

// The fields of one frame by name, each name with its occurrences in frame order.
using TsharkFrame = std::map<std::string, std::vector<TsharkField>>;

namespace tsharkjson {

inline void addRaw(TsharkFrame& frame, const std::string& name, const nlohmann::json& raw,
                   const nlohmann::json* value)
{
    if (!raw.is_array() || raw.size() != 5 || !raw[0].is_string())
        return;
    TsharkField field;
    field.hex = raw[0].get<std::string>();
    field.position = raw[1].get<std::int64_t>();
    field.length = raw[2].get<std::int64_t>();
    field.bitmask = raw[3].get<std::uint64_t>();
    if (value && value->is_string())
        field.value = value->get<std::string>();
    frame[name].push_back(std::move(field));
}

inline void walk(TsharkFrame& frame, const nlohmann::json& node)
{
    if (!node.is_object())
        return;
    for (const auto& [key, item] : node.items()) {
        if (item.is_object()) {
            walk(frame, item);
            continue;
        }
        constexpr std::string_view suffix = "_raw";
        if (key.size() <= suffix.size() || key.compare(key.size() - suffix.size(), suffix.size(), suffix) != 0) {
            // A repeated subtree key holds an array of objects.
            if (item.is_array())
                for (const nlohmann::json& element : item)
                    walk(frame, element);
            continue;
        }
        const std::string name = key.substr(0, key.size() - suffix.size());
        const auto found = node.find(name);
        const nlohmann::json* value = found != node.end() ? &*found : nullptr;
        if (!item.empty() && item[0].is_array()) {
            // A repeated field: arrays of raws and of values, in step.
            for (std::size_t i = 0; i < item.size(); ++i) {
                const nlohmann::json* v = value && value->is_array() && i < value->size() ? &(*value)[i] : nullptr;
                addRaw(frame, name, item[i], v);
            }
        } else {
            addRaw(frame, name, item, value);
        }
    }
}

} // namespace tsharkjson

// Every frame of the file as tshark dissects it (UTC, C locale, no name resolution); empty
// when tshark fails.
inline std::vector<TsharkFrame> tsharkJsonFrames(const std::string& path)
{
    const std::string out =
        run("TZ=UTC LC_ALL=C tshark -n -T json -x --no-duplicate-keys -r '" + path + "' 2>/dev/null");
    std::vector<TsharkFrame> frames;
    const nlohmann::json all = nlohmann::json::parse(out, nullptr, false);
    if (!all.is_array())
        return frames;
    for (const nlohmann::json& packet : all) {
        TsharkFrame frame;
        const auto source = packet.find("_source");
        if (source != packet.end())
            tsharkjson::walk(frame, source->value("layers", nlohmann::json::object()));
        frames.push_back(std::move(frame));
    }
    return frames;
}

// The first occurrence of name at or after position, or null.
inline const TsharkField* tsharkField(const TsharkFrame& frame, const std::string& name, std::int64_t position = 0)
{
    const auto found = frame.find(name);
    if (found == frame.end())
        return nullptr;
    for (const TsharkField& field : found->second)
        if (field.position >= position)
            return &field;
    return nullptr;
}

} // namespace qv2::test
