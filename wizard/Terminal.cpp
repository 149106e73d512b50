#include "wizard/Terminal.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include "event/Notifier.h"
#include "event/SNMP.h"
#include "foundation/Logger.h"

namespace qv2::wizard {

namespace {

constexpr std::size_t maxAnswerLength = 4096;  // a pasted page is cut, not stored whole

bool terminalReady = false;
bool lastLineEscaped = false;
termios savedTerminalSettings{};
bool terminalSettingsSaved = false;
int pendingInputByte = -1;  // a byte read while dropping an escape sequence that belongs to the text

// Signals that must not leave the terminal raw: each puts the saved settings back and ends
// the process as the signal would have.
struct TerminalTrap {
    int signal;
    struct sigaction previous;
    bool installed;
};
TerminalTrap terminalTraps[] = {
    {SIGINT, {}, false},  {SIGTERM, {}, false}, {SIGHUP, {}, false}, {SIGQUIT, {}, false},
    {SIGABRT, {}, false}, {SIGSEGV, {}, false}, {SIGBUS, {}, false}, {SIGFPE, {}, false},
};

void restoreAndReraise(int signal)
{
    // SA_RESETHAND already put the default action back; the raised signal stays pending
    // until this handler returns and then ends the process.
    const int saved = errno;
    ::tcsetattr(STDIN_FILENO, TCSANOW, &savedTerminalSettings);
    ::raise(signal);
    errno = saved;
}

void installTerminalTraps()
{
    struct sigaction action = {};
    action.sa_handler = restoreAndReraise;
    action.sa_flags = SA_RESETHAND | SA_RESTART;
    sigemptyset(&action.sa_mask);
    for (const TerminalTrap& trap : terminalTraps)
        sigaddset(&action.sa_mask, trap.signal);
    for (TerminalTrap& trap : terminalTraps) {
        trap.installed = false;
        if (::sigaction(trap.signal, nullptr, &trap.previous) != 0 || trap.previous.sa_handler == SIG_IGN)
            continue;  // ignored at start (nohup, a shell's background job): stays ignored
        trap.installed = ::sigaction(trap.signal, &action, nullptr) == 0;
    }
}

void removeTerminalTraps()
{
    for (TerminalTrap& trap : terminalTraps)
        if (trap.installed) {
            ::sigaction(trap.signal, &trap.previous, nullptr);
            trap.installed = false;
        }
}

void printTerminalError(const char* where)
{
    std::fprintf(stderr, "Error in %s: %s\n", where, std::strerror(errno));
}

// No answer can come any more: leave the terminal as it was and stop before anything is
// saved. The wizard's temporary service object is not torn down on purpose.
[[noreturn]] void leaveAtEndOfInput()
{
    if (terminalSettingsSaved)
        ::tcsetattr(STDIN_FILENO, TCSANOW, &savedTerminalSettings);
    removeTerminalTraps();
    std::fflush(stdout);
    std::fprintf(stderr, "\nInput ended, nothing has been saved.\n");
    std::fflush(stderr);
    std::_Exit(1);
}

unsigned char readInputByte()
{
    if (pendingInputByte >= 0) {
        const auto c = static_cast<unsigned char>(pendingInputByte);
        pendingInputByte = -1;
        return c;
    }
    for (;;) {
        unsigned char c = 0;
        const ssize_t n = ::read(STDIN_FILENO, &c, 1);
        if (n == 1)
            return c;
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            pollfd wait = {STDIN_FILENO, POLLIN, 0};
            if (::poll(&wait, 1, -1) >= 0 || errno == EINTR)
                continue;
        }
        leaveAtEndOfInput();
    }
}

bool inputByteWaiting()
{
    if (pendingInputByte >= 0)
        return true;
    pollfd probe = {STDIN_FILENO, POLLIN, 0};
    return ::poll(&probe, 1, 0) > 0 && (probe.revents & POLLIN);
}

// After an ESC: false when it stood alone, else drops the rest of the sequence by its
// shape (CSI: ESC [ parameters final byte 0x40-0x7E; SS3: ESC O and one byte; otherwise
// ESC and one byte), so typed-ahead text and Enter survive.
bool dropEscapeSequence()
{
    if (!inputByteWaiting())
        return false;
    const unsigned char first = readInputByte();
    if (first == '[') {
        for (;;) {
            const unsigned char c = readInputByte();
            if (c >= 0x40 && c <= 0x7e)
                return true;
            if (c < 0x20 || c > 0x3f) {
                pendingInputByte = c;  // not part of a sequence: the line gets it
                return true;
            }
        }
    }
    if (first == 'O')
        readInputByte();
    return true;
}

void echoText(const char* text)
{
    std::fputs(text, stdout);
    std::fflush(stdout);
}

// Digits only (the empty text included).
bool isDigitString(const std::string& text)
{
    for (char c : text)
        if (c < '0' || c > '9')
            return false;
    return true;
}

// Decimal value of a digit string; the largest value when it does not fit.
std::uint64_t digitStringValue(const std::string& text)
{
    std::uint64_t value = 0;
    for (char c : text) {
        const auto digit = static_cast<std::uint64_t>(c - '0');
        if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10)
            return std::numeric_limits<std::uint64_t>::max();
        value = value * 10 + digit;
    }
    return value;
}

