/*
 * Reads a value from the live model or from a given JSON document and compares it with a
 * configured one, giving results keyed by path. Whether data is null decides the source: null
 * means that left is a path of the live model, anything else that left is a JSON pointer into
 * data. Both ways end in compare(), which rests on a total order of JSON kinds plus an extra
 * "unordered" outcome. Path evaluation can hand back the paths of the model objects instead of the
 * objects, to be read later with dataOf().
 */
#include "event/AlarmCondition.h"

#include <string_view>

#include "core/ConfigVocabulary.h"
#include "event/ServiceLink.h"
#include "foundation/Memory.h"

namespace qv2::event::custom {

namespace {

// Advanced by the constructor that reads an object, under the data lock; default-constructed
// conditions keep id -1.
std::int64_t conditionIdCounter = 0; // dataMutex

using json = nlohmann::json;

// Differs from -1, 0 and 1, so no operator in compare() holds for unordered values, not even "does
// not equal".
constexpr int unordered = 2;

// Kinds of differing type order as null, boolean, number, object, array, string, binary.
int kindRank(const json& v)
{
    switch (v.type()) {
    case json::value_t::null:
        return 0;
    case json::value_t::boolean:
        return 1;
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
    case json::value_t::number_float:
        return 2;
    case json::value_t::object:
        return 3;
    case json::value_t::array:
        return 4;
    case json::value_t::string:
        return 5;
    case json::value_t::binary:
        return 6;
    default:
        return 7;
    }
}

template <typename T>
int threeWay(T a, T b)
{
    return a < b ? -1 : (b < a ? 1 : 0);
}

// Numbers by value: 64-bit integers of either sign exactly (-1 is not 2^64-1), floats
// against anything in long double, which holds every 64-bit integer; NaN is unordered.
int numberOrder(const json& a, const json& b)
{
    if (a.is_number_float() || b.is_number_float()) {
        const long double x = a.is_number_float()      ? a.get<double>()
                              : a.is_number_unsigned() ? static_cast<long double>(a.get<std::uint64_t>())
                                                       : static_cast<long double>(a.get<std::int64_t>());
        const long double y = b.is_number_float()      ? b.get<double>()
                              : b.is_number_unsigned() ? static_cast<long double>(b.get<std::uint64_t>())
                                                       : static_cast<long double>(b.get<std::int64_t>());
        // NaN is the one value that differs from itself. It has to be caught here, because
        // threeWay() would return 0 for it and report equality.
        if (x != x || y != y)
            return unordered;
        return threeWay(x, y);
    }
    // A signed 128-bit integer holds both 64-bit ranges, so -1 against 18446744073709551615 gives
    // -1; a cast to unsigned would make them equal.
    const auto wide = [](const json& v) -> __int128 {
        return v.is_number_unsigned() ? static_cast<__int128>(v.get<std::uint64_t>())
                                      : static_cast<__int128>(v.get<std::int64_t>());
    };
    return threeWay(wide(a), wide(b));
}

// -1, 0, 1, or unordered.
int order(const json& a, const json& b)
{
    if (a.is_discarded() || b.is_discarded())
        return unordered;
    if (a.is_number() && b.is_number())
        return numberOrder(a, b);
    // Differing kinds are ordered by rank, not converted: the string "5" against the number 5
    // compares rank 5 with rank 2 and gives 1, so "greater than" holds and "equals" does not.
    if (kindRank(a) != kindRank(b))
        return threeWay(kindRank(a), kindRank(b));
    if (a == b)
        return 0;
    if (a < b)
        return -1;
    // Arrays or objects of which neither is equal to, less than or greater than the other, as with
    // a NaN inside, end up unordered.
    return b < a ? 1 : unordered;
}

// RFC 6901 without exceptions: null when the pointer is malformed or names nothing.
json lookUpPointer(const json& document, std::string_view pointer)
{
    // The empty pointer names the whole document; any other pointer has to begin with a slash.
    if (pointer.empty())
        return document;
    if (pointer.front() != '/')
        return nullptr;
    // The walk moves a pointer through the document, so nothing is copied until the final value is
    // returned.
    const json* at = &document;
    std::size_t pos = 1;
    for (;;) {
        const std::size_t end = std::min(pointer.find('/', pos), pointer.size());
        std::string token;
        for (std::size_t i = pos; i < end; ++i) {
            if (pointer[i] != '~') {
                token += pointer[i];
                continue;
            }
            // "~0" stands for "~" and "~1" for "/", so "/a~1b" names the key "a/b". A "~" followed
            // by anything else, or ending the token, makes the pointer malformed.
            if (i + 1 >= end || (pointer[i + 1] != '0' && pointer[i + 1] != '1'))
                return nullptr;
            token += pointer[++i] == '0' ? '~' : '/';
        }
        if (at->is_object()) {
            const auto it = at->find(token);
            if (it == at->end())
                return nullptr;
            at = &*it;
        } else if (at->is_array()) {
            // An index is plain digits without a leading zero, so "0" is accepted and "01" is not.
            // Nineteen digits are at most 9999999999999999999, which fits 64 bits, so std::stoull
            // cannot throw.
            if (token.empty() || token.size() > 19 || (token.size() > 1 && token[0] == '0') ||
                token.find_first_not_of("0123456789") != std::string::npos)
                return nullptr;
            const std::uint64_t index = std::stoull(token);
            if (index >= at->size())
                return nullptr;
            at = &(*at)[index];
        } else {
            return nullptr;
        }
        // The last token has been resolved. A trailing slash is not the end yet: "/a/" goes on to
        // look up the empty key inside "a".
        if (end == pointer.size())
            return *at;
        pos = end + 1;
    }
}

struct OperatorText {
    std::int32_t op;
    const char* words;
};
constexpr OperatorText operatorWords[] = {
    {ConditionOperator::gt, "is greater than"},        {ConditionOperator::lt, "is less than"},
    {ConditionOperator::ge, "is greater than or equals"}, {ConditionOperator::le, "is less than or equals"},
    {ConditionOperator::eq, "equals"},                 {ConditionOperator::ne, "does not equal"},
};

} // namespace

AlarmCondition::AlarmCondition(const nlohmann::json& object)
{
    fromJson(object);
    auto lock = lockData();
    chargeMemory(sizeof(AlarmCondition));
    // Tells the destructor that a charge was made; default-constructed conditions made none and
    // must not give any back.
    accounted = true;
    id = conditionIdCounter++;
}

AlarmCondition::~AlarmCondition()
{
    if (accounted)
        unchargeMemory(sizeof(AlarmCondition));
}

void AlarmCondition::fromJson(const nlohmann::json& object)
{
    // Everything is reset first, so a second call keeps nothing of the first, and input that is no
    // object leaves the condition invalid.
    data = nullptr;
    left.clear();
    op = ConditionOperator::invalid;
    right = nullptr;
    if (!object.is_object())
        return;
    if (const auto it = object.find("left"); it != object.end() && it->is_string())
        left = it->get<std::string>();
    if (const auto it = object.find("operator"); it != object.end() && it->is_string())
        op = operatorFromName(it->get_ref<const std::string&>());
    if (const auto it = object.find("right"); it != object.end())
        right = *it;
}

bool AlarmCondition::valid() const
{
    // A right side that was configured as null counts as missing.
    return !left.empty() && op != ConditionOperator::invalid && !right.is_null();
}

nlohmann::json AlarmCondition::compare(const nlohmann::json& value, std::int32_t op, const nlohmann::json& right)
{
    const int o = order(value, right);
    bool state = false;
    switch (op) {
    case ConditionOperator::gt:
        state = o == 1;
        break;
    case ConditionOperator::lt:
        state = o == -1;
        break;
    case ConditionOperator::ge:
        state = o == 1 || o == 0;
        break;
    case ConditionOperator::le:
        state = o == -1 || o == 0;
        break;
    case ConditionOperator::eq:
        state = o == 0;
        break;
    case ConditionOperator::ne:
        state = o == 1 || o == -1;
        break;
    default:
        break;
    }
    // The nested pairs become a JSON object; "state" is a boolean for every operator, and false
    // for an unknown one.
    return {{"left", value}, {"operator", operatorName(op)}, {"right", right}, {"state", state}};
}

std::string AlarmCondition::plainText(const nlohmann::json& value)
{
    if (value.is_string())
        return value.get<std::string>();
    // Bytes that are not valid UTF-8 are replaced; the default handler of dump() would throw on
    // them.
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string AlarmCondition::describe(const std::string& text, const nlohmann::json& value, std::int32_t op,
                                     const nlohmann::json& right)
{
    const char* words = "invalid";
    for (const OperatorText& row : operatorWords)
        if (row.op == op)
            words = row.words;
    // For the text "x", value 80, operator le and right 100 this gives "x is less than or equals
    // 100 (80)".
    return text + " " + words + " " + plainText(right) + " (" + plainText(value) + ")";
}

AlarmConditionResults AlarmCondition::evaluate() const
{
    return data.is_null() ? evaluatePath(nullptr) : evaluatePointer();
}

AlarmConditionResults AlarmCondition::evaluateWithoutData(std::unordered_map<std::string, std::string>& dataPaths) const
{
    return data.is_null() ? evaluatePath(&dataPaths) : evaluatePointer();
}

nlohmann::json AlarmCondition::dataOf(const std::string& path)
{
    return service::currentGet(path);
}

AlarmConditionResults AlarmCondition::evaluatePointer() const
{
    AlarmConditionResults results;
    const json found = lookUpPointer(data, left);
    // A JSON null found in the document is treated like a pointer that names nothing.
    if (!found.is_null())
        results.emplace(left, compare(found, op, right));
    return results;
}

AlarmConditionResults AlarmCondition::evaluatePath(std::unordered_map<std::string, std::string>* dataPaths) const
{
    AlarmConditionResults results;
    const std::size_t star = left.find('*');
    std::string_view p = left;
    // The leading parts are stripped in this order, each if present, so "/api/current/a/7/b" and
    // "a/7/b" both become "a/7/b". p is a view into left, which must stay unchanged while p is in
    // use.
    for (const std::string_view prefix : {"/", "api", "/", "current", "/"})
        if (p.starts_with(prefix))
            p.remove_prefix(prefix.size());
    const json v = service::currentGet(p);
    if (v.is_null())
        return results;
    const auto attach = [dataPaths](json& result, const std::string& key, std::string_view path) {
        if (dataPaths)
            (*dataPaths)[key] = std::string(path);
        else
            result["data"] = service::currentGet(path);
    };
    if (star == std::string::npos) {
        json result = compare(v, op, right);
        const std::size_t first = p.find('/');
        const std::string key(p);
        if (first == std::string_view::npos) {
            if (dataPaths)
                (*dataPaths)[key] = key;
            else
                result["data"] = v;
        } else {
            // The data is the object named by the first two segments: "a/7/b" gives "a/7". With
            // two segments in all, "a/b" gives "a".
            const std::size_t second = p.find('/', first + 1);
            attach(result, key, p.substr(0, second == std::string_view::npos ? first : second));
        }
        results.emplace(key, std::move(result));
        return results;
    }
    if (!v.is_array())
        return results;
    // The collection's elements give the ids; without their data only the ids are read.
    const std::string_view collectionPath = p.substr(0, p.find('*'));
    const json collection = service::currentGet(dataPaths ? std::string(collectionPath) + "*/id" : collectionPath);
    // Values and elements are matched by position, so with differing lengths a value could be
    // credited to the wrong element.
    if (!collection.is_array() || collection.size() != v.size())
        return results;
    for (std::size_t i = 0; i < v.size(); ++i) {
        const json& element = collection[i];
        json elementId = element;
        if (!dataPaths)
            elementId = element.is_object() && element.contains("id") ? element["id"] : json();
        const std::string idText = "$" + elementId.dump(-1, ' ', false, json::error_handler_t::replace);
        std::string key = left;
        key.replace(star, 1, idText);
        json result = compare(v[i], op, right);
        if (dataPaths)
            (*dataPaths)[key] = std::string(collectionPath) + idText;
        else
            result["data"] = element;
        results.emplace(std::move(key), std::move(result));
    }
    return results;
}

} // namespace qv2::event::custom
