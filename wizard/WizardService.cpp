// The service's own sections in the wizard: memory, the REST API and web interface, the
// user accounts, and logging.
#include <filesystem>
#include <string>
#include <sys/stat.h>

#include "foundation/Crypto.h"
#include "wizard/Terminal.h"
#include "wizard/WizardPrompts.h"

namespace qv2::wizard {

namespace {

using nlohmann::json;

constexpr double defaultPercentage = 10;

bool isRegularFile(const std::string& path)
{
    struct stat status {};
    return stat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode);
}

bool isDirectory(const std::string& path)
{
    struct stat status {};
    return stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

bool isLogSeverity(const std::string& text)
{
    return logLevelFromName(text) != 0;
}

bool anyName(const std::string&)
{
    return true;
}

// The stored form of a password as the accounts check it: the client's Base64 SHA-256
// of the password, hashed again with a fresh salt. False when a digest or the salt
// could not be made.
bool hashPassword(const std::string& password, json& user)
{
    std::string hash = password;
    std::string salt;
    if (!hashSha256(hash, true, "") || randomString(salt, 32).empty() || !hashSha256(hash, true, salt))
        return false;
    user["password"] = hash;
    user["salt"] = salt;
    return true;
}

// The service may run from another directory (a process supervisor's), so a path is stored
// as the absolute form of what was typed, resolved against the wizard's working directory.
std::string absolutePath(const std::string& path)
{
    std::error_code error;
    const std::filesystem::path absolute = std::filesystem::absolute(path, error);
    return error ? path : absolute.lexically_normal().string();
}

// An HTTPS certificate or key: the path given on the command line, else asked.
bool askPemFile(Screen& screen, const std::string& given, const char* question, std::string& out)
{
    if (!given.empty()) {
        out = absolutePath(given);
        return true;
    }
    if (!screen.checked(question, isRegularFile, out, "File does not exist or is not a regular file, try again: "))
        return false;
    out = absolutePath(out);
    return true;
}

json askHttps(Screen& screen, const std::string& certPath, const std::string& keyPath)
{
    const bool enabled = screen.yesNo("Enable REST API and web interface via HTTPS (y/n)? ");
    screen.clear();
    if (!enabled)
        return {{"enabled", false}};
    std::int32_t port = 0;
    std::string cert;
    std::string key;
    // Port 0 would listen on a port nobody knows: the range starts at 1.
    const bool kept =
        screen.number("Port to be used for HTTPS (1 - 65535, leave empty for default [443]): ", 1, 65535, 443, port) &&
        askPemFile(screen, certPath, "Path to SSL certificate file (PEM): ", cert) &&
        askPemFile(screen, keyPath, "Path to SSL private key file (PEM): ", key);
    screen.clear();
    if (!kept)
        return {{"enabled", false}};
    return {{"enabled", true}, {"port", port}, {"cert", cert}, {"key", key}};
}

json askHttp(Screen& screen)
{
    const bool enabled = screen.yesNo("Enable REST API and web interface via HTTP (y/n)? ");
    screen.clear();
    if (!enabled)
        return {{"enabled", false}};
    std::int32_t port = 0;
    const bool kept =
        screen.number("Port to be used for HTTP (1 - 65535, leave empty for default [80]): ", 1, 65535, 80, port);
    screen.clear();
    if (!kept)
        return {{"enabled", false}};
    return {{"enabled", true}, {"port", port}};
}

json askFileServer(Screen& screen)
{
    json fileServer = {{"enabled", screen.yesNo("Enable file server for capture and image file uploads (y/n)? ")}};
    if (fileServer["enabled"].get<bool>()) {
        std::string directory;
        if (screen.checked("Directory path to store files to: ", isDirectory, directory,
                           "Path does not point to an existing directory, try again: "))
            fileServer["directory"] = absolutePath(directory);
        else
            fileServer = {{"enabled", false}};
    }
    screen.clear();
    return fileServer;
}

// One account; false when it was skipped.
bool askUser(Screen& screen, json& user)
{
    std::string username;
    std::string password;
    bool writeAccess = false;
    if (!screen.checked("Username: ", anyName, username) ||
        // Not shown as typed: a configuration is often typed with someone watching.
        !screen.checked("Password: ", anyName, password, nullptr, true) ||
        !screen.orSkip([&] {
            Screen::print("Write access (y/n): ");
            writeAccess = readYesNo(screen.prompt);
        }))
        return false;
    user = {{"username", username}, {"writeAccess", writeAccess}};
    return hashPassword(password, user);
}

void askUsers(Screen& screen, json& users)
{
    bool add = screen.yesNo("Set up user account(s) for web UI and REST API (y/n)? ");
    screen.clear();
    while (add) {
        if (json user; askUser(screen, user))
            users.push_back(std::move(user));
        screen.clear();
        add = screen.yesNo("Add another user (y/n)? ");
        screen.clear();
    }
    if (!users.empty())
        return;
    Screen::print("No user(s) configured, falling back to defaults (username \"quorvane\", password \"vemp\")\n");
    Screen::print("Press ENTER to continue...\n");
    readLine();
    screen.section += 3;
    screen.clear();
}

// One logging target: its switch, then its severity (and the file name of the file
// target); {"enabled": false} when declined or skipped.
json askLogTarget(Screen& screen, const char* question, const char* severityQuestion, bool named)
{
    if (!screen.yesNo(question)) {
        screen.clear();
        return {{"enabled", false}};
    }
    std::string severity;
    std::string filename;
    const bool kept = screen.checked(severityQuestion, isLogSeverity, severity) &&
                      (!named || screen.checked("Filename (including full path) for log file: ", anyName, filename));
    screen.clear();
    if (!kept)
        return {{"enabled", false}};
    json target = {{"enabled", true}, {"severity", severity}};
    if (named)
        target["filename"] = filename;
    return target;
}

} // namespace

void askMemory(Screen& screen, json& document)
{
    Screen::print("Maximum percentaged memory usage (0.01 - 99.99, leave empty for default [10]): ");
    double percentage = defaultPercentage;
    for (;;) {
        const std::string text = readInput(screen.section, false, false);
        // Without a terminal the default, not 0: the service refuses a ceiling of 0.
        if (!terminalInitialised() || text.empty()) {
            percentage = defaultPercentage;
            break;
        }
        if (readPercentage(text, percentage))
            break;
        printInvalidInput();
    }
    const std::int32_t chunk = [&] {
        Screen::print("Chunk allocation size in MB (1 - 16, leave empty for default [16]): ");
        return readInt(screen.section, 1, 16, 16, false);
    }();
    screen.clear();
    document["memory"] = {{"percentage", percentage}, {"chunkSize", std::uint64_t(chunk) * 1048576u}};
}

void askApiAndUsers(Screen& screen, json& document, const std::string& certPath, const std::string& keyPath)
{
    json api = json::object();
    api["https"] = askHttps(screen, certPath, keyPath);
    api["http"] = askHttp(screen);
    json users = json::array();
    if (api["https"]["enabled"].get<bool>() || api["http"]["enabled"].get<bool>()) {
        api["fileServer"] = askFileServer(screen);
        askUsers(screen, users);
    } else {
        api["fileServer"] = {{"enabled", false}};
    }
    document["api"] = std::move(api);
    if (users.empty()) {
        json user = {{"username", "quorvane"}, {"writeAccess", true}};
        if (hashPassword("vemp", user))
            users.push_back(std::move(user));
    }
    document["users"] = std::move(users);
}

void askLogging(Screen& screen, json& document)
{
    const bool enabled = screen.yesNo("Set up logging (y/n)? ");
    screen.clear();
    json logging = json::object();
    if (!enabled) {
        for (const char* target : {"file", "standardStreams", "syslog"})
            logging[target] = {{"enabled", false}};
    } else {
        logging["standardStreams"] =
            askLogTarget(screen, "Log to standard streams (stdout/stderr) (y/n)? ",
                         "Log severity for standard streams (error/warning/info/debug/trace): ", false);
        logging["file"] = askLogTarget(screen, "Log to file (y/n)? ",
                                       "Log severity for log file (error/warning/info/debug/trace): ", true);
        logging["syslog"] = askLogTarget(screen, "Log to local syslog (y/n)? ",
                                         "Log severity for syslog (error/warning/info/debug/trace): ", false);
    }
    document["logging"] = std::move(logging);
}

} // namespace qv2::wizard