// The bounded number prompt shared by readUnsigned and readInt; values above limit are
// out of range whatever max says.
std::uint64_t readBoundedNumber(std::uint32_t& counter, std::uint64_t min, std::uint64_t max, std::uint64_t defaultValue,
                          bool required, bool allowEscape, std::uint64_t limit)
{
    for (;;) {
        std::string text = readInput(counter, required, allowEscape);
        if (!terminalReady)
            return min;
        for (;;) {
            if (lastLineEscaped && allowEscape)
                return min;
            if (isDigitString(text))
                break;
            printInvalidInput();
            text = readInput(counter, required, allowEscape);
        }
        if (!required && text.empty())
            return defaultValue;
        const std::uint64_t value = digitStringValue(text);
        if (value <= limit && value >= min && value <= max)
            return value;
        printInvalidInput();
    }
}

} // namespace

void terminal_init()
{
    if (terminalReady)
        return;
    termios settings = {};
    if (::tcgetattr(STDIN_FILENO, &settings) != 0) {
        printTerminalError("terminal_init");
    } else {
        savedTerminalSettings = settings;
        terminalSettingsSaved = true;
        installTerminalTraps();
    }
    settings.c_lflag &= ~(ICANON | ECHO);
    settings.c_cc[VMIN] = 1;
    settings.c_cc[VTIME] = 0;
    if (::tcsetattr(STDIN_FILENO, TCSANOW, &settings) != 0) {
        printTerminalError("terminal_init");
        removeTerminalTraps();
        terminalSettingsSaved = false;
        return;
    }
    terminalReady = true;
}

void terminal_exit()
{
    if (!terminalReady && !terminalSettingsSaved) {
        removeTerminalTraps();
        return;  // never switched: nothing to put back
    }
    termios settings = savedTerminalSettings;
    if (!terminalSettingsSaved && ::tcgetattr(STDIN_FILENO, &settings) != 0)
        settings = {};
    settings.c_lflag |= ICANON | ECHO;
    settings.c_cc[VMIN] = 1;
    settings.c_cc[VTIME] = 0;
    if (::tcsetattr(STDIN_FILENO, TCSANOW, &settings) != 0)
        printTerminalError("terminal_exit");
    else
        terminalReady = false;
    removeTerminalTraps();
    terminalSettingsSaved = false;
    pendingInputByte = -1;
}

bool terminalInitialised()
{
    return terminalReady;
}

bool escaped()
{
    return lastLineEscaped;
}

