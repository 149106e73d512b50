/*
 * Puts the wizard's questions on the terminal and checks or converts what is typed. Two line
 * counters carry the screen state: prompt covers the question now open, and section collects the
 * lines that clear() later erases. Most questions run through orSkip, which repeats them after an
 * escape or reports that they were skipped. The free functions at the end judge or convert single
 * answers without touching the screen.
 */
#include "wizard/WizardPrompts.h"

#include <charconv>
#include <cstdio>

#include "core/ConfigVocabulary.h"
#include "foundation/Crypto.h"
#include "wizard/Terminal.h"

namespace qv2::wizard {

namespace {

constexpr std::uint32_t aesKeyLength = 32;

} // namespace

void Screen::clear()
{
    clearPromptLines(section);
}

void Screen::print(const std::string& text)
{
    std::fputs(text.c_str(), stdout);
    // Questions end without a newline, so a buffered stdout could hold them back while the program
    // already waits for input.
    std::fflush(stdout);
}

// Adds one line per string to the caller's counter, so a string must not contain a newline of its
// own. Screen::print counts nothing.
void Screen::printLines(std::initializer_list<const char*> lines, std::uint32_t& counter)
{
    for (const char* line : lines) {
        std::fputs(line, stdout);
        std::fputc('\n', stdout);
        ++counter;
    }
    std::fflush(stdout);
}

// Counts straight into section and bypasses orSkip, so there is no skip step here.
bool Screen::yesNo(const std::string& question)
{
    print(question);
    return readYesNo(section);
}

// Returns true once ask finishes without an escape, and only then moves its lines into section.
// After an escape the user chooses between skipping, which returns false, and a fresh run, so ask
// must be repeatable.
bool Screen::orSkip(const std::function<void()>& ask)
{
    for (;;) {
        prompt = 0;
        ask();
        if (!escaped()) {
            section += prompt;
            prompt = 0;
            return true;
        }
        // The question erases the prompt lines either way.
        if (askSkipSection(prompt))
            return false;
    }
}

bool Screen::text(const std::string& question, bool required, std::string& out, bool hidden)
{
    return orSkip([&] {
        print(question);
        out = readInput(prompt, required, true, hidden);
    });
}

// out is overwritten by each read, including one that ends in a skip, so callers should use it
// only after a true result.
bool Screen::checked(const std::string& question, const std::function<bool(const std::string&)>& accept,
                     std::string& out, const char* retry, bool hidden)
{
    return orSkip([&] {
        print(question);
        out = readInput(prompt, true, true, hidden);
        // Without a terminal every read is empty at once: take it rather than spin.
        while (!escaped() && terminalInitialised() && !accept(out)) {
            if (retry)
                print(retry);
            else
                printInvalidInput();
            out = readInput(prompt, true, true, hidden);
        }
    });
}

// Empty input is taken without calling accept. After a refused answer, requiredAfterRefusal
// decides whether the next read demands input.
bool Screen::optional(const std::string& question, const std::function<bool(const std::string&)>& accept,
                      bool requiredAfterRefusal, std::string& out)
{
    return orSkip([&] {
        print(question);
        out = readInput(prompt, false, true);
        while (!escaped() && terminalInitialised() && !out.empty() && !accept(out)) {
            printInvalidInput();
            out = readInput(prompt, requiredAfterRefusal, true);
        }
    });
}

bool Screen::number(const std::string& question, std::int32_t min, std::int32_t max, std::int32_t defaultValue,
                    std::int32_t& out)
{
    return orSkip([&] {
        print(question);
        out = readInt(prompt, min, max, defaultValue, true);
    });
}

bool Screen::encryptionKey(std::string& out)
{
    const std::string length = std::to_string(aesKeyLength);
    const bool kept = orSkip([&] {
        print("Encryption key (" + length + " characters, leave empty for automatic generation): ");
        out = readInput(prompt, false, true);
        // size() counts bytes, so a character outside ASCII counts as more than one towards the
        // 32.
        while (!escaped() && terminalInitialised() && !out.empty() && out.size() != aesKeyLength) {
            print("Invalid input, key must have exactly " + length + " characters, try again: ");
            out = readInput(prompt, false, true);
        }
    });
    // A skip returns false and a typed key returns true; only an empty answer goes on to generate
    // one.
    if (!kept || !out.empty())
        return kept;
    randomString(out, aesKeyLength);
    print("Generated key: " + out);
    // Shown until the user has noted it; whatever is typed here is not an answer.
    readLine();
    ++section;
    return true;
}

// Accepts 0 to 255, with leading zeros allowed: "007" gives 7. Checking after each digit keeps the
// sum from overflowing, as "256" fails at its third digit. On refusal value may hold a partial
// result, such as 12 for "12a".
bool isDomainNumber(const std::string& text, std::int32_t& value)
{
    if (text.empty() || text.size() > 16)
        return false;
    value = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return false;
        value = value * 10 + (c - '0');
        if (value > 255)
            return false;
    }
    return true;
}

bool isNodeAddress(const std::string& text)
{
    return isValidAddress(text);
}

bool isIpAddress(const std::string& text)
{
    AddressRecord record;
    return parseIPv4Address(text, record) || parseIPv6Address(text, record);
}

bool offersAdapterTimestamps(std::uint32_t timestampTypes)
{
    // Each timestamp type owns the bit at its number, so the two masks are 8 and 16 and either one
    // is enough.
    constexpr std::uint32_t adapter = 1u << 3;          // PCAP_TSTAMP_ADAPTER
    constexpr std::uint32_t adapterUnsynced = 1u << 4;  // PCAP_TSTAMP_ADAPTER_UNSYNCED
    return (timestampTypes & (adapter | adapterUnsynced)) != 0;
}

bool readPercentage(const std::string& text, double& value)
{
    // Decimal only: "0x10" reads as 0, not as sixteen.
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value,
                                              std::chars_format::general);
    // Only a missing number is refused here; trailing text is ignored, so "12.5%" gives 12.5.
    if (error != std::errc() || end == text.data())
        return false;
    return value >= 0.01 && value <= 99.99;  // NaN fails both
}

// Only the two listed spellings become booleans, so "True" stays text. Digits alone become an
// integer, "007" giving 7, while "-5" and "1.5" stay text because of the extra character.
nlohmann::json alarmOperand(const std::string& text)
{
    if (text == "true" || text == "TRUE")
        return true;
    if (text == "false" || text == "FALSE")
        return false;
    if (!text.empty() && text.find_first_not_of("0123456789") == std::string::npos) {
        std::int64_t number = 0;
        const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
        // Too long for 64 bits: kept as typed rather than cut.
        if (error == std::errc() && end == text.data() + text.size())
            return number;
    }
    return text;
}

} // namespace qv2::wizard
