// What the wizard's sections share: the screen bookkeeping of one run (lines to erase),
// the ESC rule (skip the current part or ask again), and the prompt forms built on the
// terminal readers. Only the thread that runs the wizard uses it.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <string>

#include <nlohmann/json.hpp>

namespace qv2::wizard {

class Screen {
public:
    // Lines printed since the screen was last cleared.
    std::uint32_t section = 0;
    // Lines of the prompt being asked.
    std::uint32_t prompt = 0;
    // An interface sends management messages, measures capture time offsets or runs the
    // Echoline Monitor: the statistics section is worth asking.
    bool statisticsSources = false;

    // Erases every line since the last clearing.
    void clear();
    // Prints text as it is, flushed.
    static void print(const std::string& text);
    // Prints each line and a newline, adding their number to counter.
    static void printLines(std::initializer_list<const char*> lines, std::uint32_t& counter);

    // A yes/no question on the section counter; ESC means no.
    bool yesNo(const std::string& question);

    // The ESC rule around one prompt: ask prints its prompt and reads with the prompt
    // counter (which starts at 0). When the answer did not end with ESC its lines join the
    // section and the result is true. After ESC the user is asked whether to skip: yes
    // gives false, no erases the prompt and asks it again.
    bool orSkip(const std::function<void()>& ask);

    // Free text; required or not. False on a skip.
    bool text(const std::string& question, bool required, std::string& out, bool hidden = false);
    // A required text that accept must take; retry is printed before each new read.
    bool checked(const std::string& question, const std::function<bool(const std::string&)>& accept,
                 std::string& out, const char* retry = nullptr, bool hidden = false);
    // A text that may be left empty (out empty then); a non-empty one must pass accept.
    // After a refused answer the next read is required when requiredAfterRefusal is set.
    bool optional(const std::string& question, const std::function<bool(const std::string&)>& accept,
                  bool requiredAfterRefusal, std::string& out);
    // A number from min to max with a default (-1: required), escape allowed.
    bool number(const std::string& question, std::int32_t min, std::int32_t max, std::int32_t defaultValue,
                std::int32_t& out);
    // The encryption key of an aes-256 connection or client: typed (32 characters) or,
    // when left empty, generated and shown until Enter. False on a skip.
    bool encryptionKey(std::string& out);
};

// The whole text is a decimal number from 0 to 255.
bool isDomainNumber(const std::string& text, std::int32_t& value);
// The whole text is a MAC, IPv4 or IPv6 address.
bool isNodeAddress(const std::string& text);
// The whole text is an IPv4 or IPv6 address.
bool isIpAddress(const std::string& text);
// The hardware time-stamp question is worth asking: libpcap offers the adapter's clock
// (time-stamp type 3 or 4) for an interface with this set of types.
bool offersAdapterTimestamps(std::uint32_t timestampTypes);
// The memory percentage read from the start of text (trailing characters ignored); false
// when no decimal number starts it or it lies outside 0.01..99.99.
bool readPercentage(const std::string& text, double& value);
// An alarm operand as typed: true/TRUE and false/FALSE become booleans, digits only a
// whole number, anything else stays text.
nlohmann::json alarmOperand(const std::string& text);

// The sections of a run, in the order runWizard calls them.
void askCaptureInterfaces(Screen& screen, nlohmann::json& interfaces);
void askRemoteConnections(Screen& screen, nlohmann::json& connections);
void askRemoteServer(Screen& screen, nlohmann::json& document);
// False when evaluation was switched off (the evaluating sections are then left out).
bool askEvaluation(Screen& screen, nlohmann::json& document);
void askInitDuration(Screen& screen, nlohmann::json& capture);
void askStatistics(Screen& screen, nlohmann::json& document);
void askEvents(Screen& screen, nlohmann::json& document);
void askTerminology(Screen& screen, nlohmann::json& document);
void askMemory(Screen& screen, nlohmann::json& document);
void askApiAndUsers(Screen& screen, nlohmann::json& document, const std::string& certPath,
                    const std::string& keyPath);
void askLogging(Screen& screen, nlohmann::json& document);

} // namespace qv2::wizard