std::string readLine(bool hidden)
{
    std::fflush(stdout);
    std::string text;
    lastLineEscaped = false;
    if (!terminalReady) {
        std::fprintf(stderr, "Terminal needs to be initialized, first!\n");
        return text;
    }
    for (;;) {
        const unsigned char c = readInputByte();
        if (c == '\n') {
            echoText("\n");
            return text;
        }
        if (c >= 32 && c <= 126) {
            if (text.size() >= maxAnswerLength)
                continue;
            const char shown[2] = {hidden ? '*' : static_cast<char>(c), '\0'};
            echoText(shown);
            text += static_cast<char>(c);
        } else if (c == 127) {
            if (!text.empty()) {
                echoText("\x1b[D \x1b[D");
                text.pop_back();
            }
        } else if (c == 27 && !dropEscapeSequence()) {
            lastLineEscaped = true;
            echoText("\n");
            text.clear();
            return text;
        }
        // Every other byte, Ctrl-D included, is ignored.
    }
}

void printInvalidInput()
{
    std::fflush(stdout);
    std::fputs("Invalid input, try again: ", stdout);
    std::fflush(stdout);
}

std::string readInput(std::uint32_t& counter, bool required, bool allowEscape, bool hidden)
{
    for (;;) {
        std::string text = readLine(hidden);
        ++counter;
        if (!required || !text.empty() || !terminalReady || (lastLineEscaped && allowEscape))
            return text;
        printInvalidInput();
    }
}

bool readYesNo(std::uint32_t& counter)
{
    for (;;) {
        const std::string text = readInput(counter, false, false);
        if (text == "y" || text == "Y")
            return true;
        if (text == "n" || text == "N")
            return false;
        if (!terminalReady || lastLineEscaped)
            return false;
        printInvalidInput();
    }
}

bool askSkipSection(std::uint32_t lines)
{
    std::fputs("Discard current configuration subset and skip this option (y/n)? ", stdout);
    std::uint32_t counter = lines;
    const bool skip = readYesNo(counter);
    clearPromptLines(counter);
    return skip;
}

std::uint64_t readUnsigned(std::uint32_t& counter, std::uint64_t min, std::uint64_t max, std::uint64_t defaultValue,
                           bool allowEscape)
{
    const bool required = defaultValue == std::numeric_limits<std::uint64_t>::max();
    return readBoundedNumber(counter, min, max, defaultValue, required, allowEscape,
                       std::numeric_limits<std::uint64_t>::max());
}

std::int32_t readInt(std::uint32_t& counter, std::int32_t min, std::int32_t max, std::int32_t defaultValue,
                     bool allowEscape)
{
    // Bounds compare as unsigned 32-bit numbers; every caller passes non-negative ones.
    const std::uint64_t value =
        readBoundedNumber(counter, static_cast<std::uint32_t>(min), static_cast<std::uint32_t>(max),
                    static_cast<std::uint32_t>(defaultValue), defaultValue == -1, allowEscape,
                    static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max()));
    return static_cast<std::int32_t>(value);
}

void clearLines(std::int32_t n)
{
    for (std::int32_t i = 0; i < n; ++i)
        std::fputs("\x1b[2K\r\x1b[A", stdout);
    std::fputs("\x1b[2K", stdout);
    std::fflush(stdout);
}

void clearPromptLines(std::uint32_t& counter)
{
    clearLines(static_cast<std::int32_t>(counter));
    counter = 0;
}

int logLevelFromName(const std::string& text)
{
    return qv2::logLevelFromName(text);
}

std::int32_t notifierTypeFromName(std::string_view text)
{
    return event::notifier::notifierTypeFromName(text);
}

std::int32_t snmpVersionFromName(std::string_view text)
{
    return event::notifier::snmpVersionFromName(text);
}

std::int32_t snmpSecurityLevelFromName(std::string_view text)
{
    return event::notifier::snmpSecurityLevelFromName(text);
}

const char* snmpPrivProtocolName(std::int32_t protocol)
{
    return event::notifier::snmpPrivProtocolName(protocol);
}

bool isSnmpPrivProtocol(std::string_view text)
{
    return event::notifier::snmpPrivProtocolFromName(text) != event::notifier::SNMP::privNone;
}

} // namespace qv2::wizard
