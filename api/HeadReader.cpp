#include "api/HeadReader.h"

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>

#include "api/ConnectionIo.h"
#include "api/HeaderText.h"
#include "api/Ranges.h"
#include "api/RequestLimits.h"

namespace qv2::api {

namespace {

// What the head reader learns from a whole header section.
struct Head {
    std::size_t length = 0;        // of the header section, its blank line included
    std::uint64_t bodyLength = 0;  // as declared; 0 without, or when no plain number
    bool expectsContinue = false;
};

// Reads the header section at the start of text, and takes out a Range the server does
// not honour and, when drop100 is set, "Expect: 100-continue". text shrinks accordingly.
Head readHead(std::string& text, std::size_t headLength, bool drop100)
{
    using namespace headerText;
    Head head;
    std::size_t line = text.find("\r\n") + 2;  // past the request line
    while (line + 2 <= headLength) {
        const std::size_t next = text.find("\r\n", line) + 2;
        const std::string_view header(text.data() + line, next - 2 - line);
        const auto colon = header.find(':');
        bool drop = false;
        if (colon != std::string_view::npos) {
            const std::string name = lowerCase(header.substr(0, colon));
            const std::string_view value = trimmed(header.substr(colon + 1));
            std::uint64_t length = 0;
            if (name == "content-length" && head.bodyLength == 0 && decimal(value, length))
                head.bodyLength = length;
            else if (name == "expect" && lowerCase(value) == "100-continue")
                head.expectsContinue = true, drop = drop100;
            else if (name == "range")
                drop = !honouredRange(value);
        }
        if (drop) {
            text.erase(line, next - line);
            headLength -= next - line;
        } else {
            line = next;
        }
    }
    head.length = headLength;
    return head;
}

// Whether the request at the start of c.input is in.
Arrival judge(Connection& c)
{
    if (c.begin > 0) {
        c.input.erase(0, c.begin);
        c.begin = 0;
        c.scanned = 0;
    }
    // Only what came since the last look is searched: a head trickled byte by byte costs
    // its length, not its square.
    const auto end = c.input.find("\r\n\r\n", c.scanned > 3 ? c.scanned - 3 : 0);
    if (end == std::string::npos) {
        c.scanned = c.input.size();
        return Arrival::waiting;
    }
    c.scanned = end;
    const std::size_t headLength = end + 4;
    std::string head = c.input.substr(0, headLength);
    const Head parsed = readHead(head, headLength, false);
    const bool gathered = parsed.bodyLength > 0 && parsed.bodyLength <= maxGatheredBody;
    if (gathered) {
        if (parsed.expectsContinue && !c.continueSent) {
            static constexpr std::string_view invitation = "HTTP/1.1 100 Continue\r\n\r\n";
            short want = 0;
            if (sendSome(c, invitation.data(), invitation.size(), want) != static_cast<ssize_t>(invitation.size()))
                return Arrival::failed;
            c.continueSent = true;
        }
        if (c.input.size() - headLength < parsed.bodyLength)
            return Arrival::waiting;
        head = c.input.substr(0, headLength);
        readHead(head, headLength, true);
    }
    c.input.replace(0, headLength, head);
    return Arrival::ready;
}

} // namespace

Arrival gatherRequest(Connection& c, short& want)
{
    constexpr std::size_t most = maxHeaderBytes + maxGatheredBody;
    for (;;) {
        if (const Arrival a = judge(c); a != Arrival::waiting)
            return a;
        const std::size_t held = c.input.size() - c.begin;
        if (held >= most)
            return Arrival::failed;  // a header section past its bound
        const ssize_t n = receive(c, std::min<std::size_t>(most - held, 16384), want);
        if (n == 0)
            return Arrival::failed;
        if (n < 0)
            return want == 0 ? Arrival::failed : Arrival::waiting;
    }
}

} // namespace qv2::api
