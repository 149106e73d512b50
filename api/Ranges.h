// Range requests: the one range a GET may carry (the pre-routing handler drops several),
// answered by us rather than by the library, which keeps the status 200 for a partial
// body and announces a range it did not clamp.
#pragma once

#include <cstddef>
#include <string_view>

#include "api/HttpLibrary.h"

namespace qv2::api {

// Whether a Range header's value names ranges the server honours, in a form the library
// parses: "bytes=" and first-last pairs, either side may be left out but not both, the
// first not past the last, every number within 63 bits; blanks only after a comma. Any
// other Range header is taken off the request before the library sees it, which would
// answer 416 for what it cannot parse: such a Range is ignored, and the whole reply goes out.
bool honouredRange(std::string_view value);

// The part of a reply of a given size that a request asks for.
struct Span {
    std::size_t offset = 0;
    std::size_t length = 0;
    bool partial = false;     // a range is honoured: 206
    bool satisfiable = true;  // false: 416
};

// The span of the request's range over size bytes (the whole without one), and the range
// taken off the request, so that the library never cuts the reply again. A range that
// starts past the end, or an empty suffix, is not satisfiable; one that ends before it
// starts is no range and is ignored.
Span takeRange(httplib::Request& request, std::size_t size);

// Sets what a span answers besides the content: 206 and Content-Range for a part; 416,
// "Content-Range: bytes */size" and the error reply when it is not satisfiable. Never
// touches the content for a 206.
void answerSpan(const httplib::Request& request, httplib::Response& response, const Span& span, std::size_t size);

// After a GET route: a whole reply (200) held in the body is cut to the request's range;
// any other reply goes out whole. Replies streamed by a provider took their range before.
void answerBodyRange(httplib::Request& request, httplib::Response& response);

} // namespace qv2::api
