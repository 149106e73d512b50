// The validator's "supervision" and "statistics" sections. An appliance remembers its
// type and its interface type for the rows that depend on them.
#include "core/ConfigValidatorRules.h"
#include "core/ConfigVocabulary.h"

namespace qv2::configcheck {

namespace {

// The list is built on the first call and shared afterwards. Matching ignores case, so "rest-api"
// is accepted as well.
const NameList& interfaceTypeNames()
{
    static const NameList list{{"REST-API", "JSON-RPC"}, true};
    return list;
}

// The value none covers an interface type that is missing, no string or not among the names; its
// message has been added by then.
enum class InterfaceType { none, restApi, jsonRpc };

// The appliance types that speak only one of the two interfaces.
bool needsRestApi(std::int32_t type)
{
    // Together with needsJsonRpc this divides the eight valid appliance types into two groups of
    // four. A new type belongs in one of them and in the matching message of checkAppliance.
    // ApplianceType::invalid is in neither, so an unreadable type causes no follow-up message
    // about the interface.
    return type == ApplianceType::luminexGigaCoreGen2 || type == ApplianceType::zelmarKorvex ||
           type == ApplianceType::zelmarVeloBrix || type == ApplianceType::ciscoCatalyst;
}

bool needsJsonRpc(std::int32_t type)
{
    return type == ApplianceType::aristaEosLegacy || type == ApplianceType::aristaEos ||
           type == ApplianceType::ciscoNexusLegacy || type == ApplianceType::ciscoNexus;
}

// Stops at the first failing row, so a bad type gives one message and comes back as invalid. The
// caller continues with the other rows of the appliance either way.
std::int32_t applianceTypeOf(Check& c, const json& appliance)
{
    if (!c.required(appliance, "type", "Appliance type within supervision configuration must be specified."))
        return ApplianceType::invalid;
    const json* type = c.test(appliance, "type", isString, "Appliance type within supervision configuration must be a string.");
    if (!type || !c.name(appliance, "type", applianceTypeNames(), "Appliance type within supervision configuration must be one of: "))
        return ApplianceType::invalid;
    // The reference can be taken because the test above has established that the value is a
    // string; get_ref throws for a value of another kind. "Cisco Nexus", for instance, becomes 3.
    return applianceTypeFromName(type->get_ref<const std::string&>());
}

// Works like applianceTypeOf: one message at most, and none as the result whenever one was added.
InterfaceType interfaceTypeOf(Check& c, const json& interface)
{
    if (!c.required(interface, "type", "Interface type within supervision appliance configuration must be specified."))
        return InterfaceType::none;
    const json* type = c.test(interface, "type", isString, "Interface type within supervision appliance configuration must be a string.");
    if (!type || !c.name(interface, "type", interfaceTypeNames(), "Interface type within supervision appliance configuration must be one of: "))
        return InterfaceType::none;
    // Only the two names of interfaceTypeNames get this far, so whatever is not REST-API must be
    // JSON-RPC. A third name in that list would be taken for JSON-RPC until it is told apart here.
    return NameList{{"REST-API"}, true}.contains(type->get_ref<const std::string&>()) ? InterfaceType::restApi
                                                                                   : InterfaceType::jsonRpc;
}

// Whether credentials are needed depends on the authentication type, so that is settled first and
// the user name and password rows follow. Without a usable "authType" string the check ends before
// them.
void checkWebApiConfig(Check& c, const json& config, std::int32_t applianceType)
{
    c.test(config, "https", isBoolean, "HTTPS property within supervision appliance Web API configuration must be boolean (true/false).");
    c.test(config, "port", whole(1, 65535), "Port of supervision appliance Web API configuration must be an integer between 1 and 65535.");
    if (!c.required(config, "authType", "Authentication type of supervision appliance Web API configuration must be specified."))
        return;
    const json* auth = c.test(config, "authType", isString, "Authentication type of supervision appliance Web API configuration must be a string.");
    if (!auth)
        return;
    const std::string& text = auth->get_ref<const std::string&>();
    if (applianceType == ApplianceType::luminexGigaCoreGen2) {
        // Only this appliance type may work without authentication. The return skips the
        // credential rows, so "Disabled" needs neither a user name nor a password.
        if (NameList{{"Disabled"}, true}.contains(text))
            return;
        // No return follows a wrong authentication type, here or in the branch below, so the
        // credentials are still checked. "Digest" with neither user name nor password gives three
        // messages.
        if (!NameList{{"BasicAuth"}, true}.contains(text))
            c.fail("Authentication type of supervision appliance Web API configuration must be Disabled or BasicAuth for this type of appliance.");
    } else if (!NameList{{"BasicAuth"}, true}.contains(text)) {
        c.fail("Authentication type of supervision appliance Web API configuration must be BasicAuth for this type of appliance.");
    }
    c.required(config, "username", "Username of supervision appliance Web API configuration must be specified.");
    c.test(config, "username", isString, "Username of supervision appliance Web API configuration must be a string.");
    // Tested apart from the kind so that each mistake has its own message: the number 5 fails only
    // the row above, and an empty string only this one. The password is handled the same way.
    c.ifString(config, "username", isNonEmptyString, "Username of supervision appliance Web API configuration must be not be empty.");
    if (!c.required(config, "password", "Password of supervision appliance Web API configuration must be specified."))
        return;
    c.test(config, "password", isString, "Password of supervision appliance Web API configuration must be a string.");
    c.ifString(config, "password", isNonEmptyString, "Password of supervision appliance Web API configuration must be not be empty.");
}

// The appliance type is read first because the interface rows and the Web API rows depend on it.
// An invalid type does not end the check; only a missing or malformed interface, or a missing
// interface config, does.
void checkAppliance(Check& c, const json& appliance)
{
    const std::int32_t type = applianceTypeOf(c, appliance);
    c.required(appliance, "address", "Appliance address within supervision configuration must be specified.");
    // Any string passes, since the address is not parsed here; a host name is as good as an IP
    // address.
    c.test(appliance, "address", isString, "Appliance address within supervision configuration must be a string.");
    // Interval and segment ID are optional. Their ranges differ at the lower end: 0 is a valid
    // segment ID but no valid interval.
    c.test(appliance, "interval", whole(1, 3600), "Interval within supervision appliance configuration must be an integer between 1 and 3600.");
    c.test(appliance, "segmentID", whole(0, 65535), "Segment ID within supervision appliance configuration must be an integer between 0 and 65535.");
    if (!c.required(appliance, "interface", "Interface within supervision appliance configuration must be specified."))
        return;
    const json* interface = c.test(appliance, "interface", isObject, "Interface within supervision appliance configuration must be an object.");
    if (!interface)
        return;
    const InterfaceType interfaceType = interfaceTypeOf(c, *interface);
    // A type of none also differs from restApi, so a Cisco Catalyst whose interface has no "type"
    // gets two messages: that the type is missing and that it must be REST-API.
    if (needsRestApi(type) && interfaceType != InterfaceType::restApi)
        c.fail("Interface type within supervision appliance configuration must be REST-API for Luminex GigaCore Gen2, Zelmar KORVEX, Zelmar veloBrix and Cisco Catalyst appliances.");
    if (needsJsonRpc(type) && interfaceType != InterfaceType::jsonRpc)
        c.fail("Interface type within supervision appliance configuration must be JSON-RPC for Arista EOS Legacy, Arista EOS, Cisco Nexus Legacy and Cisco Nexus appliances.");
    if (!c.required(*interface, "config", "Interface config within supervision appliance configuration must be specified."))
        return;
    const json* config = c.test(*interface, "config", isObject, "Interface config within supervision appliance configuration must be an object.");
    // The contents are checked only once the interface type is known. Both types share the same
    // Web API rows; it is the appliance type that makes the difference there.
    if (config && interfaceType != InterfaceType::none)
        checkWebApiConfig(c, *config, type);
}

} // namespace

void checkSupervision(Check& c, const json& document)
{
    const json* supervision = c.test(document, "supervision", isObject, "Supervision part of the configuration must be an object.");
    // Skips the lookup when the section itself is absent or wrong. The array is optional too, so a
    // supervision object without appliances is accepted.
    const json* appliances = supervision ? c.test(*supervision, "appliances", isArray, "Appliances part of the supervision configuration must be an array.") : nullptr;
    if (!appliances)
        return;
    // An element of the wrong kind gets its message and is passed over; the appliances after it
    // are still checked.
    for (const json& appliance : *appliances)
        if (c.element(appliance, isObject, "Items within the supervision appliances configuration must be objects."))
            checkAppliance(c, appliance);
}

// Both keys of the section are optional, but every object in "thresholds" must have a metric, a
// severity and a threshold. These are checked independently, so an empty threshold object gives
// three messages.
void checkStatistics(Check& c, const json& document)
{
    const json* statistics = c.test(document, "statistics", isObject, "Statistics part of the configuration must be an object.");
    if (!statistics)
        return;
    c.test(*statistics, "maxEntries", whole(5, 15000), "Max. Entries of statistics configuration must be a number between 5 and 15000.");
    const json* thresholds = c.test(*statistics, "thresholds", isArray, "Thresholds part of the statistics configuration must be an array.");
    if (!thresholds)
        return;
    for (const json& t : *thresholds) {
        if (!c.element(t, isObject, "Items within thresholds of the statistics configuration must be objects."))
            continue;
        c.required(t, "metric", "Metric of threshold objects within the statistics configuration must be specified.");
        c.test(t, "metric", isString, "Metric of threshold objects within the statistics configuration must be a string.");
        c.name(t, "metric", metricNames(), "Metric of threshold objects within the statistics configuration must be one of: ");
        c.required(t, "severity", "Severity of threshold objects within the statistics configuration must be specified.");
        c.test(t, "severity", isString, "Severity of threshold objects within the statistics configuration must be a string.");
        c.name(t, "severity", severityNames(), "Severity of threshold objects within the statistics configuration must be one of: ");
        c.required(t, "threshold", "Threshold of threshold objects within the statistics configuration must be specified.");
        // The upper limit does not fit in 32 bits, hence the ULL literal and the 64-bit bounds of
        // whole().
        c.test(t, "threshold", whole(1, 100000000000ULL), "Threshold of threshold objects within the statistics configuration must be a number between 1 and 100000000000.");
        // Without "instances" the threshold is complete and the loop moves on to the next one. An
        // empty array is accepted as well.
        const json* instances = c.test(t, "instances", isArray, "Instances part of threshold objects within the statistics configuration must be an array.");
        if (!instances)
            continue;
        // The address test runs only on strings, so the number 5 gives the first message alone,
        // and a string such as "abc" only the second.
        for (const json& instance : *instances)
            if (c.element(instance, isString, "Instances of threshold objects within the statistics configuration must be strings."))
                c.element(instance, isAnyAddress, "Instances of threshold objects within the statistics configuration must be a valid MAC/IPv4/IPv6 address.");
    }
}

} // namespace qv2::configcheck
