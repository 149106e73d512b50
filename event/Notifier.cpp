/*
 * Turns elements of the "notifiers" list into notifier objects and holds what the SMTP, SNMP and
 * syslog kinds share. create() checks the element's shape, matches its "type" in the factory table
 * and calls the constructor found there. That constructor runs the base constructor first, which
 * reads "events" into a bit mask and takes an id under the data lock; the subclass then reads its
 * own "config". The mask is what accepts() tests later.
 */
#include "event/Notifier.h"

#include <strings.h>

#include <string_view>

#include "core/ConfigVocabulary.h"
#include "event/SMTP.h"
#include "event/SNMP.h"
#include "event/Syslog.h"
#include "foundation/Memory.h"

namespace qv2::event::notifier {

namespace {

std::uint64_t notifierIdCounter = 0; // dataMutex

// Names of the threshold events kept from older configurations.
struct KindAlias {
    const char* name;
    std::int32_t kind;
};
constexpr KindAlias kindAliases[] = {
    {"ctoThresholdExceeded", EventKind::metricThresholdExceeded},
    {"ctoDeltaThresholdExceeded", EventKind::metricThresholdExceeded},
    {"ctoNormalized", EventKind::metricNormalized},
    {"ctoDeltaNormalized", EventKind::metricNormalized},
};

// Aliases are tried first, so a threshold name from an older configuration gets its present kind,
// and two old names may share one. Both lookups compare letter case as eventTypeFromName and
// operator== do, unlike the "type" lookup.
std::int32_t kindOf(std::string_view name)
{
    for (const KindAlias& alias : kindAliases)
        if (name == alias.name)
            return alias.kind;
    return eventTypeFromName(name);
}

struct Factory {
    const char* name;
    Notifier* (*make)(const nlohmann::json&);
};
// In Notifier::Type order: a row's index is its type.
constexpr Factory factories[] = {
    {"smtp", [](const nlohmann::json& e) -> Notifier* { return new SMTP(e); }},
    {"snmp", [](const nlohmann::json& e) -> Notifier* { return new SNMP(e); }},
    {"syslog", [](const nlohmann::json& e) -> Notifier* { return new Syslog(e); }},
};

} // namespace

Notifier* Notifier::create(const nlohmann::json& element)
{
    if (!element.is_object())
        return nullptr;
    const auto type = element.find("type");
    if (type == element.end() || !type->is_string())
        return nullptr;
    const auto config = element.find("config");
    if (config == element.end() || !config->is_object())
        return nullptr;
    for (const Factory& factory : factories)
        if (strcasecmp(type->get_ref<const std::string&>().c_str(), factory.name) == 0)
            return factory.make(element);
    return nullptr;
}

std::int32_t notifierTypeFromName(std::string_view text)
{
    const std::string name(text);
    // The row's distance from the table start is the type: "SYSLOG" matches the third row and
    // gives 2, Notifier::syslog. Reordering the rows breaks this.
    for (const Factory& factory : factories)
        if (strcasecmp(name.c_str(), factory.name) == 0)
            return static_cast<std::int32_t>(&factory - factories);
    return -1;
}

std::string receiverText(const char* kind, const std::string& host, std::uint16_t port)
{
    const bool v6 = host.find(':') != std::string::npos;
    return std::string(kind) + " notifier (" + (v6 ? "[" + host + "]" : host) + ":" + std::to_string(port) + ")";
}

Notifier::Notifier(std::int32_t type, const nlohmann::json& element) : type(type)
{
    // The subclass part does not exist yet, so its configure() cannot run here; its constructor
    // calls it. The lock covers just the counter.
    Notifier::configure(element);
    auto lock = lockData();
    id = notifierIdCounter++;
}

void Notifier::configure(const nlohmann::json& element)
{
    events = 0;
    if (!element.is_object())
        return;
    const auto list = element.find("events");
    if (list == element.end() || !list->is_array())
        return;
    for (const nlohmann::json& name : *list) {
        if (!name.is_string())
            continue;
        const std::int32_t kind = kindOf(name.get_ref<const std::string&>());
        // Kind 3 sets bit 3, adding 8 to the mask; a repeated name changes nothing. The upper
        // bound leaves out kinds beyond the last configurable one.
        if (kind >= 0 && kind <= EventKind::metricNormalized)
            events |= std::uint64_t{1} << kind;
    }
}

} // namespace qv2::event::notifier
