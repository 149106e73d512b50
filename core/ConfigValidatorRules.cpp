/*
 * Decides whether single values of a JSON configuration are acceptable and reports those that are
 * not. A Test judges the type and range of a value, a NameList judges whether a text is an allowed
 * word, and Check finds the value by key, applies one of them and passes a message to fail. Most
 * lookups stay silent about a missing key, so callers pair them with required where the key is
 * mandatory. The word lists are built from the vocabulary tables on first use and kept from then
 * on. Path and host checks ask the running system, so their result depends on the machine.
 */
#include "core/ConfigValidatorRules.h"

#include <netdb.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include "core/ConfigVocabulary.h"
#include "foundation/Logger.h"

namespace qv2::configcheck {

namespace {

// Folds only the ASCII letters, independent of the locale; other bytes must match exactly. The
// lengths are compared first, so a mere prefix such as "auth" never matches "authPriv".
bool sameText(const std::string& a, const std::string& b, bool ignoreCase)
{
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i];
        char y = b[i];
        if (ignoreCase) {
            x = (x >= 'A' && x <= 'Z') ? static_cast<char>(x - 'A' + 'a') : x;
            y = (y >= 'A' && y <= 'Z') ? static_cast<char>(y - 'A' + 'a') : y;
        }
        if (x != y)
            return false;
    }
    return true;
}

// File status with links followed; a status that cannot be read counts as missing.
bool pathIs(const json& value, mode_t type)
{
    if (!value.is_string() || value.get_ref<const std::string&>().empty())
        return false;
    struct stat status;
    // The status is read only after stat succeeded, since it is not filled in otherwise. The mask
    // removes the permission bits, leaving the file type to compare.
    return ::stat(value.get_ref<const std::string&>().c_str(), &status) == 0 && (status.st_mode & S_IFMT) == type;
}

bool isIpText(const json& value)
{
    if (!value.is_string())
        return false;
    AddressRecord record;
    const std::string& text = value.get_ref<const std::string&>();
    // The parsed record is thrown away; only the success of either parser counts.
    return parseIPv4Address(text, record) || parseIPv6Address(text, record);
}

bool platformResolves(const std::string& host)
{
    // The braces zero the structure, as getaddrinfo requires for the hint fields that are not set.
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    addrinfo* results = nullptr;
    const bool found = ::getaddrinfo(host.c_str(), nullptr, &hints, &results) == 0;
    bool usable = false;
    // After a failed call the loop starts at null, so the list is walked only when the lookup
    // succeeded.
    for (const addrinfo* r = found ? results : nullptr; r; r = r->ai_next)
        usable = usable || r->ai_family == AF_INET || r->ai_family == AF_INET6;
    // The list belongs to the caller of getaddrinfo and is released here, after the loop has taken
    // what it needs from it.
    if (results)
        ::freeaddrinfo(results);
    return usable;
}

// Offers the lookup with the exact signature namesOf expects, because a function pointer cannot
// convert arguments by itself. logSeverityName does the same for the log levels.
const char* managementIdName(std::int32_t id)
{
    return managementIdKey(id);
}

const char* logSeverityName(std::int32_t level)
{
    return logLevelName(level);
}

} // namespace

