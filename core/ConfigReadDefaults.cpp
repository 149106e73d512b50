#include "core/ConfigReadDefaults.h"

#include <strings.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "capture/RemoteServer.h"
#include "event/SNMP.h"
#include "foundation/MemoryStore.h"

namespace qv2 {

namespace {

using nlohmann::json;

bool textIs(const json& object, const char* key, std::initializer_list<const char*> names)
{
    const auto it = object.is_object() ? object.find(key) : object.end();
    if (it == object.end() || !it->is_string())
        return false;
    for (const char* name : names)
        if (strcasecmp(it->get_ref<const std::string&>().c_str(), name) == 0)
            return true;
    return false;
}

bool always(const json&)
{
    return true;
}

// The object's switch is on: its readers read the rest.
bool enabled(const json& object)
{
    const auto it = object.find("enabled");
    return it != object.end() && it->is_boolean() && it->get<bool>();
}

// A notifier's SNMP settings, by the version and security level as its reader takes them.
bool snmp(const json& notifier)
{
    return textIs(notifier, "type", {"snmp"}) && notifier.contains("config") && notifier["config"].is_object();
}
bool snmpCommunity(const json& notifier)
{
    return snmp(notifier) && textIs(notifier["config"], "version", {"SNMPv1", "SNMPv2c"});
}
bool snmpV3(const json& notifier)
{
    return snmp(notifier) && textIs(notifier["config"], "version", {"SNMPv3"});
}
bool snmpAuth(const json& notifier)
{
    return snmpV3(notifier) && textIs(notifier["config"], "securityLevel", {"authNoPriv", "authPriv"});
}
bool snmpPriv(const json& notifier)
{
    return snmpV3(notifier) && textIs(notifier["config"], "securityLevel", {"authPriv"});
}

struct ReadDefault {
    const char* path;  // the objects filled: keys joined by "/", "*" for each element of an array
    const char* key;   // within each, a key or a path of keys to an object it holds
    json value;
    bool (*applies)(const json& object);
};

// In the order they are filled: a later row may depend on an earlier one's value.
const std::vector<ReadDefault>& readDefaults()
{
    static const std::vector<ReadDefault> rows = {
        {"api/http", "port", 80, enabled},
        {"api/https", "port", 443, enabled},
        {"remote", "port", remote::defaultRemotePort, enabled},
        {"memory", "percentage", 10, always},
        {"memory", "chunkSize", MemoryStore::defaultChunkSize, always},
        {"capture/remoteConnections/*", "encType", "none", always},
        {"capture/interfaces/*/echolineMonitor/specificNodes/*", "domain", -1, always},
        {"event/notifiers/*", "config/version", "SNMPv1", snmp},
        {"event/notifiers/*", "config/port", event::notifier::defaultTrapPort, snmp},
        {"event/notifiers/*", "config/community", event::notifier::defaultCommunity, snmpCommunity},
        {"event/notifiers/*", "config/securityLevel", "authPriv", snmpV3},
        {"event/notifiers/*", "config/authProtocol", "SHA512", snmpAuth},
        {"event/notifiers/*", "config/privProtocol", "AES256", snmpPriv},
    };
    return rows;
}

// key (a path of keys) in object, when every object on the way is there and the last key
// is not.
void fillKey(json& object, std::string_view key, const json& value)
{
    json* at = &object;
    for (std::size_t slash; (slash = key.find('/')) != std::string_view::npos; key.remove_prefix(slash + 1)) {
        const auto it = at->find(std::string(key.substr(0, slash)));
        if (it == at->end() || !it->is_object())
            return;
        at = &*it;
    }
    if (!at->contains(std::string(key)))
        (*at)[std::string(key)] = value;
}

void fillAt(json& value, std::string_view path, const ReadDefault& row)
{
    if (path.empty()) {
        if (value.is_object() && row.applies(value))
            fillKey(value, row.key, row.value);
        return;
    }
    const std::size_t slash = path.find('/');
    const std::string_view step = path.substr(0, slash);
    const std::string_view rest = slash == std::string_view::npos ? std::string_view() : path.substr(slash + 1);
    if (step == "*") {
        if (value.is_array())
            for (json& element : value)
                fillAt(element, rest, row);
    } else if (value.is_object()) {
        const auto it = value.find(std::string(step));
        if (it != value.end())
            fillAt(*it, rest, row);
    }
}

// "max" bytes become the percentage the memory store takes, within the range it takes; a
// "max" it would not take stays, and the store's own default is filled beside it.
void memoryFromMax(json& memory, std::uint64_t totalRam)
{
    if (!memory.is_object() || memory.contains("percentage") || !memory.contains("max"))
        return;
    const json& max = memory["max"];
    if (max.is_number() && max.get<double>() > 0 && totalRam != 0) {
        const double share = max.get<double>() / static_cast<double>(totalRam) * 100.0;
        memory["percentage"] = std::clamp(share, 0.01, 99.99);
        memory.erase("max");
    }
}

} // namespace

void fillReadDefaults(json& document, std::uint64_t totalRam)
{
    if (!document.is_object())
        return;
    if (!document.contains("memory") || document["memory"].is_null())
        document["memory"] = json::object();
    memoryFromMax(document["memory"], totalRam);
    for (const ReadDefault& row : readDefaults())
        fillAt(document, row.path, row);
}

} // namespace qv2
