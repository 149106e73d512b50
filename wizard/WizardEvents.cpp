// The evaluating sections of the wizard: statistics with thresholds, notification
// channels with their events, user-defined alarms, and the terminology of port states.
#include <cstdio>
#include <string>
#include <utility>

#include "capture/PtpVocabulary.h"
#include "core/ConfigVocabulary.h"
#include "wizard/Terminal.h"
#include "wizard/WizardPrompts.h"

namespace qv2::wizard {

namespace {

using nlohmann::json;

// The threshold menu, in Metric order.
constexpr const char* metricMenuNames[] = {
    "Reported Offset",       "Reported Offset Delta", "Reported Delay", "Reported Delay Delta",
    "Measured Offset",       "Measured Offset Delta", "Measured Delay", "Measured Delay Delta",
    "Capture Time Offset",   "Capture Time Offset Delta",
};

// The notification questions, in EventKind order from captureStarted on.
constexpr const char* eventQuestionNames[] = {
    "Capture Started",         "Capture Stopped",       "New Scope Detected",
    "New Device Detected",     "New Port Detected",     "New Instance Detected",
    "Grandmaster Changeover",  "Port State Changed",    "Local Quality Changed",
    "Grandmaster Quality Changed", "Custom Alarm Triggered", "Custom Alarm Cleared",
    "Uncontinuous Sequence ID", "Metric Threshold Exceeded", "Metric Normalized",
};

// One row serves askTerminology twice: for the preview line shown to the user and for the entry
// stored when the defaults are accepted, so both show the same mapping.
struct DefaultMapping {
    std::int32_t state;
    const char* display;
};
// askTerminology adds a fixed 4 to the section counter for its heading and these three rows. A new
// row here needs that number raised as well, or a printed line stays uncounted.
constexpr DefaultMapping defaultStateMappings[] = {
    {PortState::master, "timeTransmitter"},
    {PortState::preMaster, "Pre-timeTransmitter"},
    {PortState::slave, "timeReceiver"},
};

// ANSI escape sequences: 4 switches underlining on and 0 resets the attributes, so text after
// underline stays underlined until plain is printed.
const char* const underline = "\x1b[4m";
const char* const plain = "\x1b[0m";

// The result none counts as a refusal, so Screen::checked asks again for a name that maps to it.
bool isSeverity(const std::string& text)
{
    return severityFromName(text) != EventSeverity::none;
}

bool isOperator(const std::string& text)
{
    return operatorFromName(text) != ConditionOperator::invalid;
}

bool isPortStateName(const std::string& text)
{
    return portStateFromName(text) != -1;
}

bool isNotifierType(const std::string& text)
{
    return notifierTypeFromName(text) != -1;
}

// The value 2 is the refused result here, not a version the user can pick. askSnmp later
// recognises SNMPv3 by the value 3.
bool isSnmpVersion(const std::string& text)
{
    return snmpVersionFromName(text) != 2;
}

// The value 0 is refused. askSnmp also relies on the order of the accepted values: from 2 upwards
// it asks for authentication, at 3 for privacy too.
bool isSecurityLevel(const std::string& text)
{
    return snmpSecurityLevelFromName(text) != 0;
}

bool isAuthProtocol(const std::string& text)
{
    return hashAlgorithmFromName(text) != SnmpAuthProtocol::none;
}

bool isPrivProtocol(const std::string& text)
{
    return isSnmpPrivProtocol(text);
}

// The comparison is exact, so "UDP" in capitals is refused and asked for again.
bool isSyslogTransport(const std::string& text)
{
    return text == "udp" || text == "tcp";
}

// For questions that take free text. Screen::checked still reads with the required flag set,
// unlike Screen::text when it is called with required false.
bool anything(const std::string&)
{
    return true;
}

// --- Statistics ---------------------------------------------------------------------

bool askThreshold(Screen& screen, json& threshold)
{
    // The answers are collected in locals and reach the caller's object only at the end, so
    // skipping a required question leaves threshold untouched.
    std::int32_t metric = 0;
    // The menu is printed inside the callable because orSkip runs it again when the user escapes
    // but then declines to skip; by then the earlier lines have been erased.
    if (!screen.orSkip([&] {
            Screen::print("Select one of these metrics for the new threshold:\n");
            // The bounds 0 to 9 match the ten entries of metricMenuNames. Another metric means
            // changing this loop, the prompt text, the readInt range and the line count below.
            for (int number = 0; number <= 9; ++number)
                Screen::print("\t" + std::to_string(number) + " - " + metricMenuNames[number] + "\n");
            Screen::print("\nInput: (0 - 9): ");
            // Counts the lines above the input line: 1 for the heading, 10 for the menu and 1
            // blank line make 12. The count must follow the printed text, or erasing the question
            // clears the wrong number of lines.
            screen.prompt = 12;
            // Other questions pass their default in fourth place. This one offers none, and -1
            // lies outside the menu.
            metric = readInt(screen.prompt, 0, 9, -1, true);
        }))
        return false;
    std::string severity;
    if (!screen.checked("Severity of this threshold (error/warning/info/debug/trace): ", isSeverity, severity))
        return false;
    std::uint64_t limit = 0;
    // The upper limit of 100000000000 ns is 100 seconds. It does not fit into 32 bits, hence the
    // unsigned 64-bit read instead of Screen::number.
    if (!screen.orSkip([&] {
            Screen::print("Threshold in nanoseconds (1 - 100000000000): ");
            limit = readUnsigned(screen.prompt, 1, 100000000000ull, ~0ull, true);
        }))
        return false;
    // Stays empty when the user wants no restriction, and is stored as an empty array in that
    // case.
    json instances = json::array();
    bool add = screen.yesNo("Do you want to restrict the threshold to specific instances (y/n)? ");
    // Skipping an address adds nothing but does not end the loop; only the answer to the follow-up
    // question does.
    while (add) {
        if (std::string address; screen.checked("Instance Address (MAC/IPv4/IPv6): ", isNodeAddress, address))
            instances.push_back(address);
        // This question is counted in prompt and erased at once, whereas Screen::yesNo would add
        // its line to the section. Repeated rounds therefore do not pile up copies of it.
        screen.prompt = 0;
        Screen::print("Add another instance (y/n)? ");
        add = readYesNo(screen.prompt);
        clearPromptLines(screen.prompt);
    }
    // The menu number goes straight into metricName, which is why metricMenuNames has to keep the
    // Metric order: choosing 2 must store the metric shown as "Reported Delay".
    threshold = {{"metric", metricName(metric)}, {"severity", severity}, {"threshold", limit},
                 {"instances", std::move(instances)}};
    return true;
}

// --- Notifiers ----------------------------------------------------------------------

bool askSmtp(Screen& screen, json& config)
{
    std::string smarthost;
    std::int32_t port = 0;
    std::string sender;
    // The chain stops at the first skipped question, so the later ones are not asked and config
    // keeps its previous content.
    if (!screen.checked("SMTP Smarthost: ", anything, smarthost) ||
        !screen.number("SMTP Port (1 - 65535, leave empty for default [25]): ", 1, 65535, 25, port) ||
        !screen.checked("Sender E-Mail: ", anything, sender))
        return false;
    json recipients = json::array();
    // At least one recipient is needed. Skipping the first one drops the whole channel, while
    // skipping the third, say, ends the list and keeps the two already entered.
    for (bool more = true; more;) {
        std::string recipient;
        const std::string question = "Recipient E-Mail [" + std::to_string(recipients.size() + 1) + "]: ";
        if (!screen.checked(question, anything, recipient)) {
            if (recipients.empty())
                return false;
            break;
        }
        recipients.push_back(recipient);
        more = screen.yesNo("Add another recipient (y/n)? ");
    }
    json authentication = {{"enabled", screen.yesNo("Enable authentication (y/n)? ")}};
    if (authentication["enabled"].get<bool>()) {
        std::string username;
        std::string password;
        // Skipping either the user name or the password falls back to disabled authentication
        // instead of dropping the channel. A skipped user name also means that no password is
        // asked for.
        if (screen.checked("Username: ", anything, username) &&
            screen.checked("Password: ", anything, password, nullptr, true))
            authentication = {{"enabled", true}, {"username", username}, {"password", password}};
        else
            authentication = {{"enabled", false}};
    }
    config = {{"smarthost", smarthost}, {"port", port}, {"sender", sender}, {"recipients", std::move(recipients)},
              {"authentication", std::move(authentication)}};
    return true;
}

// Builds config in stages that depend on earlier answers: address, port and version first, then
// either a community or the SNMPv3 security settings. On a skip config may be half filled, which
// does no harm because askNotifier discards it when this returns false.
bool askSnmp(Screen& screen, json& config)
{
    std::string receiver;
    std::int32_t port = 0;
    std::string version;
    if (!screen.checked("SNMP Trap Receiver Address: ", anything, receiver) ||
        !screen.number("SNMP Port (1 - 65535, leave empty for default [162]): ", 1, 65535, 162, port) ||
        !screen.checked("SNMP Version (SNMPv1, SNMPv2c, SNMPv3): ", isSnmpVersion, version))
        return false;
    config = {{"receiver", receiver}, {"port", port}, {"version", version}};
    // SNMPv1 and SNMPv2c need only a community string, so the questions end here for them.
    if (snmpVersionFromName(version) != 3) {
        std::string community;
        if (!screen.checked("SNMP Community: ", anything, community))
            return false;
        config["community"] = community;
        return true;
    }
    std::string engineId;
    std::string securityName;
    std::string level;
    // The security name is read through Screen::text with required false, so it may be left empty;
    // the engine ID and the level are read as required input.
    if (!screen.checked("SNMP Engine-ID: ", anything, engineId) ||
        !screen.text("SNMP Security Name: ", false, securityName) ||
        !screen.checked("SNMP Security Level (noAuthNoPriv/authNoPriv/authPriv): ", isSecurityLevel, level))
        return false;
    config["engineID"] = engineId;
    config["securityName"] = securityName;
    config["securityLevel"] = level;
    // The numeric level decides which keys exist in config. Level 3 passes through both blocks
    // below, level 2 only through the first, and at a lower level neither protocol nor password
    // keys are written.
    const std::int32_t levelValue = snmpSecurityLevelFromName(level);
    if (levelValue >= 2) {
        std::string protocol;
        std::string password;
        if (!screen.checked("SNMP Authentication Protocol (MD5/SHA1/SHA224/SHA256/SHA384/SHA512): ", isAuthProtocol,
                            protocol) ||
            !screen.checked("SNMP Authentication Password: ", anything, password, nullptr, true))
            return false;
        config["authProtocol"] = protocol;
        config["authPassword"] = password;
    }
    // Privacy comes on top of authentication, so at this level the authentication keys have
    // already been stored above.
    if (levelValue == 3) {
        std::string protocol;
        std::string password;
        if (!screen.checked("SNMP Privacy Protocol (DES/AES128/AES192/AES256): ", isPrivProtocol, protocol) ||
            !screen.checked("SNMP Privacy Password: ", anything, password, nullptr, true))
            return false;
        config["privProtocol"] = protocol;
        config["privPassword"] = password;
    }
    return true;
}

// As in askSmtp, config is assigned only after the last answer, so a skipped question leaves it as
// it was.
bool askSyslog(Screen& screen, json& config)
{
    std::string address;
    std::int32_t port = 0;
    std::string protocol;
    if (!screen.checked("Syslog Server Address: ", anything, address) ||
        !screen.number("Syslog Port (1 - 65535, leave empty for default [514]): ", 1, 65535, 514, port) ||
        !screen.checked("Transport Protocol (udp/tcp): ", isSyslogTransport, protocol))
        return false;
    config = {{"address", address}, {"port", port}, {"protocol", protocol}};
    return true;
}

// One notification channel; false when it was skipped.
bool askNotifier(Screen& screen, json& notifier)
{
    std::string type;
    if (!screen.checked("Type of notification channel (smtp/snmp/syslog): ", isNotifierType, type))
        return false;
    // Rows of notifierTypeFromName: 0 smtp, 1 snmp, 2 syslog.
    static bool (*const askers[])(Screen&, json&) = {askSmtp, askSnmp, askSyslog};
    // A further channel type needs an asker at the index that notifierTypeFromName gives for it.
    // An asker that returns false ends the channel before the event questions start.
    json config = json::object();
    if (!askers[notifierTypeFromName(type)](screen, config))
        return false;
    json events = json::array();
    // Walks the event kinds as one contiguous range. A kind inserted between the two ends needs
    // its question text at the same position in eventQuestionNames, or the later questions are
    // shown for the wrong events.
    for (std::int32_t kind = EventKind::captureStarted; kind <= EventKind::metricNormalized; ++kind) {
        // Subtracting the first kind turns the value into an array index: captureStarted gives 0
        // and so "Capture Started".
        const std::string shown = eventQuestionNames[kind - EventKind::captureStarted];
        // These questions cannot be skipped singly. Answering no to all of them still keeps the
        // channel, with an empty events array.
        if (screen.yesNo("Send notifications for event \"" + shown + "\" (y/n)? "))
            events.push_back(eventTypeName(kind));
    }
    notifier = {{"type", type}, {"config", std::move(config)}, {"events", std::move(events)}};
    return true;
}

// --- Alarms -------------------------------------------------------------------------

// A multi-line question whose prompt counter starts at the lines printed before "Input: ".
bool askBlock(Screen& screen, const std::string& block, std::uint32_t lines,
              const std::function<bool(const std::string&)>& accept, std::string& out)
{
    // Works like Screen::checked, except that the printed block spans several lines, which the
    // caller has to count.
    return screen.orSkip([&] {
        Screen::print(block + "Input: ");
        // Has to be set inside the callable, since orSkip resets prompt to 0 before each run.
        screen.prompt = lines;
        out = readInput(screen.prompt, true, true);
        while (!escaped() && terminalInitialised() && !accept(out)) {
            printInvalidInput();
            out = readInput(screen.prompt, true, true);
        }
    });
}

// Clears the screen and shows what the alarm holds so far, one line each.
void showAlarmSummary(Screen& screen, const json& condition)
{
    // Erases the question just answered, then prints the summary as the new start of the section.
    // Each printed row is counted, so that the next clear can remove it.
    screen.clear();
    static const std::pair<const char*, const char*> rows[] = {
        {"left", "API path to monitored parameter: "},
        {"operator", "Comparison operator to be used: "},
        {"right", "Comparison operand: "},
    };
    // The rows stand in the order in which askAlarm fills the condition, so the first missing key
    // means that the later ones are missing too.
    for (const auto& [key, label] : rows) {
        if (!condition.contains(key))
            break;
        // The replace handler matters because typed text may hold invalid UTF-8, on which a
        // default dump would throw. Dumping also reveals the stored type: a number appears as 6, a
        // text as "Slave" in quotes.
        Screen::print(std::string(label) + condition[key].dump(-1, ' ', false, json::error_handler_t::replace) + "\n");
        ++screen.section;
    }
}

// One restriction of a wildcard path; false when it was skipped.
bool askRestriction(Screen& screen, json& restriction)
{
    std::string left;
    std::string op;
    std::string right;
    if (!screen.checked("API path within wildcard object (i.e. /address): ", anything, left) ||
        !screen.checked("Comparison operator to be used (gt/lt/ge/le/eq/ne): ", isOperator, op) ||
        !screen.checked("Comparison operand: ", anything, right))
        return false;
    // The operand is converted as for the main condition, so a typed 6 is stored as a number and
    // not as text.
    restriction = {{"left", left}, {"operator", op}, {"right", alarmOperand(right)}};
    return true;
}

// Fills the alarm in fixed steps: path, operator, operand, optional restrictions, severity and
// optional description. Skipping one of the three condition parts or the severity abandons the
// alarm; skipping a restriction or the description only leaves that part out.
bool askAlarm(Screen& screen, json& alarm)
{
    const std::string heading = std::string(underline) + "Common examples:" + plain + "\n";
    json condition = json::object();
    std::string text;
    // The 9 stands for the question line, the heading and seven example paths. Adding or removing
    // an example means changing it.
    if (!askBlock(screen,
                  "API path to monitored parameter:\n" + heading +
                      "/api/current/instances/*/state\n/api/current/instances/0/state\n"
                      "/api/current/instances/$0/state\n/api/current/instances/*/localQuality/clockClass\n"
                      "/api/current/instances/$1/leap59\n/api/current/instances/$1/leap61\n"
                      "/api/current/instances/$0/nsCurrentOffsetAbs\n",
                  9, anything, text))
        return false;
    condition["left"] = text;
    showAlarmSummary(screen, condition);
    // Eight lines: the question, the "Options:" heading and six operators.
    if (!askBlock(screen,
                  "Comparison operator to be used:\n" + std::string(underline) + "Options:" + plain +
                      "\ngt - greater than\nlt - less than\nge - greater or equal\nle - less or equal\n"
                      "eq - equal\nne - not equal\n",
                  8, isOperator, text))
        return false;
    condition["operator"] = text;
    showAlarmSummary(screen, condition);
    // Six lines: the question, the heading and four lines of examples.
    if (!askBlock(screen,
                  "Comparison operand:\n" + heading +
                      "state: Slave, Master, Passive\nclockClass: 6, 7, 52\nleap59/leap61: true, false\n"
                      "nsCurrentOffsetAbs: 100\n",
                  6, anything, text))
        return false;
    // alarmOperand picks the JSON type from the text, so "true" becomes a boolean, "52" a number
    // and "Slave" stays a string.
    condition["right"] = alarmOperand(text);
    showAlarmSummary(screen, condition);
    alarm = {{"condition", condition}};

    if (condition["left"].get<std::string>().find('*') != std::string::npos) {
        json where = json::array();
        for (bool add = screen.yesNo("Add restriction for monitored API path (y/n)? "); add;
             add = screen.yesNo("Add another restriction (y/n)? ")) {
            if (json restriction; askRestriction(screen, restriction))
                where.push_back(std::move(restriction));
        }
        // Without restrictions the key is left out altogether, not stored as an empty array.
        if (!where.empty())
            alarm["where"] = std::move(where);
    }
    // By now alarm already holds the condition, yet a skip here still loses it, because askAlarms
    // appends the object only when this returns true.
    std::string severity;
    if (!screen.checked("Severity of this event (error/warning/info/debug/trace): ", isSeverity, severity))
        return false;
    alarm["severity"] = severity;
    if (screen.yesNo("Add user friendly description for monitored parameter (y/n)? ")) {
        std::string parameter;
        std::string object;
        // Both parts are needed. If either is skipped, the alarm is kept without a description.
        if (screen.checked("Custom name for the monitored parameter (i.e. Port State, Clock Class): ", anything,
                           parameter) &&
            screen.checked("API path within monitored object as object description (i.e. /address): ", anything,
                           object))
            alarm["description"] = {{"parameter", parameter}, {"object", object}};
    }
    return true;
}

// Clears the section around each alarm, because Screen::yesNo and the alarm questions add their
// lines to it.
void askAlarms(Screen& screen, json& alarms)
{
    bool add = screen.yesNo("Set up custom alarms (i.e. Clock Class exceedance) (y/n)? ");
    screen.clear();
    while (add) {
        if (json alarm; askAlarm(screen, alarm))
            alarms.push_back(std::move(alarm));
        screen.clear();
        add = screen.yesNo("Add another custom alarm (y/n)? ");
        screen.clear();
    }
}

// One custom port-state mapping; false when it was skipped.
bool askMapping(Screen& screen, json& mapping)
{
    std::string value;
    std::string display;
    // The value is stored as typed, whereas the default mappings use the spelling from
    // portStateName. The dump in the second question puts the state in quotes.
    if (!screen.checked("PTP port state to be mapped (i.e. Pre-Master/Master/Passive/Uncalibrated/Slave): ",
                        isPortStateName, value) ||
        !screen.checked("State to be displayed instead of " + json(value).dump() + ": ", anything, display))
        return false;
    mapping = {{"value", value}, {"display", display}};
    return true;
}

} // namespace

// Stores a "statistics" object in either case; without statistics sources nothing is asked and the
// object stays empty.
void askStatistics(Screen& screen, json& document)
{
    json statistics = json::object();
    if (screen.statisticsSources) {
        Screen::printLines({"PTP Quorvane will collect statistics on the offset and path delay of some",
                            "or all of the PTPv2 instances via Management Messages, CTO or Echoline Monitor.",
                            "How many statistics entries do you want to keep in RAM per instance?", ""},
                           screen.section);
        Screen::print("Input (5 - 15000, leave empty for default [300]): ");
        // This read runs outside orSkip and counts directly into section, so the question has no
        // skip step; empty input stands for 300.
        statistics["maxEntries"] = readInt(screen.section, 5, 15000, 300, false);
        screen.clear();
        Screen::printLines({"Do you want to set up thresholds for collected statistics metrics?",
                            "Alarms will be generated whenever one of these thresholds is exceeded.", ""},
                           screen.section);
        bool add = screen.yesNo("Input (y/n): ");
        screen.clear();
        json thresholds = json::array();
        // A threshold skipped halfway is not appended, but the user can still add another.
        while (add) {
            if (json threshold; askThreshold(screen, threshold))
                thresholds.push_back(std::move(threshold));
            add = screen.yesNo("Add another threshold (y/n)? ");
            screen.clear();
        }
        statistics["thresholds"] = std::move(thresholds);
        screen.clear();
    }
    document["statistics"] = std::move(statistics);
}

void askEvents(Screen& screen, json& document)
{
    json notifiers = json::array();
    bool add = screen.yesNo("Set up notifications via E-Mail (SMTP), SNMP or syslog (y/n)? ");
    screen.clear();
    while (add) {
        if (json notifier; askNotifier(screen, notifier))
            notifiers.push_back(std::move(notifier));
        add = screen.yesNo("Add another notification channel (y/n)? ");
        screen.clear();
    }
    json alarms = json::array();
    // Alarms are only offered once a notification channel exists. Otherwise the document gets an
    // empty alarms array, so both keys are present either way.
    if (!notifiers.empty())
        askAlarms(screen, alarms);
    document["event"] = {{"notifiers", std::move(notifiers)}, {"alarms", std::move(alarms)}};
}

void askTerminology(Screen& screen, json& document)
{
    Screen::print("Use default mappings for PTP port states?\n");
    for (const DefaultMapping& row : defaultStateMappings)
        Screen::print(std::string("\t") + portStateName(row.state) + " --> " + row.display + "\n");
    // One heading line plus three mapping rows, which Screen::print does not count itself.
    screen.section += 4;
    const bool useDefaults = screen.yesNo("Input (y/n): ");
    screen.clear();
    json states = json::array();
    if (useDefaults) {
        // Uses the same value and display keys as askMapping, so default and custom entries have
        // the same shape.
        for (const DefaultMapping& row : defaultStateMappings)
            states.push_back({{"value", portStateName(row.state)}, {"display", row.display}});
    } else {
        // Declining both the defaults and the custom mappings stores an empty states array.
        bool add = screen.yesNo("Set up custom mappings for PTP port states, instead (y/n)? ");
        screen.clear();
        while (add) {
            if (json mapping; askMapping(screen, mapping))
                states.push_back(std::move(mapping));
            screen.clear();
            add = screen.yesNo("Add another mapping (y/n)? ");
            screen.clear();
        }
    }
    document["terminology"] = {{"states", std::move(states)}};
}

} // namespace qv2::wizard
