/*
 * Runs the text through the JSON library's SAX parser with a handler that builds no document and
 * tracks only the nesting. A callback that returns false ends the parse, so the scan goes no
 * further than the first bracket beyond the limit.
 */
#include "api/JsonDepth.h"

#include <nlohmann/json.hpp>

namespace qv2::api {

namespace {

// Counts nesting only; the library's SAX parser keeps its own state without recursion.
struct DepthCounter : nlohmann::json_sax<nlohmann::json> {
    explicit DepthCounter(std::size_t limit) : limit(limit) {}
    bool open()
    {
        // With a limit of 32, the 32nd open bracket still passes; the 33rd sets tooDeep and stops
        // the parse.
        tooDeep = ++depth > limit;
        return !tooDeep;
    }
    bool null() override { return true; }
    bool boolean(bool) override { return true; }
    bool number_integer(number_integer_t) override { return true; }
    bool number_unsigned(number_unsigned_t) override { return true; }
    bool number_float(number_float_t, const string_t&) override { return true; }
    bool string(string_t&) override { return true; }
    bool binary(binary_t&) override { return true; }
    bool start_object(std::size_t) override { return open(); }
    bool key(string_t&) override { return true; }
    bool end_object() override { return --depth, true; }
    bool start_array(std::size_t) override { return open(); }
    bool end_array() override { return --depth, true; }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

    std::size_t limit;
    std::size_t depth = 0;
    bool tooDeep = false;
};

} // namespace

bool jsonTooDeep(std::string_view text, std::size_t limit)
{
    DepthCounter counter(limit);
    // The result is dropped because malformed text gives false too; only tooDeep tells excess
    // depth apart.
    nlohmann::json::sax_parse(text.begin(), text.end(), &counter);
    return counter.tooDeep;
}

} // namespace qv2::api
