/*
 * Turns the arguments into ServiceOptions and reads the config and store files on the way, so a
 * successful parse hands over parsed documents and not just paths. Arguments are taken from left
 * to right, and the first faulty one ends the parse with a message. Both files go through readText
 * and parseText, but a failure weighs differently: an unusable config refuses the start, an
 * unusable store only costs the custom information.
 */
#include "core/ServiceCommandLine.h"

#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "core/ConfigFile.h"
#include "foundation/JsonInput.h"

namespace qv2 {

namespace {

enum class Option { config, store, fork, help, soloPort, soloPID, invalid };

struct OptionName {
    char shortName;
    const char* longName;
    Option option;
};

constexpr OptionName optionNames[] = {
    {'c', "config", Option::config},    {'s', "store", Option::store},
    {'f', "fork", Option::fork},        {'h', "help", Option::help},
    {'x', "soloPort", Option::soloPort}, {'y', "soloPID", Option::soloPID},
};

// After one dash only the next character counts, so "-c" and "-cx" both mean config. After two the
// name must match in full, so "--conf" and "--" are invalid, as is a lone "-".
Option optionOf(const char* arg)
{
    if (std::strlen(arg) < 2 || arg[0] != '-')
        return Option::invalid;
    for (const auto& name : optionNames) {
        if (arg[1] == '-' ? std::strcmp(arg + 2, name.longName) == 0 : arg[1] == name.shortName)
            return name.option;
    }
    return Option::invalid;
}

// A plain unsigned decimal number, the whole text; false on anything else or overflow.
bool parseUnsigned(const char* text, std::uint32_t& value)
{
    const char* end = text + std::strlen(text);
    // from_chars takes no sign, blank or prefix, so "+5" and " 5" fail at once, and 4294967296
    // fails as out of range. "12a" stops at the a with value already 12, which the ptr check
    // refuses; callers must ignore value after false.
    const auto [ptr, ec] = std::from_chars(text, end, value);
    return text != end && ec == std::errc() && ptr == end;
}

// Failing to open and failing to read are kept apart: a directory opens but cannot be read, and
// only a store that does not open is passed over silently.
enum class FileRead { unopened, unreadable, read };

// Plain reads: a stream reading a directory would throw from inside the JSON parser.
FileRead readText(const char* path, std::string& text)
{
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return FileRead::unopened;
    text.clear();
    char buffer[65536];
    ssize_t n;
    while ((n = ::read(fd, buffer, sizeof buffer)) != 0) {
        // A signal interrupted the read before any data came, which is no fault of the file: read
        // again.
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            ::close(fd);
            return FileRead::unreadable;
        }
        text.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return FileRead::read;
}

// Discarded when the file cannot be read, is no JSON or is nested too deeply (tooDeep
// then says so).
nlohmann::json parseText(FileRead result, const std::string& text, bool& tooDeep)
{
    // Starts as discarded, so a failed read skips the parser and looks to the callers like invalid
    // JSON.
    nlohmann::json document = nlohmann::json::value_t::discarded;
    tooDeep = result == FileRead::read && parseJsonInput(text, document) == JsonInput::tooDeep;
    return document;
}

// " (nested deeper than 64 levels)" after "is of invalid format" when that was the fault.
std::string depthNote(bool tooDeep)
{
    if (!tooDeep)
        return {};
    std::string note = " (nested deeper than ";
    note += std::to_string(maxJsonDepth);
    return note += " levels)";
}

bool readConfig(const char* path, ServiceOptions& options)
{
    removeStaleTemporaries(path);
    std::string text;
    const FileRead result = readText(path, text);
    if (result == FileRead::unopened) {
        std::printf("Config file '%s' could not be opened!\n", path);
        return false;
    }
    bool tooDeep = false;
    nlohmann::json document = parseText(result, text, tooDeep);
    // Anything but an object would be replaced by a document of defaults, file included.
    if (!document.is_object()) {
        std::printf("Config file '%s' is of invalid format%s!\n", path, depthNote(tooDeep).c_str());
        return false;
    }
    // Set only after the checks, so a refused file leaves the earlier options as they were.
    options.config = std::move(document);
    options.configPath = path;
    return true;
}

// A store that cannot be opened is fine: the first save creates it.
void readStore(const char* path, ServiceOptions& options)
{
    removeStaleTemporaries(path);
    // Path and document are reset together: with "-s a -s b" and no file b, storePath is b and
    // store is null, not the content of a.
    options.storePath = path;
    options.store = nullptr;
    std::string text;
    const FileRead result = readText(path, text);
    if (result == FileRead::unopened)
        return;
    bool tooDeep = false;
    nlohmann::json document = parseText(result, text, tooDeep);
    // Any valid JSON passes here, even a lone number; the config in contrast must be an object.
    if (document.is_discarded()) {
        std::printf("Store file '%s' is of invalid format%s!\n", path, depthNote(tooDeep).c_str());
        std::printf("Starting without custom information...\n");
        return;
    }
    options.store = std::move(document);
}

} // namespace

bool parseArguments(int argc, const char* const* argv, ServiceOptions& options)
{
    for (int i = 1; i < argc; ++i) {
        const char* arg = argv[i];
        const Option option = optionOf(arg);
        // Only a look ahead: options that take a value consume it with ++i, so after -f the next
        // argument is still read as an option.
        const char* value = i + 1 < argc ? argv[i + 1] : nullptr;
        switch (option) {
        case Option::invalid:
            std::printf("Argument '%s' is invalid!\n", arg);
            return false;
        case Option::help:
            return false;
        case Option::fork:
            options.fork = true;
            break;
        case Option::config:
        case Option::store:
            if (!value) {
                std::printf("No filename specified for argument '%s'!\n", arg);
                return false;
            }
            // The next argument is the value whatever it looks like: "-c -f" opens a file named -f
            // and does not set fork.
            ++i;
            if (option == Option::store)
                readStore(value, options);
            else if (!readConfig(value, options))
                return false;
            break;
        case Option::soloPort: {
            if (!value) {
                std::printf("No port specified for argument '%s'!\n", arg);
                return false;
            }
            ++i;
            std::uint32_t port = 0;
            // Both ends are allowed: 49152 and 65535 pass, 49151 and 65536 do not. The upper bound
            // is needed because parseUnsigned accepts numbers up to 4294967295.
            if (!parseUnsigned(value, port) || port < 49152 || port > 65535) {
                std::printf("Invalid port specified for argument '%s'!\n", arg);
                return false;
            }
            options.soloPort = port;
            break;
        }
        case Option::soloPID: {
            if (!value) {
                std::printf("No PID specified for argument '%s'!\n", arg);
                return false;
            }
            ++i;
            std::uint32_t pid = 0;
            // Above INT_MAX the number would reach kill() as a negative process group.
            if (!parseUnsigned(value, pid) || pid == 0 || pid > static_cast<std::uint32_t>(INT_MAX)) {
                std::printf("Invalid PID specified for argument '%s'!\n", arg);
                return false;
            }
            options.soloPID = pid;
            break;
        }
        }
    }
    return true;
}

void printUsage()
{
    std::printf("Usage: quorvane-service [-c <str>] [-s <str>] [-f] [-h]\n");
    // Lists four options, although optionOf also accepts -x and -y.
    static const char* const rows[][3] = {
        {"-c", "--config", "configuration file in JSON format"},
        {"-s", "--store", "store file with custom information in JSON format"},
        {"-f", "--fork", "fork service into background"},
        {"-h", "--help", "print this usage information"},
    };
    for (const auto& row : rows)
        std::printf("  %-6s%-20s%s\n", row[0], row[1], row[2]);
    std::printf("\n");
}

} // namespace qv2
