// Raw terminal input for the configuration wizard and the save prompts of the programs:
// a small line editor (printable characters echoed, DEL erases, a lone ESC cancels),
// bounded number prompts with defaults, erasing of finished prompt lines, and the answer
// parsers. Everything runs on the one thread that talks to the user; nothing locks or logs.
//
// Line counters: every prompt operation adds 1 to the caller's counter for each line read,
// retries included, so the caller can later erase exactly those lines with
// clearPromptLines.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace qv2::wizard {

// Switches standard input to non-canonical input without echo (VMIN 1, VTIME 0) after
// saving its settings. Until terminal_exit, SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGABRT,
// SIGSEGV, SIGBUS and SIGFPE put the saved settings back and then end the process with
// the same signal; a signal that was ignored at the call stays ignored. On failure prints
// "Error in terminal_init: <reason>" to standard error and the terminal stays
// uninitialised (every read then returns at once).
void terminal_init();
// Puts the saved settings back (ICANON and ECHO on again) and the signal dispositions
// of before terminal_init.
void terminal_exit();
// True between a successful terminal_init and terminal_exit.
bool terminalInitialised();
// True when the last readLine ended with a lone ESC.
bool escaped();

// One edited line, without its newline. Empty with escaped() set after a lone ESC; empty
// when the terminal is not initialised. Cursor keys and other escape sequences are dropped.
// With hidden set each typed character is shown as "*" (passwords). End of input or a
// read error puts the terminal back, says so on standard error and ends the process with
// status 1 at once: nothing is saved.
std::string readLine(bool hidden = false);
// readLine until the answer is acceptable: any answer when required is false; otherwise a
// non-empty one, or a lone ESC when allowEscape is set. Retries print the retry message.
std::string readInput(std::uint32_t& counter, bool required, bool allowEscape, bool hidden = false);
// "y"/"Y" true, "n"/"N" false; ESC (and no terminal) false; anything else is asked again.
bool readYesNo(std::uint32_t& counter);
// Asks "Discard current configuration subset and skip this option (y/n)? " and then
// erases the question and the given number of prompt lines above it. True means skip.
bool askSkipSection(std::uint32_t lines);
// A decimal number from min to max; an empty answer gives defaultValue, unless that is
// all ones, which makes an answer required. ESC with allowEscape set, and no terminal,
// give min. Text that is not all digits, or out of range, is asked again.
std::uint64_t readUnsigned(std::uint32_t& counter, std::uint64_t min, std::uint64_t max, std::uint64_t defaultValue,
                           bool allowEscape);
// The same for signed 32-bit numbers (non-negative bounds); a default of -1 makes an
// answer required. There is no sign: "-5" is asked again.
std::int32_t readInt(std::uint32_t& counter, std::int32_t min, std::int32_t max, std::int32_t defaultValue,
                     bool allowEscape);
// "Invalid input, try again: ", no newline.
void printInvalidInput();
// Erases the current line and the n lines above it; the cursor ends at the start of the
// topmost erased line.
void clearLines(std::int32_t n);
// clearLines(counter), then counter = 0.
void clearPromptLines(std::uint32_t& counter);

// Answer parsers.
// 1 "error" .. 6 "eleven", compared exactly; 0 for any other text.
int logLevelFromName(const std::string& text);
// 0 "smtp", 1 "snmp", 2 "syslog", ignoring case; -1 for any other text.
std::int32_t notifierTypeFromName(std::string_view text);
// 0 "SNMPv1", 1 "SNMPv2c", 3 "SNMPv3", ignoring case; 2 (no valid version) otherwise.
std::int32_t snmpVersionFromName(std::string_view text);
// 1 "noAuthNoPriv", 2 "authNoPriv", 3 "authPriv", ignoring case; 0 (none) otherwise.
std::int32_t snmpSecurityLevelFromName(std::string_view text);
// 2 "DES", 4 "AES128", 20 "AES192", 21 "AES256"; "invalid" for any other number.
const char* snmpPrivProtocolName(std::int32_t protocol);
// True when text is one of "DES", "AES128", "AES192", "AES256", ignoring case.
bool isSnmpPrivProtocol(std::string_view text);

} // namespace qv2::wizard
