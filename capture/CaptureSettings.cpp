/*
 * Turns the capture section's JSON into settings structs and back. Small readers test presence and
 * type and write their output only on success, so a missing or mistyped scalar key leaves the
 * field's current value. Management settings are laid over what the object already holds, while
 * monitor settings go back to their defaults first. A monitor node parses its address before its
 * validity is computed, because validity depends on the address having been accepted. Only valid
 * nodes enter the monitor's list.
 */
#include "capture/CaptureSettings.h"

#include <arpa/inet.h>

#include <cstdio>

#include "capture/PtpVocabulary.h"
#include "core/ConfigVocabulary.h"

namespace qv2::capture {

namespace {

// Returns false and leaves out untouched on a missing key or another type: 1 or "true" does not
// count as a boolean.
bool readBool(const nlohmann::json& object, const char* key, bool& out)
{
    const auto it = object.find(key);
    if (it == object.end() || !it->is_boolean())
        return false;
    out = it->get<bool>();
    return true;
}

bool readUnsigned(const nlohmann::json& object, const char* key, std::uint64_t& out)
{
    // The library may hold a non-negative integer as signed, for instance when it was built from
    // an int, so the sign is tested as well as the type: a signed 30 passes, -5 and 30.0 do not.
    const auto it = object.find(key);
    if (it == object.end() || !it->is_number_integer() || (!it->is_number_unsigned() && it->get<std::int64_t>() < 0))
        return false;
    out = it->get<std::uint64_t>();
    return true;
}

// Negative numbers pass, since a domain may be -1.
bool readInteger(const nlohmann::json& object, const char* key, std::int64_t& out)
{
    const auto it = object.find(key);
    if (it == object.end() || !it->is_number_integer())
        return false;
    out = it->get<std::int64_t>();
    return true;
}

// Entries that are not strings or do not parse are dropped silently; accepted ones keep their text
// as written, unlike a monitor node's address.
void addAddress(std::vector<std::string>& list, const nlohmann::json& value)
{
    if (value.is_string() && isValidAddress(value.get<std::string>()))
        list.push_back(value.get<std::string>());
}

} // namespace

void ManagementSettings::fromJson(const nlohmann::json& object)
{
    if (!object.is_object())
        return;
    readBool(object, "enabled", enabled);
    readBool(object, "flood", flood);
    readBool(object, "loopback", loopback);
    std::uint64_t u = 0;
    if (readUnsigned(object, "interval", u))
        interval = static_cast<std::uint32_t>(u);
    if (readUnsigned(object, "multicastTTL", u))
        multicastTTL = static_cast<std::uint8_t>(u);
    std::int64_t i = 0;
    if (readInteger(object, "domain", i))
        domain = static_cast<std::int16_t>(i);
    if (auto it = object.find("version"); it != object.end() && it->is_string())
        version = ptpVersionFromName(it->get<std::string>());
    if (auto it = object.find("protocol"); it != object.end() && it->is_string())
        protocol = transportFromName(it->get<std::string>());
    // "any" is stored as the empty string, which toJson then leaves out.
    if (auto it = object.find("subdomain"); it != object.end() && it->is_string())
        subdomain = it->get<std::string>() == "any" ? std::string() : it->get<std::string>();
    // A present key replaces the list, never extends it. One string or an array is taken; null or
    // an empty array leaves the list empty.
    if (auto it = object.find("addresses"); it != object.end()) {
        addresses.clear();
        if (it->is_array())
            for (const auto& entry : *it)
                addAddress(addresses, entry);
        else
            addAddress(addresses, *it);
    }
    if (auto it = object.find("ipv6MulticastScope"); it != object.end() && it->is_string()) {
        unsigned scope = 0;
        // Needs the 0x prefix and reads at most two hex digits: "0x0e" gives 14, while "14" does
        // not match and keeps the current scope.
        if (std::sscanf(it->get<std::string>().c_str(), "0x%2x", &scope) == 1)
            ipv6MulticastScope = scope;
    }
    if (auto it = object.find("id"); it != object.end() && it->is_string())
        id = static_cast<std::uint32_t>(managementIdFromName(it->get<std::string>()));
}

// Subdomain, domain, addresses and id are left out at their defaults. Since fromJson keeps fields
// whose keys are missing, the output restores the same settings only when read into a fresh
// object.
nlohmann::json ManagementSettings::toJson() const
{
    char scope[16];
    // Two digits at least, the form fromJson reads: 14 becomes "0x0e". Even eight digits fit the
    // buffer.
    std::snprintf(scope, sizeof scope, "0x%02x", ipv6MulticastScope);
    nlohmann::json out = {{"enabled", enabled},
                          {"interval", interval},
                          {"flood", flood},
                          {"version", ptpVersionName(version)},
                          {"protocol", transportName(protocol)},
                          {"multicastTTL", multicastTTL},
                          {"ipv6MulticastScope", scope},
                          {"loopback", loopback}};
    if (!subdomain.empty())
        out["subdomain"] = subdomain;
    if (domain != -1)
        out["domain"] = domain;
    if (!addresses.empty())
        out["addresses"] = addresses;
    if (id != 0)
        out["id"] = managementIdKey(static_cast<std::int32_t>(id));
    return out;
}

MonitorNode::MonitorNode(const std::string& address, std::uint8_t domain, std::uint32_t interval)
    : domain(domain), interval(interval)
{
    setAddress(address);
    updateValidity(domain, interval);
}

void MonitorNode::setAddress(const std::string& text)
{
    // Cleared first, so a text that fails to parse leaves an empty address, which updateValidity
    // takes as invalid.
    address.clear();
    if (!isValidAddress(text, socketAddress))
        return;
    // Answers are matched by the text of their sender: keep that form.
    char buffer[INET6_ADDRSTRLEN] = {};
    switch (socketAddress.family()) {
    case AF_INET:
        inet_ntop(AF_INET, &socketAddress.ipv4.sin_addr, buffer, sizeof buffer);
        break;
    // Different spellings end up alike: "FE80:0:0:0:0:0:0:1" and "fe80::1" both become "fe80::1".
    case AF_INET6:
        inet_ntop(AF_INET6, &socketAddress.ipv6.sin6_addr, buffer, sizeof buffer);
        break;
    default: {
        const unsigned char* mac = socketAddress.link.sll_addr;
        std::snprintf(buffer, sizeof buffer, "%02x:%02x:%02x:%02x:%02x:%02x", mac[0], mac[1], mac[2], mac[3], mac[4],
                      mac[5]);
        break;
    }
    }
    address = buffer;
}

// Takes wide types so that callers can pass values as read: an interval of 4294967297 would be 1
// after narrowing to 32 bits, but fails here. Call it after setAddress.
void MonitorNode::updateValidity(std::int64_t domainValue, std::uint64_t intervalValue)
{
    valid = !address.empty() && domainValue >= -1 && domainValue <= 255 && intervalValue >= 1 && intervalValue <= 3600;
}

MonitorNode MonitorNode::fromJson(const nlohmann::json& object)
{
    MonitorNode node;
    if (!object.is_object())
        return node;
    if (auto it = object.find("address"); it != object.end() && it->is_string())
        node.setAddress(it->get<std::string>());
    // Checked before narrowing: 65791 must not pass as domain 255.
    std::int64_t domain = -1;
    if (readInteger(object, "domain", domain))
        node.domain = static_cast<std::int16_t>(domain);
    // Same default as the field, so a missing key passes the check. A negative or non-integer
    // interval is not read either and leaves 30, whereas 0 is read and makes the node invalid.
    std::uint64_t interval = 30;
    if (readUnsigned(object, "interval", interval))
        node.interval = static_cast<std::uint32_t>(interval);
    node.updateValidity(domain, interval);
    return node;
}

// Writes the configuration only, with the address in its normalised form; sequence number,
// time-outs and pending requests are run-time state.
nlohmann::json MonitorNode::toJson() const
{
    return {{"address", address}, {"domain", domain}, {"interval", interval}};
}

void MonitorSettings::reset()
{
    enabled = false;
    // The interval is 30 here but 15 in a default-constructed KnownNodes, so the two starting
    // states differ. Values follow the declaration order of the fields.
    knownNodes = KnownNodes{false, -1, 30, Transport::any};
    specificNodes.clear();
}

void MonitorSettings::fromJson(const nlohmann::json& object)
{
    // Runs before the type check, so that even a non-object yields the defaults, and a second load
    // does not append to the earlier node list.
    reset();
    if (!object.is_object())
        return;
    readBool(object, "enabled", enabled);
    if (auto known = object.find("knownNodes"); known != object.end() && known->is_object()) {
        readBool(*known, "enabled", knownNodes.enabled);
        std::int64_t i = 0;
        if (readInteger(*known, "domain", i))
            knownNodes.domain = static_cast<std::int16_t>(i);
        std::uint64_t u = 0;
        if (readUnsigned(*known, "interval", u))
            knownNodes.interval = static_cast<std::uint32_t>(u);
        if (auto it = known->find("protocol"); it != known->end() && it->is_string())
            knownNodes.protocol = transportFromName(it->get<std::string>());
    }
    if (auto nodes = object.find("specificNodes"); nodes != object.end() && nodes->is_array())
        for (const auto& entry : *nodes) {
            MonitorNode node = MonitorNode::fromJson(entry);
            // One bad entry is skipped without a message and does not affect the others; order is
            // kept and duplicates are not merged.
            if (node.isValid())
                specificNodes.push_back(std::move(node));
        }
}

nlohmann::json MonitorSettings::toJson() const
{
    // Made an array explicitly: a default json value is null, and an empty node list would be
    // written as null instead of [].
    nlohmann::json specific = nlohmann::json::array();
    for (const MonitorNode& node : specificNodes)
        specific.push_back(node.toJson());
    return {{"enabled", enabled},
            {"knownNodes",
             {{"enabled", knownNodes.enabled},
              {"domain", knownNodes.domain},
              {"interval", knownNodes.interval},
              {"protocol", transportName(knownNodes.protocol)}}},
            {"specificNodes", std::move(specific)}};
}

} // namespace qv2::capture
