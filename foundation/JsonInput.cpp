/*
 * Parses JSON text into a document while limiting how deeply arrays and objects may nest.
 * parseJsonInput feeds parser events to DepthBoundBuilder, which forwards them to the library's
 * builder and stops the parse by returning false. Its two flags then tell excessive depth from bad
 * syntax, and jsonInputError turns the result into words.
 */
#include "foundation/JsonInput.h"

namespace qv2 {

namespace {

using json = nlohmann::json;
using DomBuilder = nlohmann::detail::json_sax_dom_parser<json>;

// The library's own document builder, with the depth counted on the way in: parsing
// stops at the first array or object that would lie too deep.
class DepthBoundBuilder : public nlohmann::json_sax<json> {
public:
    // The false turns off exceptions in the inner builder. It keeps a reference to out, which must
    // outlive this object.
    DepthBoundBuilder(json& out, std::size_t maxDepth) : builder(out, false), maxDepth(maxDepth) {}

    bool null() override { return builder.null(); }
    bool boolean(bool value) override { return builder.boolean(value); }
    bool number_integer(number_integer_t value) override { return builder.number_integer(value); }
    bool number_unsigned(number_unsigned_t value) override { return builder.number_unsigned(value); }
    bool number_float(number_float_t value, const string_t& text) override
    {
        return builder.number_float(value, text);
    }
    bool string(string_t& value) override { return builder.string(value); }
    bool binary(binary_t& value) override { return builder.binary(value); }
    // enter() runs first, so a container beyond the limit never reaches the builder.
    bool start_object(std::size_t elements) override { return enter() && builder.start_object(elements); }
    bool key(string_t& value) override { return builder.key(value); }
    bool end_object() override
    {
        --depth;
        return builder.end_object();
    }
    bool start_array(std::size_t elements) override { return enter() && builder.start_array(elements); }
    bool end_array() override
    {
        --depth;
        return builder.end_array();
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override
    {
        invalid = true;
        return false;
    }

    bool tooDeep = false;
    bool invalid = false;

private:
    bool enter()
    {
        // With maxDepth 2, "[[1]]" passes and "[[[" stops at the third bracket; with 0 only plain
        // values pass. Siblings don't add up, since each end event lowers depth again.
        if (++depth > maxDepth) {
            tooDeep = true;
            return false;
        }
        return true;
    }

    DomBuilder builder;
    std::size_t maxDepth;
    std::size_t depth = 0;
};

} // namespace

JsonInput parseJsonInput(std::string_view text, nlohmann::json& out, std::size_t maxDepth)
{
    json value;
    DepthBoundBuilder builder(value, maxDepth);
    bool ok = false;
    try {
        ok = json::sax_parse(text.begin(), text.end(), &builder);
    } catch (const json::exception&) {
        ok = false;
    }
    // A stopped parse leaves a partial value behind: its depth is bounded, so it is
    // dropped without any deep recursion.
    out = json(json::value_t::discarded);
    // Tested first because a depth stop also leaves ok false and would otherwise be reported as
    // invalid.
    if (builder.tooDeep)
        return JsonInput::tooDeep;
    if (!ok || builder.invalid)
        return JsonInput::invalid;
    // Reached only after a complete parse; on the other paths out stays a discarded value.
    out = std::move(value);
    return JsonInput::ok;
}

const char* jsonInputError(JsonInput result)
{
    switch (result) {
    case JsonInput::ok: return "";
    case JsonInput::tooDeep: return "nested too deeply";
    case JsonInput::invalid: break;
    }
    return "not valid JSON";
}

} // namespace qv2