bool Test::passes(const json& value) const
{
    switch (kind) {
    case object: return value.is_object();
    case array: return value.is_array();
    case string: return value.is_string();
    case nonEmptyString: return value.is_string() && !value.get_ref<const std::string&>().empty();
    case boolean: return value.is_boolean();
    case objectOrBoolean: return value.is_object() || value.is_boolean();
    case whole:
        // The type is tested before the value is read, so negative numbers and fractions are out
        // before the unsigned comparison.
        return value.is_number_unsigned() && value.get<std::uint64_t>() >= static_cast<std::uint64_t>(low) &&
               value.get<std::uint64_t>() <= high;
    case integer:
        // Unsigned values are compared as such because they may exceed the signed range. A
        // negative low must not be cast: -1 would become the largest 64-bit number and refuse
        // every smaller value, hence the low <= 0 shortcut.
        if (value.is_number_unsigned())
            return value.get<std::uint64_t>() <= high &&
                   (low <= 0 || value.get<std::uint64_t>() >= static_cast<std::uint64_t>(low));
        return value.is_number_integer() && value.get<std::int64_t>() >= low &&
               value.get<std::int64_t>() <= static_cast<std::int64_t>(high);
    case number:
        // Integers count as numbers too, so 5 passes where 5.0 does. Both bounds are inclusive.
        return value.is_number() && value.get<double>() >= lowDouble && value.get<double>() <= highDouble;
    case directory: return pathIs(value, S_IFDIR);
    case regularFile: return pathIs(value, S_IFREG);
    case ipAddress: return isIpText(value);
    case anyAddress: return value.is_string() && isValidAddress(value.get_ref<const std::string&>());
    }
    return false;
}

bool NameList::contains(const std::string& text) const
{
    for (const std::string& name : names)
        if (sameText(text, name, ignoreCase))
            return true;
    return false;
}

std::string NameList::message(const char* prefix) const
{
    std::string text = prefix;
    // The separator goes in front of every name but the first: "tcp" and "udp" become "tcp, udp"
    // followed by the closing period.
    for (std::size_t i = 0; i < names.size(); ++i)
        text += (i ? ", " : "") + names[i];
    return text + ".";
}

// Each value must be one for which the function returns a real string, since a std::string cannot
// be built from null. The order of the values is also the order shown in messages.
NameList namesOf(const char* (*name)(std::int32_t), std::initializer_list<std::int32_t> values, bool ignoreCase)
{
    NameList list{{}, ignoreCase};
    for (std::int32_t value : values)
        list.names.emplace_back(name(value));
    return list;
}

// The words a table prints for "not valid" are never allowed names.
const NameList& ptpVersionNames()
{
    // A local static is built once, on the first call and safely across threads, and the returned
    // reference stays valid afterwards. The other lists here work the same way; the last argument
    // says whether case is ignored.
    static const NameList list = namesOf(ptpVersionName, {1, 2, 18, 19}, false);
    return list;
}
const NameList& transportNames()
{
    static const NameList list = namesOf(transportName, {1, 2, 3, 4}, false);
    return list;
}
const NameList& messageKindNames()
{
    static const NameList list =
        namesOf(messageKindName, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}, false);
    return list;
}
const NameList& managementActionNames()
{
    static const NameList list = namesOf(managementActionName, {0, 1, 2, 3, 4}, false);
    return list;
}
const NameList& managementIdNames()
{
    static const NameList list = namesOf(managementIdName, {0x0001, 0x2000, 0x2001, 0x2002, 0x2003, 0x2004}, false);
    return list;
}
const NameList& encryptionNames()
{
    static const NameList list = namesOf(encryptionName, {0, 1}, true);
    return list;
}
const NameList& severityNames()
{
    static const NameList list = namesOf(severityName, {0, 1, 2, 3, 4}, true);
    return list;
}
const NameList& eventKindNames()
{
    static const NameList list =
        namesOf(eventTypeName, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}, false);
    return list;
}
const NameList& operatorNames()
{
    static const NameList list = namesOf(operatorName, {0, 1, 2, 3, 4, 5}, false);
    return list;
}
const NameList& metricNames()
{
    static const NameList list = namesOf(metricName, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}, false);
    return list;
}
const NameList& applianceTypeNames()
{
    static const NameList list = namesOf(applianceTypeName, {0, 1, 2, 3, 4, 5, 6, 7}, true);
    return list;
}
const NameList& snmpAuthNames()
{
    // Starts at 2, so words the hash table may hold for lower numbers are not accepted for SNMP.
    static const NameList list = namesOf(hashAlgorithmName, {2, 3, 4, 5, 6, 7}, true);
    return list;
}
const NameList& portStateNames()
{
    static const NameList list =
        namesOf(portStateName, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14}, true);
    return list;
}
const NameList& logSeverityNames()
{
    static const NameList list = namesOf(logSeverityName, {1, 2, 3, 4, 5, 6}, false);
    return list;
}

