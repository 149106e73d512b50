// The validator's "capture" section: the section's own keys, each interface with its
// management sender and Echoline Monitor, and each remote connection.
#include <cstdio>

#include "core/ConfigValidatorRules.h"

namespace qv2::configcheck {

namespace {

// Checks the object form of the dump. A bare boolean is a complete setting in itself, so it leaves
// at the first test without a message, and an object goes on only when its own switch lets it.
void checkAutoDump(Check& c, const json& dump)
{
    if (!dump.is_object() || !c.enabled(dump, "Enabled property of Auto Dump configuration must be boolean (true/false)."))
        return;
    // A missing directory and an empty string both skip the path test. Any other value goes to
    // isDirectory, a number included. The is_string test has to stand before get_ref, which throws
    // on a value of another type.
    if (const json* directory = Check::find(dump, "directory"); directory && !(directory->is_string() && directory->get_ref<const std::string&>().empty()))
        c.element(*directory, isDirectory, "Auto Dump directory must be a path pointing to an existing directory.");
    c.test(dump, "appendHostname", isBoolean, "Append hostname option of Auto Dump configuration must be boolean (true/false).");
    c.test(dump, "appendTimestamp", isBoolean, "Append timestamp option of Auto Dump configuration must be boolean (true/false).");
    const json* timestamp = Check::find(dump, "appendTimestamp");
    // True only for a real boolean true. A missing appendTimestamp, or one of the wrong kind such
    // as "yes", counts as not stamped, so the size and age rules below then object as well.
    // Testing the type before get<bool> keeps the validator from throwing.
    const bool stamped = timestamp && timestamp->is_boolean() && timestamp->get<bool>();
    // Zero means no size limit and asks for nothing more. A limit of 100 with appendTimestamp
    // false passes the range but fails the dependency; with appendTimestamp true it passes both.
    // The value is read only through the pointer c.test hands back, so the range row must stay
    // ahead of the comparison.
    if (const json* size = c.test(dump, "maxFileSize", whole(0, 1048576), "Maximum file size property of Auto Dump configuration must be an integer between 0 (disabled) and 1048576 (MB, = 1 TB)."); size && size->get<std::uint64_t>() > 0 && !stamped)
        c.fail("Append timestamp option must be enabled if maximum file size property of Auto Dump configuration is specified.");
    // The same dependency for the age limit, judged separately: a dump with both limits above 0
    // and no timestamp gets two messages, one for each limit.
    if (const json* age = c.test(dump, "maxFileAge", whole(0, 8760), "Maximum file age property of Auto Dump configuration must be an integer between 0 (disabled) and 8760 (hours, = 1 year)."); age && age->get<std::uint64_t>() > 0 && !stamped)
        c.fail("Append timestamp option must be enabled if maximum file age property of Auto Dump configuration is specified.");
}

// Expects an object, which checkCapture makes sure of before the call. With the switch off, the
// duration and URL are not looked at, so a disabled dashcam may keep values that would be refused
// once it is enabled.
void checkDashcam(Check& c, const json& dashcam)
{
    if (!c.enabled(dashcam, "Enabled property of the dashcam configuration must be a boolean (true/false)."))
        return;
    c.test(dashcam, "duration", whole(5, 60), "Duration of dashcam configuration must be an integer between 5 and 60.");
    c.test(dashcam, "url", isString, "URL of dashcam configuration must be a string.");
}

// One address or a list of them, as the capture reads them: each of MAC, IPv4 or IPv6 form.
void checkAddresses(Check& c, const json& object, const char* key, const char* kindMessage, const char* addressMessage)
{
    const json* value = Check::find(object, key);
    if (!value)
        return;
    // The address form is tried only after the string test has passed, so a number in place of an
    // address yields one message about its kind and not a second one about its form.
    if (!value->is_array()) {
        if (c.element(*value, isString, kindMessage))
            c.element(*value, isAnyAddress, addressMessage);
        return;
    }
    for (const json& address : *value)
        if (c.element(address, isString, kindMessage))
            c.element(address, isAnyAddress, addressMessage);
}

// The IPv6 multicast scopes the management sender accepts, read as "0x%2x" reads them.
bool isMulticastScope(const std::string& text)
{
    unsigned scope = 0;
    // The prefix must match exactly, so "0X05" and "5" fail. %2x then takes at most two hex
    // digits: "0x5" and "0x05" both give 5, and "0x0e" gives 14. Text after those digits is not
    // looked at. An empty string makes sscanf return EOF, which is not 1 either, so it is refused
    // too.
    if (std::sscanf(text.c_str(), "0x%2x", &scope) != 1)
        return false;
    // The list has gaps: 0x00, 0x06, 0x07, 0x09 to 0x0d and 0x0f are refused although they parse.
    // The message in checkManagement spells out the same seven scopes, so a change here has to be
    // made there as well.
    for (unsigned allowed : {0x01u, 0x02u, 0x03u, 0x04u, 0x05u, 0x08u, 0x0eu})
        if (scope == allowed)
            return true;
    return false;
}

// Checks the management sender of one interface. Without a usable "management" object, or with its
// switch off, the other rows are skipped. Once past the switch they all run, so a single pass
// reports the problems of several keys together.
void checkManagement(Check& c, const json& interface)
{
    const json* management = c.test(interface, "management", isObject, "Management part of interface capture configuration must be an object.");
    if (!management || !c.enabled(*management, "Enabled property of management interface capture configuration must be boolean (true/false)."))
        return;
    const json& m = *management;
    c.test(m, "interval", whole(1, 900), "Interval of management interface capture configuration must be an integer between 1 and 900.");
    c.test(m, "flood", isBoolean, "Flood property of management interface capture configuration must be boolean (true/false).");
    c.test(m, "protocol", isString, "Protocol of management interface capture configuration must be a string.");
    c.name(m, "protocol", transportNames(), "Protocol of management interface capture configuration must be one of: ");
    c.test(m, "multicastTTL", whole(0, 255), "Multicast TTL of management interface capture configuration must be a number between 0 and 255.");
    c.test(m, "ipv6MulticastScope", isString, "IPv6 multicast scope of management interface capture configuration must be a string.");
    // The is_string guard leaves a value of another type to the row above and keeps get_ref from
    // throwing. So the number 5 is not tested as a scope, while the string "0x06" is a proper
    // string and fails here.
    if (const json* scope = Check::find(m, "ipv6MulticastScope"); scope && scope->is_string() && !isMulticastScope(scope->get_ref<const std::string&>()))
        c.fail("IPv6 multicast scope of management interface capture configuration must be one of: Interface-Local scope (0x01), Link-Local scope (0x02), Realm-Local scope (0x03), Admin-Local scope (0x04), Site-Local scope (0x05), Organization-Local scope (0x08), Global scope (0x0e).");
    c.test(m, "id", isString, "ID of management interface capture configuration must be a string.");
    c.name(m, "id", managementIdNames(), "ID of management interface capture configuration must be one of: ");
    c.test(m, "loopback", isBoolean, "Loopback property of management interface capture configuration must be boolean (true/false).");
    c.test(m, "version", isString, "Version of management interface capture configuration must be a string.");
    c.name(m, "version", ptpVersionNames(), "Version of management interface capture configuration must be one of: ");
    c.test(m, "subdomain", isNonEmptyString, "Subdomain of management interface capture configuration must be a (non-empty) string.");
    // The lower limit of -1 stands for any domain, which is why this row uses integer where the
    // ranges starting at 0 or above use whole.
    c.test(m, "domain", integer(-1, 255), "Domain of management interface capture configuration must be an integer between -1 (any) and 255.");
    checkAddresses(c, m, "addresses", "Address of management interface capture configuration must be a string or an array of strings.",
                   "Address of management interface capture configuration must be a valid MAC/IPv4/IPv6 address.");
}

// Checks the monitor of one interface in two independent halves, the known nodes and the
// additional ones: a missing, disabled or faulty "knownNodes" does not keep "specificNodes" from
// being checked.
void checkEcholineMonitor(Check& c, const json& interface)
{
    const json* monitor = c.test(interface, "echolineMonitor", isObject, "Echoline Monitor part of interface capture configuration must be an object.");
    if (!monitor)
        return;
    // Unlike every other switch, an "enabled" of the wrong kind lets the rows run.
    const json* enabled = Check::find(*monitor, "enabled");
    // A missing switch counts as off and ends the check silently, as false does. Past this line
    // enabled is not null, which the dereference below relies on. With "enabled" set to 1 the
    // document gets the switch message and whatever the rows further down find.
    if (!enabled || (enabled->is_boolean() && !enabled->get<bool>()))
        return;
    if (!enabled->is_boolean())
        c.fail("Enabled property of Echoline Monitor configuration must be boolean (true/false).");
    const json* known = c.test(*monitor, "knownNodes", isObject, "Known Nodes part of Echoline Monitor configuration must be an object.");
    // The known nodes have a switch of their own inside the monitor's, so their domain, interval
    // and protocol are checked only when both let the rows run.
    if (known && c.enabled(*known, "Enabled property of known nodes within Echoline Monitor configuration must be boolean (true/false).")) {
        c.test(*known, "domain", integer(-1, 255), "Domain of known nodes within Echoline Monitor configuration must be an integer between -1 (any) and 255.");
        c.test(*known, "interval", whole(1, 3600), "Interval of known nodes within Echoline Monitor configuration must be an integer between 1 and 3600.");
        c.test(*known, "protocol", isString, "Protocol of known nodes within Echoline Monitor configuration must be a string.");
        c.name(*known, "protocol", transportNames(), "Protocol of known nodes within Echoline Monitor configuration must be one of: ");
    }
    const json* nodes = c.test(*monitor, "specificNodes", isArray, "Additional Nodes part of Echoline Monitor configuration must be an array.");
    if (!nodes)
        return;
    for (const json& node : *nodes) {
        // A bad item is skipped and the loop goes on, so the nodes after it are still checked in
        // the same pass. The skip also keeps the keyed rows below from running on a value that is
        // no object.
        if (!c.element(node, isObject, "Items of additional nodes within Echoline Monitor configuration must be objects."))
            continue;
        c.required(node, "address", "Address of additional nodes within Echoline Monitor configuration must be specified.");
        c.test(node, "address", isString, "Address of additional nodes within Echoline Monitor configuration must be a string.");
        c.ifString(node, "address", isAnyAddress, "Address of additional nodes within Echoline Monitor configuration must be a valid MAC/IPv4/IPv6 address.");
        // The domain has to be given even when any will do. fillReadDefaults writes -1 into a node
        // that lacks one, so a document it has filled meets this row, and -1 must stay inside the
        // range of the next one.
        c.required(node, "domain", "Domain of additional nodes within Echoline Monitor configuration must be specified.");
        c.test(node, "domain", integer(-1, 255), "Domain of additional nodes within Echoline Monitor configuration must be an integer between -1 (any) and 255.");
        c.test(node, "interval", whole(1, 3600), "Interval of additional nodes within Echoline Monitor configuration must be an integer between 1 and 3600.");
    }
}

// A name of the inventory's, once its first scan is over (before it every name passes).
void checkInterfaceName(Check& c, const json& name)
{
    const std::vector<std::string>* known = c.context.interfaceNames;
    // Null and empty are different here: null lets the name through, whereas an empty list is
    // still passed on and the name is compared with it.
    if (!known)
        return;
    NameList list{*known, false};
    c.elementName(name, list, "Name of interface capture configuration must be one of: ");
}

// Accepts one message kind or a list of them. In a list, an item has to be a string before its
// name is looked up, so a wrong type costs one message. An empty list passes, and a value that is
// neither string nor array, such as a number, gets the message in the last branch.
void checkMessageFilter(Check& c, const json& interface)
{
    const json* filter = Check::find(interface, "messageFilter");
    if (!filter)
        return;
    if (filter->is_string()) {
        c.elementName(*filter, messageKindNames(), "Message filter of interface capture configuration must be one of: ");
    } else if (filter->is_array()) {
        for (const json& kind : *filter)
            if (c.element(kind, isString, "Message filter of interface capture configuration must be an array of strings"))
                c.elementName(kind, messageKindNames(), "Items within message filter of interface capture configuration must be one of: ");
    } else {
        c.fail("Message filter of interface capture configuration must be an array of strings or a single string.");
    }
}

// Checks an interface given as an object. It has no switch and no early return, so a wrong name
// does not hide problems in the filters, the management sender or the monitor.
void checkInterface(Check& c, const json& interface)
{
    c.required(interface, "name", "Name of interface capture configuration must be specified.");
    // The inventory is consulted only for a name that c.test handed back, so a name of the wrong
    // type is not also reported as unknown.
    if (const json* name = c.test(interface, "name", isString, "Name of interface capture configuration must be a string."))
        checkInterfaceName(c, *name);
    c.test(interface, "alias", isString, "Alias of interface capture configuration must be a string.");
    c.test(interface, "segmentID", whole(0, 65535), "Segment ID of interface capture configuration must be an integer between 0 and 65535.");
    c.test(interface, "versionFilter", isString, "Version filter of interface capture configuration must be a string.");
    c.name(interface, "versionFilter", ptpVersionNames(), "Version filter of interface capture configuration must be one of: ");
    c.test(interface, "subdomainFilter", isNonEmptyString, "Subdomain filter of interface capture configuration must be a (non-empty) string.");
    c.test(interface, "domainFilter", integer(-1, 255), "Domain filter of interface capture configuration must be an integer between -1 (any) and 255.");
    c.test(interface, "protocolFilter", isString, "Protocol filter of interface capture configuration must be a string.");
    c.name(interface, "protocolFilter", transportNames(), "Protocol filter of interface capture configuration must be one of: ");
    checkAddresses(c, interface, "addressFilter", "Address filter of interface capture configuration must be a string or an array of strings.",
                   "Address filter of interface capture configuration must be a valid MAC/IPv4/IPv6 address.");
    checkMessageFilter(c, interface);
    c.test(interface, "actionFilter", isString, "Action filter of interface capture configuration must be a string.");
    c.name(interface, "actionFilter", managementActionNames(), "Action filter of interface capture configuration must be one of: ");
    c.test(interface, "promiscuousMode", isBoolean, "Promiscuous mode of interface capture configuration must be boolean (true/false).");
    c.test(interface, "hardwareTimestamps", isBoolean, "Hardware Timestamps of interface capture configuration must be boolean (true/false).");
    c.test(interface, "captureTimeOffsets", isBoolean, "Capture Time Offsets of interface capture configuration must be boolean (true/false).");
    // Both nested checks look up their own part of the interface and return by themselves when it
    // is not usable, so neither call needs a guard here.
    checkManagement(c, interface);
    checkEcholineMonitor(c, interface);
}

void checkConnection(Check& c, const json& connection)
{
    c.required(connection, "host", "Host of remote connection capture configuration must be specified.");
    c.test(connection, "host", isString, "Host of remote connection capture configuration must be a string.");
    // No default helps here: fillReadDefaults fills a port for the "remote" section but not for
    // the entries of "remoteConnections", so the document itself must name one. Port 0 is outside
    // the range below.
    c.required(connection, "port", "Port of remote connection capture configuration must be specified.");
    c.test(connection, "port", whole(1, 65535), "Port of remote connection capture configuration must be an integer between 1 and 65535.");
    c.encryption(connection, "Encryption type of remote connection capture configuration",
                 "Encryption key of remote connection capture configuration", true);
    c.test(connection, "alias", isString, "Alias of remote connection capture configuration must be a string.");
    c.test(connection, "segmentID", whole(0, 65535), "Segment ID of remote connection capture configuration must be an integer between 0 and 65535.");
}

} // namespace

// Entry point for the section. A missing or unusable "capture" ends it at once; otherwise its
// parts are checked one after another, and a failure in one does not stop the next.
void checkCapture(Check& c, const json& document)
{
    const json* capture = c.test(document, "capture", isObject, "Capture part of the configuration must be an object.");
    if (!capture)
        return;
    const json& s = *capture;
    c.test(s, "file", isString, "Capture file name must be a string.");
    // An empty file name is let through without touching the file system, as an empty dump
    // directory is. A value that is no string is left to the row above, and the type test again
    // has to precede get_ref.
    if (const json* file = Check::find(s, "file"); file && file->is_string() && !file->get_ref<const std::string&>().empty())
        c.element(*file, isRegularFile, "Capture file name must be a path pointing to an existing capture file.");
    c.test(s, "initDuration", whole(0, 300), "Initialization phase duration must be an integer between 0 and 300.");
    if (const json* dump = c.test(s, "autoDump", isObjectOrBoolean, "Auto dump property of the capture configuration must be an object or a boolean (true/false)."))
        checkAutoDump(c, *dump);
    // The dashcam, like the automatic dump, may be switched by a boolean alone.
    if (const json* dashcam = c.test(s, "dashcam", isObjectOrBoolean, "Dashcam part of the capture configuration must be an object or a boolean (true/false)."); dashcam && dashcam->is_object())
        checkDashcam(c, *dashcam);
    // The two forms may be mixed in one array: in ["eth0", {"name": "eth1"}] the first item is
    // checked by name alone and the second goes through checkInterface. An item of another type,
    // such as 7, gets one message and the loop continues.
    if (const json* interfaces = c.test(s, "interfaces", isArray, "Interfaces part of the capture configuration must be an array."))
        for (const json& interface : *interfaces) {
            // An interface given by its name alone is captured with every option at its default.
            if (interface.is_string())
                checkInterfaceName(c, interface);
            else if (c.element(interface, isObject, "Items within the interface capture configuration must be objects or interface names."))
                checkInterface(c, interface);
        }
    // Unlike interfaces, remote connections have no short form: a plain string is refused, since
    // host and port are both required and are read from an object.
    if (const json* connections = c.test(s, "remoteConnections", isArray, "Remote connections part of the capture configuration must be an array."))
        for (const json& connection : *connections)
            if (c.element(connection, isObject, "Items within the remote connection capture configuration must be objects."))
                checkConnection(c, connection);
}

} // namespace qv2::configcheck
