#include "api/HeadReader.h"

#include <array>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <utility>
#include <vector>

#include "api/ConnectionIo.h"
#include "api/HeaderText.h"
#include "api/Ranges.h"
#include "api/RequestBody.h"
#include "api/RequestLimits.h"

namespace qv2::api {

namespace {

// The characters of a token (a header name): letters, digits and !#$%&'*+-.^_`|~.
constexpr std::array<bool, 256> tokenCharacters = [] {
    std::array<bool, 256> table{};
    for (unsigned char ch = '0'; ch <= '9'; ++ch)
        table[ch] = true;
    for (unsigned char ch = 'a'; ch <= 'z'; ++ch)
        table[ch] = table[ch - 'a' + 'A'] = true;
    for (const unsigned char ch : std::string_view("!#$%&'*+-.^_`|~"))
        table[ch] = true;
    return table;
}();

bool headerLine(std::string_view line)
{
    const auto colon = line.find(':');
    if (colon == 0 || colon == std::string_view::npos)
        return false;
    for (const char ch : line.substr(0, colon))
        if (!tokenCharacters[static_cast<unsigned char>(ch)])
            return false;
    return true;
}

// Checks the lines that have come since the last look, as far as they go, and notes where
// the header section ends: 0 while it keeps the rules, else the status to refuse it with.
// Each byte is looked at once, however the head is trickled.
int scanLines(Connection& c)
{
    Connection::Request& r = c.request;
    while (r.headLength == 0) {
        const char* text = c.input.data();
        const std::size_t size = c.input.size();
        const auto* found = static_cast<const char*>(std::memchr(text + r.scanned, '\n', size - r.scanned));
        const bool requestLine = r.lineStart == 0;
        if (!found) {
            r.scanned = size;
            if (size - r.lineStart > maxHeaderLine)
                return requestLine ? 414 : 400;
            return size > maxHeaderBytes ? 400 : 0;
        }
        const std::size_t end = static_cast<std::size_t>(found - text) + 1;
        r.scanned = end;
        const std::size_t length = end - r.lineStart;
        if (length > maxHeaderLine)
            return requestLine ? 414 : 400;
        if (end > maxHeaderBytes || length < 2 || text[end - 2] != '\r')
            return 400;
        const std::string_view line(text + r.lineStart, length - 2);
        if (line.find('\r') != std::string_view::npos)
            return 400;
        // One empty line before a request line is ignored (a CR LF some clients send
        // after a body), so that the library never sees it.
        if (requestLine && line.empty() && !r.leadingLineSkipped) {
            c.input.consume(end);
            r.scanned = 0;
            r.leadingLineSkipped = true;
            continue;
        }
        if (requestLine ? line.empty() : !line.empty() && !headerLine(line))
            return 400;
        if (!requestLine && line.empty())
            r.headLength = end;
        r.lineStart = end;
    }
    return 0;
}

// Reads what the whole header section declares, once, and takes out a Range the server
// does not honour and "Expect: 100-continue" unless the library is to answer it: for a
// body gathered here, or one the library does not read, which is never invited. 0, or 400
// for a head without its one Host (RFC 9112, 3.2: none in HTTP/1.1, or several).
int readHead(Connection& c)
{
    using namespace headerText;
    Connection::Request& r = c.request;
    std::vector<std::pair<std::size_t, std::size_t>> dropped;  // lines, as offset and length
    std::size_t expectLine = 0;
    int hosts = 0;
    const char* text = c.input.data();
    std::size_t line = static_cast<std::size_t>(static_cast<const char*>(std::memchr(text, '\n', r.headLength)) - text) + 1;
    const std::string_view requestLine(text, line - 2);
    const std::string_view method = requestLine.substr(0, requestLine.find(' '));
    while (line + 2 < r.headLength) {
        const std::size_t next =
            static_cast<std::size_t>(static_cast<const char*>(std::memchr(text + line, '\n', r.headLength - line)) - text) + 1;
        const std::string_view header(text + line, next - 2 - line);
        const auto colon = header.find(':');
        const std::string name = lowerCase(header.substr(0, colon));
        const std::string_view value = trimmed(header.substr(colon + 1));
        std::uint64_t length = 0;
        if (name == "host") {
            ++hosts;
        } else if (name == "content-length" && r.bodyLength == 0 && decimal(value, length)) {
            r.bodyLength = length;
        } else if (name == "expect" && lowerCase(value) == "100-continue") {
            r.expectsContinue = true;
            expectLine = line;
            dropped.emplace_back(line, next - line);
        } else if (name == "range" && !honouredRange(value)) {
            dropped.emplace_back(line, next - line);
        }
        line = next;
    }
    if (hosts > 1 || (hosts == 0 && requestLine.ends_with(" HTTP/1.1")))
        return 400;
    const bool gathered = r.bodyLength > 0 && r.bodyLength <= maxGatheredBody;
    r.peeking = !gathered && r.bodyLength > 0 && bodyIsRead(method);
    const bool libraryAsks = r.expectsContinue && r.peeking;
    for (auto it = dropped.rbegin(); it != dropped.rend(); ++it) {
        if (it->first == expectLine && libraryAsks) {
            // The library asks whether to invite a longer body; the line goes once it has.
            r.expectLine = it->first;
            r.expectLength = it->second;
            continue;
        }
        c.input.erase(it->first, it->second);
        r.headLength -= it->second;
        if (it->first < r.expectLine)
            r.expectLine -= it->second;
    }
    return 0;
}

} // namespace

Arrival gatherRequest(Connection& c, short& want)
{
    Connection::Request& r = c.request;
    constexpr std::size_t most = maxHeaderBytes + maxGatheredBody;
    for (;;) {
        if (r.headLength == 0 && !c.input.empty()) {
            r.heard = true;
            int status = scanLines(c);
            if (status == 0 && r.headLength > 0)
                status = readHead(c);
            if (status) {
                r.refusal = status;
                return Arrival::refused;
            }
        }
        if (r.headLength > 0) {
            const bool bodyHere = r.bodyLength <= maxGatheredBody || r.bodyInRoom;
            if (!bodyHere || c.input.size() - r.headLength >= r.bodyLength)
                return Arrival::ready;
            if (r.expectsContinue && !r.continueSent) {
                static constexpr std::string_view invitation = "HTTP/1.1 100 Continue\r\n\r\n";
                short ignored = 0;
                if (sendSome(c, invitation.data(), invitation.size(), ignored) != static_cast<ssize_t>(invitation.size()))
                    return Arrival::failed;
                r.continueSent = true;
            }
        }
        const std::size_t held = c.input.size();
        const std::size_t wanted = r.headLength > 0 ? r.headLength + r.bodyLength - held : most - held;
        const ssize_t n = receive(c, wanted, want);
        if (n == 0)
            return c.input.outgrown() ? Arrival::outgrown : Arrival::failed;
        if (n < 0)
            return want == 0 ? Arrival::failed : Arrival::waiting;
    }
}

} // namespace qv2::api
