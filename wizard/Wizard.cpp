// The wizard's frame: greeting, order of the sections, the temporary service object that
// lists the network interfaces, and the remote-capture sections.
// Uses of the service: its construction, setConfig and an apply on this thread (which
// scans the interfaces), and its destruction.
#include "wizard/Wizard.h"

#include <cstdio>
#include <memory>

#include "core/ConfigVocabulary.h"
#include "core/Quorvane.h"
#include "wizard/Terminal.h"
#include "wizard/WizardPrompts.h"

namespace qv2::wizard {

namespace {

using nlohmann::json;

// Gives encryptionFromName the one-string shape that Screen::checked takes as its test. The parsed
// value is dropped here, so callers convert the accepted text a second time.
bool isEncryptionName(const std::string& text)
{
    return encryptionFromName(text) != EncryptionType::invalid;
}

// One remote instance to receive from; false when it was skipped.
bool askConnection(Screen& screen, json& connection)
{
    std::string host;
    std::int32_t port = 0;
    std::string encType;
    // The chain stops at the first skipped prompt: later questions are not asked, and connection
    // is still untouched when false is returned.
    if (!screen.checked("IPv4/IPv6 address of remote quorvane-service instance: ", isIpAddress, host) ||
        // Port 0 would connect nowhere: the range starts at 1.
        !screen.number("TCP destination port of remote quorvane-service instance (1 - 65535): ", 1, 65535, -1,
                       port) ||
        !screen.checked("Encryption algorithm to be used for the remote service connection (none/aes-256): ",
                        isEncryptionName, encType))
        return false;
    connection = {{"host", host}, {"port", port}, {"encType", encType}};
    // encKey is written for aes-256 alone. A skip at the key returns false with connection partly
    // filled; askRemoteConnections then drops it.
    if (encryptionFromName(encType) == EncryptionType::aes256) {
        std::string key;
        if (!screen.encryptionKey(key))
            return false;
        connection["encKey"] = key;
    }
    std::string alias;
    std::int32_t segment = 0;
    // 65535 lies one above the range, so it cannot be typed and marks "none": an empty answer
    // writes no segmentID, while 0 is a real segment and is stored.
    if (!screen.text("Alias for remote quorvane-service instance (leave empty for none): ", false, alias) ||
        !screen.number("Segment ID for remote quorvane-service instance (0 - 65534, leave empty for none): ", 0,
                       65534, 65535, segment))
        return false;
    if (!alias.empty())
        connection["alias"] = alias;
    if (segment != 65535)
        connection["segmentID"] = segment;
    return true;
}

// One allowed client of this instance's remote-capture server; false when skipped.
bool askClient(Screen& screen, json& client)
{
    std::string address;
    std::string encType;
    if (!screen.checked("IPv4/IPv6 address of the allowed client: ", isIpAddress, address) ||
        !screen.checked("Encryption type to be used by the remote client (none/aes-256): ", isEncryptionName,
                        encType))
        return false;
    const std::int32_t type = encryptionFromName(encType);
    // The name is rebuilt from the parsed type, so the document gets the vocabulary's spelling
    // instead of the typed text.
    client = {{"address", address}, {"encType", encryptionName(type)}};
    if (type == EncryptionType::aes256) {
        std::string key;
        if (!screen.encryptionKey(key))
            return false;
        client["encKey"] = key;
    }
    return true;
}

} // namespace

void askRemoteConnections(Screen& screen, json& connections)
{
    bool add = screen.yesNo("Receive traffic from remote quorvane-service instance(s) (y/n)? ");
    screen.clear();
    while (add) {
        // Each round starts with a new json, so a skipped instance leaves nothing behind. A skip
        // does not end the loop: the next question still offers another one.
        if (json connection; askConnection(screen, connection)) {
            screen.clear();
            connections.push_back(std::move(connection));
        }
        add = screen.yesNo("Add another remote quorvane-service instance (y/n)? ");
        screen.clear();
    }
}

void askRemoteServer(Screen& screen, json& document)
{
    json remote = json::object();
    remote["enabled"] = screen.yesNo(
        "Allow remote quorvane-service instances to receive captured traffic from this quorvane-service (y/n)? ");
    screen.clear();
    if (remote["enabled"].get<bool>()) {
        std::int32_t port = 0;
        // A skipped port replaces the whole object, so the document never says enabled without a
        // port.
        if (screen.number("TCP source port for remote quorvane-service connections (1 - 65535): ", 1, 65535, -1, port))
            remote["port"] = port;
        else
            remote = {{"enabled", false}};
        screen.clear();
        Screen::printLines({"Set up allowed clients (i.e. remote quorvane-service instances), now (y/n)?",
                            "You will not be able to connect from a client, which has not been added to this list."},
                           screen.section);
        bool add = screen.yesNo("Input: ");
        screen.clear();
        json clients = json::array();
        while (add) {
            if (json client; askClient(screen, client)) {
                screen.clear();
                clients.push_back(std::move(client));
            }
            add = screen.yesNo("Add another client (y/n)? ");
            screen.clear();
        }
        remote["clients"] = std::move(clients);
    }
    document["remote"] = std::move(remote);
}

bool askEvaluation(Screen& screen, json& document)
{
    const json& remote = document["remote"];
    // remote must be an object by now, because value() throws on null. With the server off,
    // "evaluation" stays as runWizard made it, without an "enabled" key.
    if (!remote.value("enabled", false))
        return true;
    Screen::printLines({"Disable evaluation of incoming traffic (y/n)?",
                        "This option saves computing power on quorvane-service instances,",
                        "which shall be used for remote connections, only."},
                       screen.section);
    // The question asks for "off", so the flag is inverted: "y" stores enabled false and returns
    // false, and runWizard then leaves out the start delay, statistics, events and terminology.
    // readYesNo takes ESC as "no", which keeps evaluation on.
    const bool disabled = readYesNo(screen.section);
    document["evaluation"] = {{"enabled", !disabled}};
    screen.clear();
    return !disabled;
}

void askInitDuration(Screen& screen, json& capture)
{
    // The wizard writes its own default; the service's default is for files without the key.
    Screen::printLines({"Capture initialization phase duration (off = 0, 0 - 300, leave empty for default [30]):",
                        "No events and alarms will be triggered for x seconds after service start.",
                        "(A configuration without \"initDuration\" gets the service's default of 10 seconds.)"},
                       screen.section);
    // ESC does not skip here: with allowEscape false it counts as an empty answer, so both Enter
    // and ESC give 30. "0" is stored as 0, and "301" is asked again.
    capture["initDuration"] = readInt(screen.section, 0, 300, 30, false);
    screen.clear();
}

json runWizard(std::uint32_t linesAbove, const std::string& certPath, const std::string& keyPath)
{
    if (!terminalInitialised())
        std::fprintf(stderr, "Terminal needs to be initialized, first!\n");
    Screen::print("Please note: Any individual section of the configuration process can be skipped by pressing "
                  "ESC.\nPress ENTER to start...\n");
    readLine();
    // The 3 is the two greeting lines plus the line readLine ends, as it echoes a newline after
    // Enter and after a lone ESC alike. With linesAbove 2, five lines go. clearLines reads no
    // input, so escaped() below still speaks of that readLine.
    clearLines(static_cast<std::int32_t>(linesAbove + 3));
    if (escaped())
        return nullptr;

    json document = json::object();
    // Sections can index into their object without checking for it, and one whose questions are
    // never asked stays {}.
    for (const char* key : {"memory", "logging", "capture", "evaluation", "remote", "event", "api"})
        document[key] = json::object();

    // Only for the interface list: the apply on this thread scans the interfaces and
    // waits for that scan. Its document names no listener, capture or log target.
    auto service = std::make_unique<Quorvane>(0, 0);
    // The service is not handed to the sections: copyInterfaces fetches it through getInstance, so
    // this and the apply must come before askCaptureInterfaces.
    service->setConfig(document, "");
    service->applyConfigAsync(0);

    Screen screen;
    json capture = json::object();
    json interfaces = json::array();
    json connections = json::array();
    askCaptureInterfaces(screen, interfaces);
    askRemoteConnections(screen, connections);
    // Must be worked out before the two moves below: a moved-from json is null and counts as
    // empty, which would make sources false.
    const bool sources = !interfaces.empty() || !connections.empty();
    capture["interfaces"] = std::move(interfaces);
    capture["remoteConnections"] = std::move(connections);
    if (sources) {
        // Has to run before askEvaluation, which reads the "enabled" flag stored here.
        askRemoteServer(screen, document);
        if (askEvaluation(screen, document)) {
            askInitDuration(screen, capture);
            askStatistics(screen, document);
            askEvents(screen, document);
            askTerminology(screen, document);
        }
    }
    // Replaces the {} placeholder, so it waits until askInitDuration has added its key to the
    // local object.
    document["capture"] = std::move(capture);
    askMemory(screen, document);
    askApiAndUsers(screen, document, certPath, keyPath);
    askLogging(screen, document);
    service.reset();
    return document;
}

} // namespace qv2::wizard
