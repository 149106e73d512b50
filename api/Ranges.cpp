/*
 * Judges Range header text before the library parses it, and turns parsed ranges into partial
 * replies. takeRange reduces the first range to an offset and a length and empties the request's
 * list, so that the library finds none left to apply. answerSpan then sets status and headers, and
 * answerBodyRange joins both steps and cuts the body.
 */
#include "api/Ranges.h"

#include <algorithm>
#include <cstdint>
#include <string>

#include "api/HeaderText.h"

namespace qv2::api {

bool honouredRange(std::string_view value)
{
    using headerText::decimal;
    constexpr std::string_view unit = "bytes=";
    if (value.substr(0, unit.size()) != unit)
        return false;
    value.remove_prefix(unit.size());
    for (;;) {
        const auto comma = value.find(',');
        const std::string_view spec = value.substr(0, comma);
        const auto dash = spec.find('-');
        if (dash == std::string_view::npos || spec.size() == 1)
            return false;
        // -1 marks a bound left out: "500-" gives {500, -1} and "-500" gives {-1, 500}. decimal
        // accepts no sign, so the text cannot produce -1 itself.
        std::int64_t bounds[2] = {-1, -1};
        const std::string_view parts[2] = {spec.substr(0, dash), spec.substr(dash + 1)};
        for (int i = 0; i < 2; ++i)
            if (!parts[i].empty() && !decimal(parts[i], bounds[i]))
                return false;
        if (bounds[0] >= 0 && bounds[1] >= 0 && bounds[1] < bounds[0])
            return false;
        if (comma == std::string_view::npos)
            return true;
        // After a trailing comma the next spec is empty, has no dash and makes the whole value
        // fail.
        value.remove_prefix(comma + 1);
        // The library skips blanks after a comma, and nowhere else.
        value.remove_prefix(std::min(value.find_first_not_of(" \t"), value.size()));
    }
}

Span takeRange(httplib::Request& request, std::size_t size)
{
    if (request.ranges.empty())
        return {0, size, false, true};
    const auto [first, last] = request.ranges.front();
    request.ranges.clear();
    if ((first < 0 && last < 0) || (first >= 0 && last >= 0 && last < first))
        return {0, size, false, true};
    if (first < 0) {
        // For 1000 bytes, a suffix of 300 gives offset 700; one of 5000 is cut to the whole. A
        // zero suffix or an empty body cannot be satisfied.
        const auto suffix = std::min(static_cast<std::size_t>(last), size);
        return {size - suffix, suffix, true, suffix > 0};
    }
    const auto start = static_cast<std::size_t>(first);
    if (start >= size)
        return {0, 0, true, false};
    // For 1000 bytes, 900-1999 ends at 999 and has length 100. start < size rules out size 0, so
    // size - 1 cannot wrap.
    const std::size_t end = last < 0 ? size - 1 : std::min(static_cast<std::size_t>(last), size - 1);
    return {start, end - start + 1, true, true};
}

void answerSpan(const httplib::Request& request, httplib::Response& response, const Span& span, std::size_t size)
{
    if (!span.satisfiable) {
        response.status = 416;
        // sendReply supplies its message only when the reply has no body of its own.
        response.body.clear();
        response.set_header("Content-Range", "bytes */" + std::to_string(size));
        sendReply(request, response, nullptr);
        return;
    }
    if (!span.partial)
        return;
    response.status = 206;
    response.set_header("Content-Range", "bytes " + std::to_string(span.offset) + "-"
                                             + std::to_string(span.offset + span.length - 1) + "/"
                                             + std::to_string(size));
}

void answerBodyRange(httplib::Request& request, httplib::Response& response)
{
    if (request.ranges.empty())
        return;
    if (response.status != 200) {
        // Otherwise the range would still be there to apply to an error's body.
        request.ranges.clear();
        return;
    }
    const std::size_t size = response.body.size();
    const Span span = takeRange(request, size);
    answerSpan(request, response, span, size);
    // After a 416 the body holds the error message, which must stay whole.
    if (span.partial && span.satisfiable) {
        // In place: a large list is not copied once more.
        response.body.resize(span.offset + span.length);
        // The tail is cut first, while offsets still count from the original start: offset 200,
        // length 100 resizes to 300, then drops 200.
        response.body.erase(0, span.offset);
    }
}

} // namespace qv2::api
