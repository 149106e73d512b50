// Typed reads of JSON members, and the depth-bounded parse of answers.
#include "supervision/JsonRead.h"

namespace qv2::supervision {

// Looks up members and converts them without exceptions, so that callers can chain reads over
// untrusted shapes of JSON. The typed readers all go through findMember, check the kind of what it
// finds, and write to out only after that check; a default set before the call therefore survives
// a failed read. The pointer findMember gives refers into the document and must not outlive it or
// a change to it. parseBoundedJson is the way from text to such a document.
const nlohmann::json* findMember(const nlohmann::json& value, std::string_view key)
{
    if (!value.is_object())
        return nullptr;
    const auto it = value.find(key);
    return it == value.end() ? nullptr : &*it;
}

bool readText(const nlohmann::json& object, std::string_view key, std::string& out)
{
    const nlohmann::json* member = findMember(object, key);
    if (!member || !member->is_string())
        return false;
    out = member->get_ref<const std::string&>();
    return true;
}

bool readFlag(const nlohmann::json& object, std::string_view key, bool& out)
{
    const nlohmann::json* member = findMember(object, key);
    if (!member || !member->is_boolean())
        return false;
    out = member->get<bool>();
    return true;
}

bool readUnsigned(const nlohmann::json& object, std::string_view key, std::uint64_t& out)
{
    const nlohmann::json* member = findMember(object, key);
    if (!member)
        return false;
    // Parsed text such as 5 lands here. The signed case below must come second, because
    // is_number_integer is also true for unsigned numbers.
    if (member->is_number_unsigned()) {
        out = member->get<std::uint64_t>();
        return true;
    }
    // Documents built in code hold small non-negative numbers as signed ones.
    if (member->is_number_integer() && member->get<std::int64_t>() >= 0) {
        out = static_cast<std::uint64_t>(member->get<std::int64_t>());
        return true;
    }
    return false;
}

bool readInteger(const nlohmann::json& object, std::string_view key, std::int64_t& out)
{
    const nlohmann::json* member = findMember(object, key);
    // Numbers written with a fraction or exponent, such as 3.0, are floating point to the library
    // and are refused; readNumber takes them.
    if (!member || !member->is_number_integer())
        return false;
    out = member->is_number_unsigned() ? static_cast<std::int64_t>(member->get<std::uint64_t>())
                                       : member->get<std::int64_t>();
    return true;
}

bool readNumber(const nlohmann::json& object, std::string_view key, double& out)
{
    const nlohmann::json* member = findMember(object, key);
    if (!member || !member->is_number())
        return false;
    out = member->get<double>();
    return true;
}

bool isEmptyJson(const nlohmann::json& value)
{
    // Zero, false and an empty string count as values, not as empty.
    return value.is_null() || ((value.is_object() || value.is_array()) && value.empty());
}

bool parseBoundedJson(std::string_view text, nlohmann::json& out, unsigned maxDepth)
{
    out = nullptr;
    // One pass over the text: brackets inside strings do not count.
    unsigned depth = 0;
    bool inString = false;
    bool escaped = false;
    for (const char c : text) {
        if (inString) {
            if (escaped)
                escaped = false;
            else if (c == '\\')
                escaped = true;
            else if (c == '"')
                inString = false;
        } else if (c == '"') {
            inString = true;
        } else if (c == '[' || c == '{') {
            // With maxDepth 2, "[[1]]" passes and "[[[" is refused at its third bracket.
            if (++depth > maxDepth)
                return false;
        } else if ((c == ']' || c == '}') && depth > 0) {
            // The guard on this branch keeps a stray closing bracket from wrapping the unsigned
            // depth. Bracket kinds are not matched here; the parser rejects such text.
            --depth;
        }
    }
    // The last argument turns exceptions off, so bad text comes back as a discarded value.
    nlohmann::json parsed = nlohmann::json::parse(text, nullptr, false);
    if (parsed.is_discarded())
        return false;
    out = std::move(parsed);
    return true;
}

} // namespace qv2::supervision
