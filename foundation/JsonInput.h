// JSON from outside the process (request bodies, configuration and store files, answers
// of switches): parsed with a bound on nesting, so that nothing recursive (copy,
// comparison, dump) ever runs on a document nested deeper than that.
#pragma once

#include <cstddef>
#include <string_view>

#include <nlohmann/json.hpp>

namespace qv2 {

// Deepest nesting of arrays and objects accepted; the deepest document we write ourselves
// (the store) stays far below it.
inline constexpr std::size_t maxJsonDepth = 64;

enum class JsonInput { ok, invalid, tooDeep };

// Parses text into out. The depth is checked while parsing, before any value deeper than
// maxDepth exists. On anything but ok, out is left discarded. Never throws (except
// std::bad_alloc, which the caller bounds by bounding the text). Any thread.
JsonInput parseJsonInput(std::string_view text, nlohmann::json& out, std::size_t maxDepth = maxJsonDepth);

// "nested too deeply" or "not valid JSON", for messages about files.
const char* jsonInputError(JsonInput result);

} // namespace qv2
