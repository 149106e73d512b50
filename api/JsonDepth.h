// A bound on the nesting of JSON from outside, checked before anything recursive (parse
// into a document, copy, dump, destruction) runs on it.
#pragma once

#include <cstddef>
#include <string_view>

namespace qv2::api {

// Deepest nesting of arrays and objects a request body may have.
inline constexpr std::size_t maxBodyDepth = 32;

// True when text, read as JSON, opens more than limit nested arrays or objects. The scan
// is iterative and stops at that point; text that is no JSON but stays within the limit
// gives false (the parse that follows reports it). Any thread; no lock.
bool jsonTooDeep(std::string_view text, std::size_t limit = maxBodyDepth);

} // namespace qv2::api
