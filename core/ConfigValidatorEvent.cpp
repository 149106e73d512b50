// The validator's "event" section: the filter, the user-defined alarms and the notifiers
// (SMTP, SNMP, syslog). A notifier remembers its type, SNMP version and security level.
#include "core/ConfigValidatorRules.h"
#include "event/Handler.h"

namespace qv2::configcheck {

namespace {

// The order is part of the contract: chosen returns a position in this list and checkNotifier uses
// it as an index into byType, so both must be reordered or extended together. The flag makes the
// match ignore case, so "SMTP" gives 0 just as "smtp" does.
const NameList notifierTypes{{"smtp", "snmp", "syslog"}, true};
// checkSnmp compares the position with fixed numbers: 0 and 1 ask for a community, 2 asks for the
// security settings. A name inserted in front would shift these meanings.
const NameList snmpVersions{{"SNMPv1", "SNMPv2c", "SNMPv3"}, true};
// Sorted by rising demands, because checkSnmp compares the position as a number: from 1 on the
// authentication keys are needed, at 2 the privacy keys as well.
const NameList securityLevels{{"noAuthNoPriv", "authNoPriv", "authPriv"}, true};
const NameList privacyProtocols{{"DES", "AES128", "AES192", "AES256"}, true};
const NameList syslogProtocols{{"tcp", "udp"}, true};

// Position of the value's text in names (ignoring case as the list does), -1 for none.
int chosen(Check& c, const json& object, const char* key, const NameList& names, const char* required,
           const char* kind, const char* prefix)
{
    // Each failure adds one message and ends here: a missing key through required, a wrong type
    // through test, an unknown word through name. Callers can therefore take -1 as "already
    // reported" and stay silent.
    if (!c.required(object, key, required))
        return -1;
    const json* value = c.test(object, key, isString, kind);
    if (!value || !c.name(object, key, names, prefix))
        return -1;
    // Each name is wrapped in a list of one so that the comparison follows the same case rule as
    // the check above. With snmpVersions, "snmpv3" fails at 0 and 1 and returns 2.
    for (std::size_t i = 0; i < names.names.size(); ++i)
        if (NameList{{names.names[i]}, names.ignoreCase}.contains(value->get_ref<const std::string&>()))
            return static_cast<int>(i);
    // Not reached in practice, since c.name has already found a match in the same list.
    return -1;
}

// Rows of an alarm's condition and of each restriction: left, operator, right.
void checkComparison(Check& c, const json& comparison, const char* subject)
{
    // Held as a std::string so that the messages below can be joined with +. Each joined message
    // is a temporary that lives until its call returns, which is long enough for the pointer from
    // c_str().
    const std::string s = subject;
    c.required(comparison, "left", ("Left property of custom alarm " + s + " must be specified.").c_str());
    c.test(comparison, "left", isString, ("Left property of custom alarm " + s + " must be a string.").c_str());
    // These three calls can follow each other without conditions and still give at most one
    // message: test and name say nothing about a missing key, and name says nothing about a value
    // that is not a string.
    c.required(comparison, "operator", ("Operator property of custom alarm " + s + " must be specified.").c_str());
    c.test(comparison, "operator", isString, ("Operator property of custom alarm " + s + " must be a string.").c_str());
    c.name(comparison, "operator", operatorNames(), ("Operator property of custom alarm " + s + " must be one of: ").c_str());
    // Only presence is asked for here, so a number, a string or a boolean is accepted on the right
    // side.
    c.required(comparison, "right", ("Right property of custom alarm " + s + " must be specified.").c_str());
}

// Severity and condition are mandatory; "where" and "description" may be left out, because test
// returns null without a message for a missing key.
void checkAlarm(Check& c, const json& alarm)
{
    c.required(alarm, "severity", "Severity of custom alarm configuration must be specified.");
    c.test(alarm, "severity", isString, "Severity of custom alarm configuration must be a string.");
    c.name(alarm, "severity", severityNames(), "Severity of custom alarm configuration must be one of: ");
    // The rows are checked only when the condition is really an object; otherwise one message
    // about the condition would be followed by more about its missing left, operator and right.
    if (c.required(alarm, "condition", "Condition of custom alarm configuration must be specified."))
        if (const json* condition = c.test(alarm, "condition", isObject, "Condition of custom alarm configuration must be an object."))
            checkComparison(c, *condition, "condition");
    // A restriction of the wrong type is reported and skipped, and the loop goes on, so one run
    // shows the errors of all entries. An empty array passes.
    if (const json* where = c.test(alarm, "where", isArray, "Restrictions of custom alarm configuration must be an array."))
        for (const json& restriction : *where)
            if (c.element(restriction, isObject, "Items within custom alarm restrictions must be objects."))
                checkComparison(c, restriction, "restriction");
    // Null stands for both a missing and a wrongly typed description; only the second has produced
    // a message.
    const json* description = c.test(alarm, "description", isObject, "Description of custom alarm configuration must be an object.");
    if (!description)
        return;
    c.test(*description, "parameter", isString, "Parameter property of custom alarm description must be a string.");
    c.test(*description, "object", isString, "Object property of custom alarm description must be a string.");
}

// The smarthost is the one key demanded at all times. The others are tested only if present, and
// the credentials become mandatory once authentication is switched on.
void checkSmtp(Check& c, const json& config)
{
    c.required(config, "smarthost", "Smarthost of SMTP notifier configuration must be specified.");
    c.test(config, "smarthost", isString, "Smarthost of SMTP notifier configuration must be a string.");
    // The whole test takes unsigned integers only, so 0, -1, 25.0 and the string "25" are all
    // refused, while 1 and 65535 still pass.
    c.test(config, "port", whole(1, 65535), "Port of SMTP notifier configuration must be an integer between 1 and 65535.");
    c.test(config, "sender", isString, "Sender of SMTP notifier configuration must be a string.");
    if (const json* recipients = c.test(config, "recipients", isArray, "Recipients of SMTP notifier configuration must be an array."))
        for (const json& recipient : *recipients)
            c.element(recipient, isString, "Items within SMTP notifier recipients must be strings.");
    const json* auth = c.test(config, "authentication", isObject, "Authentication part of SMTP notifier configuration must be an object.");
    // The pointer has to be tested first, as enabled takes a reference. A missing or false
    // "enabled" skips the credentials, so a disabled block may stay incomplete.
    if (auth && c.enabled(*auth, "Enabled property of SMTP notifier authentication configuration must be a boolean (true/false).")) {
        c.required(*auth, "username", "Username of SMTP notifier authentication must be specified.");
        c.test(*auth, "username", isString, "Username of SMTP notifier authentication must be a string.");
        c.required(*auth, "password", "Password of SMTP notifier authentication must be specified.");
        c.test(*auth, "password", isString, "Password of SMTP notifier authentication must be a string.");
    }
    c.test(config, "attachDashcam", isBoolean, "Attach dashcam property of SMTP notifier configuration must be a boolean (true/false).");
}

// Works in stages, each returning as soon as the chosen version or level needs no further keys.
// For "SNMPv3" with "authPriv" version and level are both 2 and every stage after the community
// runs; with "authNoPriv" it stops before the privacy keys.
void checkSnmp(Check& c, const json& config)
{
    const int version = chosen(c, config, "version", snmpVersions, "Version of SNMP notifier configuration must be specified.",
                               "Version of SNMP notifier configuration must be a string.",
                               "Version of SNMP notifier configuration must be one of: ");
    // Receiver and port do not depend on the version, so they are checked even when chosen
    // returned -1.
    c.required(config, "receiver", "Receiver of SNMP notifier configuration must be specified.");
    c.test(config, "receiver", isString, "Receiver of SNMP notifier configuration must be a string.");
    c.required(config, "port", "Port of SNMP notifier configuration must be specified.");
    c.test(config, "port", whole(1, 65535), "Port of SNMP notifier configuration must be an integer between 1 and 65535.");
    // Returning here keeps the version 3 keys from being demanded of the community-based versions.
    if (version == 0 || version == 1) {
        c.required(config, "community", "Community of SNMP notifier configuration must be specified.");
        c.test(config, "community", isString, "Community of SNMP notifier configuration must be a string.");
        return;
    }
    // Only -1 is left to be caught here, and chosen has already reported it; without a known
    // version there is no telling which keys apply.
    if (version != 2)
        return;
    c.test(config, "engineID", isString, "Engine-ID of SNMP notifier configuration must be a string.");
    c.required(config, "securityName", "Security Name of SNMP notifier configuration must be specified.");
    c.test(config, "securityName", isString, "Security Name of SNMP notifier configuration must be a string.");
    const int level = chosen(c, config, "securityLevel", securityLevels, "Security Level of SNMP notifier configuration must be specified.",
                             "Security Level of SNMP notifier configuration must be a string.",
                             "Security Level of SNMP notifier configuration must be one of: ");
    if (level < 1)
        return;  // none, or noAuthNoPriv
    c.required(config, "authProtocol", "Authentication Protocol of SNMP notifier configuration must be specified.");
    c.test(config, "authProtocol", isString, "Authentication Protocol of SNMP notifier configuration must be a string.");
    c.name(config, "authProtocol", snmpAuthNames(), "Authentication Protocol of SNMP notifier configuration must be one of: ");
    c.required(config, "authPassword", "Authentication Password of SNMP notifier configuration must be specified.");
    c.test(config, "authPassword", isString, "Authentication Password of SNMP notifier configuration must be a string.");
    if (level != 2)
        return;
    // The chain stops at the first failure, with the same messages as the unconditional calls used
    // for authProtocol above.
    if (c.required(config, "privProtocol", "Privacy Protocol of SNMP notifier configuration must be specified.") &&
        c.test(config, "privProtocol", isString, "Privacy Protocol of SNMP notifier configuration must be a string."))
        c.name(config, "privProtocol", privacyProtocols, "Privacy Protocol of SNMP notifier configuration must be one of: ");
    c.required(config, "privPassword", "Privacy Password of SNMP notifier configuration must be specified.");
    c.test(config, "privPassword", isString, "Privacy Password of SNMP notifier configuration must be a string.");
}

void checkSyslog(Check& c, const json& config)
{
    c.required(config, "address", "Address of syslog notifier configuration must be specified.");
    c.test(config, "address", isString, "Address of syslog notifier configuration must be a string.");
    // The conditions run from cheap to costly: a literal address is accepted without a lookup, and
    // only other text reaches hostResolves, which may wait for a name server. A value that is not
    // a string is left out because the test above has reported it.
    if (const json* address = Check::find(config, "address"); address && address->is_string() &&
        !isIpAddress.passes(*address) && !c.hostResolves(address->get_ref<const std::string&>()))
        c.fail("Address of syslog notifier configuration must be a valid hostname or IPv4/IPv6 address.");
    c.test(config, "protocol", isString, "Protocol of syslog notifier configuration must be a string.");
    c.name(config, "protocol", syslogProtocols, "Protocol of syslog notifier configuration must be one of: ");
    c.test(config, "port", whole(1, 65535), "Port of syslog notifier configuration must be an integer between 1 and 65535.");
}

// Type, events and config are examined independently, so an unknown type does not hide mistakes in
// the other two. Only the type-specific rows need a valid type.
void checkNotifier(Check& c, const json& notifier)
{
    const int type = chosen(c, notifier, "type", notifierTypes, "Type of notifier configuration must be specified.",
                            "Type of notifier configuration must be a string.",
                            "Type of notifier configuration must be one of: ");
    if (const json* events = c.test(notifier, "events", isArray, "Events of notifier configuration must be an array."))
        for (const json& kind : *events)
            if (c.element(kind, isString, "Items within notifier events must be strings."))
                c.elementName(kind, eventKindNames(), "Items within notifier events must be one of: ");
    if (!c.required(notifier, "config", "Specialized configuration of notifier type must be specified."))
        return;
    const json* config = c.test(notifier, "config", isObject, "Specialized configuration of notifier type must be an object.");
    if (!config)
        return;
    using Rows = void (*)(Check&, const json&);
    // Indexed by the position in notifierTypes: "syslog" gives 2 and so runs checkSyslog. A new
    // type needs an entry at the same place in both.
    static constexpr Rows byType[] = {checkSmtp, checkSnmp, checkSyslog};
    // Guards the index: chosen returns -1 for a missing, mistyped or unknown type, which would
    // read in front of the array.
    if (type >= 0)
        byType[type](c, *config);
}

} // namespace

// Everything in the section is optional: a missing event, filter, alarms or notifiers key passes
// silently, and an error in one part does not stop the checks of the others.
void checkEvent(Check& c, const json& document)
{
    const json* event = c.test(document, "event", isObject, "Event part of the configuration must be an object.");
    if (!event)
        return;
    if (const json* filter = c.test(*event, "filter", isArray, "Filter part of the event configuration must be an array."))
        for (const json& kind : *filter)
            if (c.element(kind, isString, "Items within event filter configuration must be strings."))
                c.elementName(kind, eventKindNames(), "Items within event filter configuration must be one of: ");
    if (const json* alarms = c.test(*event, "alarms", isArray, "Alarms part of the event configuration must be an array."))
        for (const json& alarm : *alarms)
            if (c.element(alarm, isObject, "Items within the custom alarm configuration must be objects."))
                checkAlarm(c, alarm);
    if (const json* notifiers = c.test(*event, "notifiers", isArray, "Notifiers part of the event configuration must be an array.")) {
        // Each notifier sends on a thread of its own.
        if (notifiers->size() > event::Handler::maxNotifiers)
            c.fail("Notifiers part of the event configuration must hold at most " +
                   std::to_string(event::Handler::maxNotifiers) + " notifiers.");
        for (const json& notifier : *notifiers)
            if (c.element(notifier, isObject, "Items within the event notifiers configuration must be objects."))
                checkNotifier(c, notifier);
    }
}

} // namespace qv2::configcheck
