// The capture interfaces of the wizard: which interfaces to capture on, and per interface
// its management messages, capture time offsets, Echoline Monitor and hardware time stamps.
// Uses of the service: the interface list of its inventory, copied under the data lock.
#include <cstdio>
#include <mutex>
#include <vector>

#include "capture/Inventory.h"
#include "capture/PtpVocabulary.h"
#include "core/Quorvane.h"
#include "wizard/Terminal.h"
#include "wizard/WizardPrompts.h"

namespace qv2::wizard {

namespace {

using nlohmann::json;

// The inventory's thread may change its list at any time: the wizard asks about a copy
// and never keeps the data lock while it waits for the user.
std::vector<net::NetworkInterface> copyInterfaces()
{
    // An empty list is the answer when there is no service or no inventory; the caller's loop then
    // asks about no interface.
    std::vector<net::NetworkInterface> copy;
    Quorvane* service = Quorvane::getInstance();
    if (!service)
        return copy;
    // Taken before inventory is even tested, and released on return, so before the first question
    // about an interface.
    std::lock_guard data(service->dataMutex);
    if (!service->inventory)
        return copy;
    // at() ends the list with a null pointer. Records are copied by value because the pointers may
    // not hold once the lock is gone.
    for (int i = 0; const net::NetworkInterface* record = service->inventory->at(i); ++i)
        copy.push_back(*record);
    return copy;
}

// Compared exactly, so "ptpv2" is refused. The accepted text goes into the document as typed,
// which makes this spelling the one that gets stored.
bool isManagementVersion(const std::string& text)
{
    return text == "any" || text == "PTPv1" || text == "PTPv2" || text == "PTPv2.1";
}

bool isTransport(const std::string& text)
{
    return transportFromName(text) != Transport::invalid;
}

bool isIpv6Scope(const std::string& text)
{
    unsigned int scope = 0;
    // Needs a lower-case "0x" and reads at most two hex digits. "0x0e" gives 14 and passes, "0x5"
    // gives 5 and passes, "0x06" is outside the set, and "14" fails for want of the prefix.
    if (std::sscanf(text.c_str(), "0x%2x", &scope) != 1)
        return false;
    return (scope >= 0x01 && scope <= 0x05) || scope == 0x08 || scope == 0x0e;
}

bool isDomainText(const std::string& text)
{
    // The prompts want a test on the text alone, so the number is thrown away here and parsed
    // again where it is stored.
    std::int32_t ignored = 0;
    return isDomainNumber(text, ignored);
}

// The management prompts after "enabled"; false on a skip.
bool askManagementDetails(Screen& screen, json& management)
{
    std::int32_t interval = 0;
    // From here on a skip returns at once with management half filled. askManagement then replaces
    // the whole object, so the answers given so far are lost on purpose.
    if (!screen.number("Management Message interval in seconds (1 - 900, leave empty for default [30]): ", 1, 900,
                       30, interval))
        return false;
    management["interval"] = interval;

    std::string version;
    if (!screen.optional("PTP version for Management Messages (any, PTPv1, PTPv2, PTPv2.1): ", isManagementVersion,
                         true, version))
        return false;
    if (!version.empty())
        management["version"] = version;
    // An empty answer and "any" lead to the same questions, though only "any" is written to the
    // document. Both ask for subdomain and domain; "PTPv1" asks for the subdomain alone, "PTPv2"
    // and "PTPv2.1" for the domain alone.
    const bool anyVersion = version.empty() || version == "any";
    if (anyVersion || version == "PTPv1") {
        std::string subdomain;
        if (!screen.text("PTPv1 subdomain for Management Messages (leave empty for any): ", false, subdomain))
            return false;
        if (!subdomain.empty())
            management["subdomain"] = subdomain;
    }
    if (version != "PTPv1") {
        std::string domain;
        if (!screen.optional("PTPv2 domain for Management Messages (0 - 255, leave empty for any): ", isDomainText,
                             false, domain))
            return false;
        // Stored as a number, not as the typed text. When the answer does not parse as a domain
        // number, the key is left out.
        if (std::int32_t value = 0; isDomainNumber(domain, value))
            management["domain"] = value;
    }

    std::string protocol;
    if (!screen.optional("PTP network protocol for Management Messages (any, IPv4, IPv6, IEEE 802.3): ", isTransport,
                         true, protocol))
        return false;
    if (!protocol.empty())
        management["protocol"] = protocol;

    std::int32_t ttl = 0;
    if (!screen.number("Multicast TTL for Management Messages (0 - 255, leave empty for default [5]): ", 0, 255, 5,
                       ttl))
        return false;
    management["multicastTTL"] = ttl;

    // No protocol given means any, and any may include IPv6, so the scope is asked then as well.
    // After "IPv4" it is not asked and ipv6MulticastScope stays out of the document.
    const std::int32_t transport = protocol.empty() ? std::int32_t(Transport::any) : transportFromName(protocol);
    if (transport == Transport::ipv6 || transport == Transport::any) {
        std::string scope;
        if (!screen.checked("IPv6 multicast scope for Management Messages (0x01 - 0x05, 0x08, 0x0e): ", isIpv6Scope,
                            scope))
            return false;
        management["ipv6MulticastScope"] = scope;
    }
    management["loopback"] = screen.yesNo("Loop back sent Management Messages to PTP Quorvane (y/n)? ");
    return true;
}

void askManagement(Screen& screen, const std::string& name, json& interface)
{
    json management = json::object();
    management["enabled"] = screen.yesNo("Send Management Messages via " + name + " (y/n)? ");
    // The details are asked only after a "yes". A skip among them turns management off for this
    // interface and leaves the rest of the interface's questions to go on.
    if (management["enabled"].get<bool>() && !askManagementDetails(screen, management))
        management = {{"enabled", false}};
    // Read back from the object, not from the first answer, so that skipped details do not count.
    // The flag is only ever raised in these sections: one interface that sets it is enough, and
    // later ones do not lower it.
    if (management["enabled"].get<bool>())
        screen.statisticsSources = true;
    interface["management"] = std::move(management);
    screen.clear();
}

void askCaptureTimeOffsets(Screen& screen, json& interface)
{
    Screen::printLines({"Enable Capture Time Offsets (CTO)?", "",
                        "If enabled, the timestamps of incoming Sync and Follow Up Messages",
                        "will be compared against the corresponding capture timestamp of the",
                        "Sync Message, and the offset between these timestamps will be calculated",
                        "and stored for statistical analysis.", "",
                        "Please note that the clock that provides the capture timestamps",
                        "(whether system time or hardware clock of the network adapter) must be",
                        "synchronized to enable plausible capture time offsets to be calculated.", ""},
                       screen.section);
    // Unlike the management and monitor sections, this one has a single answer and no details, so
    // the interface gets a plain boolean instead of an object.
    const bool enabled = screen.yesNo("Input (y/n): ");
    interface["captureTimeOffsets"] = enabled;
    if (enabled)
        screen.statisticsSources = true;
    screen.clear();
}

// False when the user skipped at the first question (the monitor is then off).
bool askKnownNodes(Screen& screen, json& monitor)
{
    bool enabled = false;
    // The lambda fills enabled by reference, and its lines are counted in screen.prompt, not in
    // screen.section as in the neighbouring sections. A false result travels up to
    // askEcholineMonitor, which switches the whole monitor off.
    if (!screen.orSkip([&] {
            Screen::printLines({"Monitor Known Nodes?", "",
                                "If enabled, PTP Quorvane will automatically send Echoline Monitor requests",
                                "to all known PTPv2 nodes (instances) within the specified interval.", ""},
                               screen.prompt);
            Screen::print("Input (y/n): ");
            enabled = readYesNo(screen.prompt);
        }))
        return false;
    // The double braces matter: a list of key and value pairs becomes an object, while {"enabled",
    // enabled} would become an array of two elements.
    json known = {{"enabled", enabled}};
    if (enabled) {
        std::int32_t interval = 0;
        std::string protocol;
        std::string domain;
        // A skip in these three prompts has a smaller effect than one at the first question: only
        // the known nodes are turned off, the function still returns true, and the specific nodes
        // are asked next.
        const bool kept =
            screen.number("Interval for requests to be sent to known nodes in seconds (1 - 3600, leave empty for "
                          "default [15]): ",
                          1, 3600, 15, interval) &&
            screen.optional("Send requests to nodes using the following protocol (any, IPv4, IPv6, IEEE 802.3): ",
                            isTransport, false, protocol) &&
            screen.optional("Send request to nodes within the following PTPv2 domain (0-255, leave empty for any): ",
                            isDomainText, false, domain);
        if (kept) {
            known["interval"] = interval;
            if (!protocol.empty())
                known["protocol"] = protocol;
            if (std::int32_t value = 0; isDomainNumber(domain, value))
                known["domain"] = value;
        } else {
            known = {{"enabled", false}};
        }
    }
    monitor["knownNodes"] = std::move(known);
    screen.clear();
    return true;
}

// One specific node; false when it was skipped.
bool askSpecificNode(Screen& screen, json& node)
{
    std::string address;
    std::int32_t interval = 0;
    std::int32_t domain = 0;
    // node is assigned after the last answer, so a skip leaves it null. The domain is always
    // written here, with 0 for an empty answer, whereas an empty domain for known nodes means any
    // and writes no key.
    if (!screen.checked("Node Address (MAC/IPv4/IPv6): ", isNodeAddress, address) ||
        !screen.number("Request Interval in seconds (1 - 3600, leave empty for default [15]): ", 1, 3600, 15,
                       interval) ||
        !screen.number("PTPv2 domain (0-255, leave empty for default [0]): ", 0, 255, 0, domain))
        return false;
    node = {{"address", address}, {"interval", interval}, {"domain", domain}};
    return true;
}

// False when the user skipped at the first question (the monitor is then off).
bool askSpecificNodes(Screen& screen, json& monitor)
{
    bool add = false;
    // Repeats the question when the user pressed ESC but then declined to discard the section.
    for (;;) {
        Screen::printLines({"Add Specific Nodes?", "",
                            "If monitoring of known nodes is disabled, each node that shall be monitored",
                            "needs to be specified, manually. Otherwise, you only need to add the specific",
                            "nodes that can not be detected by PTP Quorvane, automatically.", ""},
                           screen.section);
        add = screen.yesNo("Input (y/n): ");
        // Tells ESC apart from a plain "n". It must be tested before anything else is read,
        // because each readLine resets the flag.
        if (!escaped())
            break;
        // Takes the count by value and adds its own answer lines: with section at 7 and one answer
        // it erases 8 lines, while screen.section itself still says 7.
        const bool skip = askSkipSection(screen.section);
        screen.section = 0;  // the question erased everything since the last clearing
        if (skip)
            return false;
    }
    json nodes = json::array();
    // A skipped node is dropped, but the loop goes on to offer another. The screen is cleared at
    // the top of each round, so the last question is left for the clear after the loop.
    while (add) {
        screen.clear();
        if (json node; askSpecificNode(screen, node))
            nodes.push_back(std::move(node));
        add = screen.yesNo("Add another node (y/n)? ");
    }
    screen.clear();
    // Written even when no node was added: the key then holds an empty array.
    monitor["specificNodes"] = std::move(nodes);
    return true;
}

void askEcholineMonitor(Screen& screen, json& interface)
{
    Screen::printLines({"Enable Echoline Monitor (ELM)?", "",
                        "If enabled, PTP Quorvane will periodically send Echoline Monitor (reverse PTP)",
                        "requests to the specified nodes and actively measure their offsets and path delays.",
                        "The calculated metrics will be stored for statistical analysis.", "",
                        "Please note that the clock that provides the transmit and receive timestamps",
                        "(whether system time or hardware clock of the network adapter) must be",
                        "synchronized to enable plausible metrics to be calculated.", ""},
                       screen.section);
    json monitor = {{"enabled", screen.yesNo("Input (y/n): ")}};
    screen.clear();
    // The order decides what is asked: a skip at the known nodes means the specific nodes are
    // never reached. A skip in either one replaces the object, which also drops a knownNodes entry
    // already stored.
    if (monitor["enabled"].get<bool>() && (!askKnownNodes(screen, monitor) || !askSpecificNodes(screen, monitor)))
        monitor = {{"enabled", false}};
    if (monitor["enabled"].get<bool>())
        screen.statisticsSources = true;
    interface["echolineMonitor"] = std::move(monitor);
    screen.clear();
}

void askHardwareTimestamps(Screen& screen, const std::string& name, json& interface)
{
    screen.clear();
    // printLines gets C strings, so the joined text is kept in a local that outlives the call.
    const std::string title = "Enable hardware capture timestamps on " + name + "?";
    Screen::printLines({title.c_str(), "", "If enabled, PTP Quorvane will use highly precise timestamps provided",
                        "by the network adapter (if supported) as capture timestamps and as",
                        "transmit and receive timestamps of Echoline Monitor (ELM) requests and responses.",
                        "This allows for a much more reliable calculation of \"Capture Time Offsets\" (CTO)",
                        "and/or the monitored nodes' time offset (ELM).", "",
                        "Please note that the hardware clock of the network adapter must be",
                        "synchronized to enable plausible metrics to be calculated.", ""},
                       screen.section);
    interface["hardwareTimestamps"] = screen.yesNo("Input (y/n): ");
}

// One interface; false when the user skipped it at its alias or segment.
bool askInterface(Screen& screen, const net::NetworkInterface& record, json& interface)
{
    const std::string& name = record.name;
    interface = {{"name", name}};
    std::string alias;
    std::int32_t segment = 0;
    // These two prompts are the only ones that can drop the whole interface. The sections below
    // handle a skip themselves by switching their own feature off.
    if (!screen.text("Alias for " + name + " (leave empty for none): ", false, alias) ||
        !screen.number("Segment ID to be used for " + name + " (0 - 65534, leave empty for none): ", 0, 65534, 65535,
                       segment))
        return false;
    if (!alias.empty())
        interface["alias"] = alias;
    if (segment != 65535)
        interface["segmentID"] = segment;
    askManagement(screen, name, interface);
    askCaptureTimeOffsets(screen, interface);
    askEcholineMonitor(screen, interface);
    // An interface that does not offer adapter time stamps gets no "hardwareTimestamps" key at
    // all, rather than false.
    if (offersAdapterTimestamps(record.timestampTypes))
        askHardwareTimestamps(screen, name, interface);
    return true;
}

} // namespace

void askCaptureInterfaces(Screen& screen, json& interfaces)
{
    const bool live = screen.yesNo("Start a live capture at service startup (y/n)? ");
    screen.clear();
    // interfaces stays the empty array it was, and runWizard then needs a remote connection to
    // count as having a source.
    if (!live)
        return;
    // The copy is made once and lives until the loop ends, so the list stays the same however long
    // the user takes to answer.
    for (const net::NetworkInterface& record : copyInterfaces()) {
        int lines = 0;
        Screen::print(record.describe(lines) + "\n");
        // Screen::print has no counter to add to, so the lines are counted by hand: those reported
        // by describe plus one for the newline appended here. A description of 4 lines adds 5;
        // with a wrong count, clear() would erase too much or too little.
        screen.section += static_cast<std::uint32_t>(lines) + 1;
        if (!screen.yesNo("Capture on " + record.name + " (y/n)? ")) {
            screen.clear();
            continue;
        }
        json interface;
        // The object is built aside and added only when complete, so a skipped interface leaves no
        // entry and the loop moves on to the next one.
        if (askInterface(screen, record, interface))
            interfaces.push_back(std::move(interface));
        screen.clear();
    }
}

} // namespace qv2::wizard