// The pointer leads into the document itself and is valid only while that is left unchanged. A key
// whose value is JSON null counts as present, so it satisfies required and is then judged by the
// type test.
const json* Check::find(const json& object, const char* key)
{
    if (!object.is_object())
        return nullptr;
    const auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

bool Check::required(const json& object, const char* key, const char* message)
{
    if (find(object, key))
        return true;
    fail(message);
    return false;
}

// Null means missing or unsuitable, and only the latter is reported. Callers that must tell them
// apart call required first.
const json* Check::test(const json& object, const char* key, const Test& test, const char* message)
{
    const json* value = find(object, key);
    if (!value)
        return nullptr;
    if (test.passes(*value))
        return value;
    fail(message);
    return nullptr;
}

bool Check::element(const json& value, const Test& test, const char* message)
{
    if (test.passes(value))
        return true;
    fail(message);
    return false;
}

const json* Check::ifString(const json& object, const char* key, const Test& test, const char* message)
{
    const json* value = find(object, key);
    // A value of another type is passed over without a message, leaving its type to be reported by
    // a separate test.
    if (!value || !value->is_string())
        return nullptr;
    return element(*value, test, message) ? value : nullptr;
}

bool Check::name(const json& object, const char* key, const NameList& names, const char* prefix)
{
    const json* value = find(object, key);
    return value && elementName(*value, names, prefix);
}

bool Check::elementName(const json& value, const NameList& names, const char* prefix)
{
    // Silent on purpose of the pairing with a type test: the caller has that reported already, and
    // a second message about the same value would only repeat it.
    if (!value.is_string())
        return false;
    if (names.contains(value.get_ref<const std::string&>()))
        return true;
    fail(names.message(prefix));
    return false;
}

// Missing, mistyped and false all give false, so callers skip the dependent settings in each case;
// only the mistyped value is reported.
bool Check::enabled(const json& object, const char* message)
{
    const json* value = find(object, "enabled");
    if (!value)
        return false;
    if (!value->is_boolean()) {
        fail(message);
        return false;
    }
    return value->get<bool>();
}

// Goes from the type to the key and stops at the first problem, because the rules for the key
// depend on a valid type.
void Check::encryption(const json& object, const char* typeSubject, const char* keySubject, bool typeRequired)
{
    const std::string type = typeSubject;
    const std::string key = keySubject;
    if (!find(object, "encType")) {
        if (typeRequired)
            fail(type + " must be specified.");
        return;
    }
    const json* text = test(object, "encType", isString, (type + " must be a string.").c_str());
    if (!text)
        return;
    if (!name(object, "encType", encryptionNames(), (type + " must be one of: ").c_str()))
        return;
    // The key is looked at for this one type only; with any other accepted type an encKey is
    // neither demanded nor tested.
    if (encryptionFromName(text->get_ref<const std::string&>()) != EncryptionType::aes256)
        return;
    const std::string typeName = encryptionName(EncryptionType::aes256);
    // 32 bytes make up the 256 bits of an AES-256 key, so a text of 31 or 33 is refused.
    const std::size_t length = 32;
    if (!find(object, "encKey")) {
        fail(key + " must be specified for encryption type " + typeName + ".");
        return;
    }
    const json* value = test(object, "encKey", isString, (key + " must be a string.").c_str());
    if (value && value->get_ref<const std::string&>().size() != length)
        fail(key + " must have a length of " + std::to_string(length) + " characters for encryption type " +
             typeName + ".");
}

bool Check::hostResolves(const std::string& host) const
{
    // A resolver supplied in the context replaces the system lookup completely; there is no second
    // try with the platform when it says no.
    return context.hostResolves ? context.hostResolves(host) : platformResolves(host);
}

} // namespace qv2::configcheck
