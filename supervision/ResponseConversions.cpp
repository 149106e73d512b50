// Appliance texts turned into IEEE 1588 values: clock accuracy codes and log intervals.
#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>

#include "supervision/JsonRead.h"
#include "supervision/SupervisionResponse.h"

namespace qv2::supervision {

namespace {

// One row per clockAccuracy code: the YANG token with the position of its substring test,
// the KORVEX text and the veloBrix text. Empty texts never match.
struct AccuracyWords {
    std::uint8_t code;
    const char* yang;
    // Counts from 1 without gaps or repeats. The search in clockAccuracyFromYang stops at the
    // number of rows, so a larger value would never be tested.
    int yangOrder;
    // Compared as a whole, like symbol, so the order of the rows does not matter for either.
    const char* lessThan;
    const char* symbol;
};

// A new row needs the next free yangOrder. If its token contains an existing one, it must take the
// earlier place and the later rows move down.
constexpr AccuracyWords accuracyWords[] = {
    {23, "1-ps", 17, "less-than-1ps", "< 1 ps"},
    {24, "2-5-ps", 18, "less-than-2.5ps", "< 2.5 ps"},
    {25, "10-ps", 19, "less-than-10ps", "< 10 ps"},
    {26, "25-ps", 20, "less-than-25ps", "< 25 ps"},
    {27, "100-ps", 21, "less-than-100ps", "< 100 ps"},
    {28, "250-ps", 22, "less-than-250ps", "< 250 ps"},
    {29, "1-ns", 23, "less-than-1ns", "< 1 ns"},
    {30, "2-5-ns", 24, "less-than-2.5ns", "< 2.5 ns"},
    {31, "10-ns", 3, "less-than-10ns", "< 10 ns"},
    {32, "25-ns", 2, "less-than-25ns", "< 25 ns"},
    {33, "100-ns", 1, "less-than-100ns", "< 100 ns"},
    {34, "250-ns", 4, "less-than-250ns", "< 250 ns"},
    {35, "1-us", 5, "less-than-1us", "< 1 us"},
    {36, "2-5-us", 6, "less-than-2.5us", "< 2.5 us"},
    {37, "10-us", 7, "less-than-10us", "< 10 us"},
    {38, "25-us", 8, "less-than-25us", "< 25 us"},
    {39, "100-us", 9, "less-than-100us", "< 100 us"},
    {40, "250-us", 10, "less-than-250us", "< 250 us"},
    {41, "1-ms", 11, "less-than-1ms", "< 1 ms"},
    {42, "2-5-ms", 12, "less-than-2.5ms", "< 2.5 ms"},
    {43, "10-ms", 13, "less-than-10ms", "< 10 ms"},
    {44, "25-ms", 14, "less-than-25ms", "< 25 ms"},
    {45, "100-ms", 15, "less-than-100ms", "< 100 ms"},
    {46, "250-ms", 16, "less-than-250ms", "< 250 ms"},
    {47, "1-s", 25, "less-than-1s", "< 1s"},
    {48, "10-s", 27, "less-than-10s", "< 10s"},
    {49, "greater-than-10-s", 26, "", "more than 10 s"},
};

constexpr std::uint8_t unknownAccuracy = 253;

} // namespace

// Runs through the table once per order number, so the row order has no influence.
// "greater-than-10-s" meets its own token at 26 and gives 49; were "10-s" at 27 tested first, the
// result would be 48.
std::uint8_t clockAccuracyFromYang(std::string_view text)
{
    // Tokens lie inside one another ("10-s" in "greater-than-10-s"): test in the given order.
    for (int order = 1; order <= static_cast<int>(std::size(accuracyWords)); ++order)
        for (const AccuracyWords& row : accuracyWords)
            if (row.yangOrder == order && text.find(row.yang) != std::string_view::npos)
                return row.code;
    return unknownAccuracy;
}

std::uint8_t clockAccuracyFromLessThan(std::string_view text)
{
    // The row for code 49 has an empty text here. Without the test for it, an empty input would
    // compare equal and come back as 49.
    for (const AccuracyWords& row : accuracyWords)
        if (*row.lessThan && text == row.lessThan)
            return row.code;
    return unknownAccuracy;
}

std::uint8_t clockAccuracyFromSymbol(std::string_view text)
{
    // No row has an empty symbol, so no such test is needed. Blanks count: "< 1 ms" is written
    // with one before the unit, "< 1s" without.
    for (const AccuracyWords& row : accuracyWords)
        if (text == row.symbol)
            return row.code;
    return unknownAccuracy;
}

std::int8_t logIntervalFromRate(std::string_view text)
{
    constexpr std::int8_t none = -8;
    const std::size_t slash = text.find('/');
    // A slash at the very end leaves no denominator to read.
    if (slash == std::string_view::npos || slash + 1 == text.size())
        return none;
    // strtod needs a terminated string, which a string_view does not promise, hence the copies. It
    // stops at the first character that is not part of the number, so "1/2 s" reads as 1 and 2,
    // and it yields 0 where no number starts.
    const std::string numerator(text.substr(0, slash));
    const std::string denominator(text.substr(slash + 1));
    const double a = std::strtod(numerator.c_str(), nullptr);
    const double b = std::strtod(denominator.c_str(), nullptr);
    // Also catches a denominator without digits, which strtod reads as 0.
    if (b == 0)
        return none;
    // The test below is written as a negated "greater than" so that NaN, for which every
    // comparison is false, is turned away too.
    const double quotient = a / b;
    // No logarithm for 0, a negative or an infinite rate: no interval either.
    if (!(quotient > 0) || !std::isfinite(quotient))
        return none;
    // Dividing by the natural logarithm of 2 gives log2, and the cast drops the fraction: "1/2"
    // gives -1, "1/3" gives -1.58 and so -1 as well, "3/1" gives 1.
    return static_cast<std::int8_t>(static_cast<std::int64_t>(std::log(quotient) / 0.6931471805599453));
}

TimeInterval scaleNanoseconds(std::int64_t nanoseconds)
{
    // 1000 ns becomes 65536000. The limits are divided instead of multiplying first, because a
    // signed product that overflows is undefined. The largest input still multiplied is
    // 140737488355327; the smallest, -140737488355328, lands exactly on the lower limit.
    constexpr std::int64_t scale = 65536;
    constexpr std::int64_t largest = std::numeric_limits<std::int64_t>::max();
    constexpr std::int64_t smallest = std::numeric_limits<std::int64_t>::min();
    if (nanoseconds > largest / scale)
        return largest;
    if (nanoseconds < smallest / scale)
        return smallest;
    return nanoseconds * scale;
}

bool readScaledNanoseconds(const nlohmann::json& object, std::string_view key, TimeInterval& out)
{
    const nlohmann::json* member = findMember(object, key);
    if (!member || !member->is_number_integer())
        return false;
    // is_number_integer() holds for unsigned numbers too, so they are split off here. Read as
    // signed, a value above the signed range would turn negative; clamped first, it saturates in
    // scaleNanoseconds.
    if (member->is_number_unsigned()) {
        const std::uint64_t value = member->get<std::uint64_t>();
        const auto largest = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
        out = scaleNanoseconds(value > largest ? std::numeric_limits<std::int64_t>::max()
                                               : static_cast<std::int64_t>(value));
    } else {
        out = scaleNanoseconds(member->get<std::int64_t>());
    }
    return true;
}

TimeInterval scaledNanosecondsFromText(const std::string& text)
{
    // strtoll saturates at the limits on overflow; 0 when there is no number.
    return scaleNanoseconds(std::strtoll(text.c_str(), nullptr, 10));
}

} // namespace qv2::supervision
