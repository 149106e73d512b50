// TLVs for the dissection tests: written as hex, stored in a buffer of exactly their size
// (so that AddressSanitizer catches a read past them), and the node flattened into one line
// per field: key, position, offset, length and value.
#pragma once

#include <algorithm>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace qv2::test {

// "0a 0B" -> bytes; blanks are ignored.
inline std::vector<std::uint8_t> hexBytes(const std::string& text)
{
    std::vector<std::uint8_t> bytes;
    std::string digits;
    for (char c : text)
        if (c != ' ')
            digits += c;
    for (std::size_t i = 0; i + 1 < digits.size(); i += 2)
        bytes.push_back(static_cast<std::uint8_t>(std::stoul(digits.substr(i, 2), nullptr, 16)));
    return bytes;
}

// tlvType, lengthField (the body's size unless given), body.
inline std::vector<std::uint8_t> tlvBytes(std::uint16_t type, const std::string& body, int length = -1)
{
    const std::vector<std::uint8_t> value = hexBytes(body);
    const auto l = static_cast<std::uint16_t>(length >= 0 ? length : static_cast<int>(value.size()));
    std::vector<std::uint8_t> tlv = {static_cast<std::uint8_t>(type >> 8), static_cast<std::uint8_t>(type),
                                     static_cast<std::uint8_t>(l >> 8), static_cast<std::uint8_t>(l)};
    for (const std::uint8_t byte : value)  // (insert draws a false array-bounds warning from GCC 12)
        tlv.push_back(byte);
    return tlv;
}

// Bytes in a heap block of exactly their size.
class ExactBuffer {
public:
    explicit ExactBuffer(const std::vector<std::uint8_t>& bytes)
        : n(bytes.size()), data(new std::uint8_t[bytes.empty() ? 1 : bytes.size()])
    {
        std::copy(bytes.begin(), bytes.end(), data.get());
    }
    std::span<const std::uint8_t> span() const { return {data.get(), n}; }

private:
    std::size_t n;
    std::unique_ptr<std::uint8_t[]> data;
};

// One line per field of a node, in display order: "key pos/off/len value" (a composite
// shows its "value"); "title" first when the node has one.
inline std::string fieldLines(const nlohmann::json& node)
{
    std::map<int, std::string> lines;
    for (const auto& [key, field] : node.items()) {
        if (!field.is_object() || !field.contains("_pos"))
            continue;
        std::string line = key + " " + std::to_string(field["_pos"].get<int>()) + "/" +
                           std::to_string(field.value("_offset", -1)) + "/" + std::to_string(field.value("_len", -1));
        if (field.contains("_title"))
            line += " [" + field["_title"].get<std::string>() + "]";
        if (field.contains("value"))
            line += " " + (field["value"].is_string() ? field["value"].get<std::string>() : field["value"].dump());
        lines[field["_pos"].get<int>()] += line + "\n";
    }
    std::string text;
    if (node.contains("_title"))
        text = "title " + node["_title"].get<std::string>() + "\n";
    for (const auto& [position, line] : lines)
        text += line;
    return text;
}

} // namespace qv2::test
