// The row helpers of the configuration validator: one call per row of its tables. A row
// tests one key of one object (or one element of an array) and adds its message when the
// test fails. Internal to the validator's units.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/ConfigValidator.h"

namespace qv2::configcheck {

using json = nlohmann::json;

// What a value must be.
struct Test {
    enum Kind {
        object,
        array,
        string,
        nonEmptyString,
        boolean,
        objectOrBoolean,
        whole,        // unsigned integer as the JSON reader gives it, within [low, high]
        integer,      // integer of either sign within [low, high]
        number,       // any number within [lowDouble, highDouble]
        directory,    // non-empty string naming a directory (links followed)
        regularFile,  // non-empty string naming a regular file (links followed)
        ipAddress,    // string holding an IPv4 or IPv6 address
        anyAddress,   // string holding a MAC, IPv4 or IPv6 address
    };
    Kind kind;
    std::int64_t low = 0;
    std::uint64_t high = 0;
    double lowDouble = 0;
    double highDouble = 0;

    bool passes(const json& value) const;
};

inline constexpr Test isObject{Test::object};
inline constexpr Test isArray{Test::array};
inline constexpr Test isString{Test::string};
inline constexpr Test isNonEmptyString{Test::nonEmptyString};
inline constexpr Test isBoolean{Test::boolean};
inline constexpr Test isObjectOrBoolean{Test::objectOrBoolean};
inline constexpr Test isDirectory{Test::directory};
inline constexpr Test isRegularFile{Test::regularFile};
inline constexpr Test isIpAddress{Test::ipAddress};
inline constexpr Test isAnyAddress{Test::anyAddress};
constexpr Test whole(std::uint64_t low, std::uint64_t high)
{
    return {Test::whole, static_cast<std::int64_t>(low), high};
}
constexpr Test integer(std::int64_t low, std::int64_t high)
{
    return {Test::integer, low, static_cast<std::uint64_t>(high)};
}
constexpr Test number(double low, double high)
{
    return {Test::number, 0, 0, low, high};
}

// The allowed names of a row, in the order its message lists them.
struct NameList {
    std::vector<std::string> names;
    bool ignoreCase;

    bool contains(const std::string& text) const;
    // prefix (ending in "must be one of: "), the names joined by ", ", then ".".
    std::string message(const char* prefix) const;
};

NameList namesOf(const char* (*name)(std::int32_t), std::initializer_list<std::int32_t> values, bool ignoreCase);

// The tables of the vocabulary as the validator lists them.
const NameList& ptpVersionNames();
const NameList& transportNames();
const NameList& messageKindNames();
const NameList& managementActionNames();
const NameList& managementIdNames();
const NameList& encryptionNames();
const NameList& severityNames();
const NameList& eventKindNames();
const NameList& operatorNames();
const NameList& metricNames();
const NameList& applianceTypeNames();
const NameList& snmpAuthNames();
const NameList& portStateNames();
const NameList& logSeverityNames();

class Check {
public:
    Check(std::vector<std::string>& messages, const ValidationContext& context)
        : messages(messages), context(context)
    {
    }

    void fail(std::string message) { messages.push_back(std::move(message)); }
    // The member of an object, null when absent or when object is no object.
    static const json* find(const json& object, const char* key);

    // "always: required": true when present, else the message.
    bool required(const json& object, const char* key, const char* message);
    // "present: test": the value when present and passing; null when absent or failing
    // (with the message when failing).
    const json* test(const json& object, const char* key, const Test& test, const char* message);
    // The same for an array element.
    bool element(const json& value, const Test& test, const char* message);
    // "a string: test": only a string value is tested.
    const json* ifString(const json& object, const char* key, const Test& test, const char* message);
    // "a string: one of names": true when the value is a string among the names; a string
    // outside them adds the list message.
    bool name(const json& object, const char* key, const NameList& names, const char* prefix);
    bool elementName(const json& value, const NameList& names, const char* prefix);
    // The object's switch: true when its remaining rows run ("enabled" true); absent or
    // false stop them silently, any other kind with the message.
    bool enabled(const json& object, const char* message);
    // "Encryption type" and "Encryption key" rows of a remote client or connection: the
    // two subjects start the messages. typeRequired: the type must be present.
    void encryption(const json& object, const char* typeSubject, const char* keySubject, bool typeRequired);

    // Interface names and the resolver, as the caller gave them.
    bool hostResolves(const std::string& host) const;

    std::vector<std::string>& messages;
    const ValidationContext& context;
};

// The section groups, each in its own unit.
void checkApi(Check& check, const json& document);
void checkCapture(Check& check, const json& document);
void checkSupervision(Check& check, const json& document);
void checkEvaluation(Check& check, const json& document);
void checkStatistics(Check& check, const json& document);
void checkEvent(Check& check, const json& document);
void checkLogging(Check& check, const json& document);
void checkMemory(Check& check, const json& document);
void checkRemote(Check& check, const json& document);
void checkTerminology(Check& check, const json& document);
void checkUsers(Check& check, const json& document);

} // namespace qv2::configcheck
