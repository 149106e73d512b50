#include "api/HeadReader.h"

#include <algorithm>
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

// The words of a request line as the library reads them: split at blanks, each without the
// blanks and tabs around it, empty ones skipped. A request line has three.
struct RequestWords {
    std::string_view method;
    std::string_view version;
    int count = 0;
};

RequestWords requestWords(std::string_view line)
{
    RequestWords words;
    for (std::size_t at = 0; at <= line.size();) {
        const std::size_t end = std::min(line.find(' ', at), line.size());
        const std::string_view word = headerText::trimmed(line.substr(at, end - at));
        at = end + 1;
        if (word.empty())
            continue;
        if (++words.count == 1)
            words.method = word;
        else if (words.count == 3)
            words.version = word;
    }
    return words;
}

// The options a Connection header lists: tokens separated by commas, in any case (RFC 9110,
// 7.6.1).
void connectionOptions(std::string_view value, bool& close, bool& keepAlive)
{
    for (std::size_t at = 0; at <= value.size();) {
        const std::size_t end = std::min(value.find(',', at), value.size());
        const std::string option = headerText::lowerCase(headerText::trimmed(value.substr(at, end - at)));
        at = end + 1;
        close = close || option == "close";
        keepAlive = keepAlive || option == "keep-alive";
    }
}

// A header line of the head, CR LF included.
struct HeadLine {
    std::size_t at = 0;
    std::size_t length = 0;
};

// The library keeps a connection or closes it by comparing its first Connection header's
// whole value, in one spelling: "close", and for HTTP/1.0 "Keep-Alive". What the head's
// Connection options mean is said so on the line that carries the option, in place (a line
// that carries it is long enough), and every other Connection line goes.
void sayConnection(Connection& c, const RequestWords& words, const std::vector<HeadLine>& lines,
                   std::vector<HeadLine>& dropped)
{
    const char* text = c.input.data();
    HeadLine closing;
    HeadLine keeping;
    for (const HeadLine& line : lines) {
        bool close = false;
        bool keepAlive = false;
        const std::string_view header(text + line.at, line.length - 2);
        connectionOptions(header.substr(header.find(':') + 1), close, keepAlive);
        if (close && closing.length == 0)
            closing = line;
        if (keepAlive && keeping.length == 0)
            keeping = line;
    }
    const bool close = closing.length > 0;
    const bool keep = !close && keeping.length > 0 && words.version == "HTTP/1.0";
    const HeadLine said = close ? closing : keep ? keeping : HeadLine{};
    for (const HeadLine& line : lines) {
        if (said.length == 0 || line.at != said.at) {
            dropped.push_back(line);
            continue;
        }
        const std::string_view option = close ? "close" : "Keep-Alive";
        std::string replaced = "Connection: ";
        if (replaced.size() + option.size() + 2 > line.length)
            replaced.pop_back();
        replaced.append(option).append("\r\n");
        std::memcpy(c.input.data() + line.at, replaced.data(), replaced.size());
        if (line.length > replaced.size())
            dropped.push_back({line.at + replaced.size(), line.length - replaced.size()});
    }
}

// Reads what the whole header section declares, once, and takes out a Range the server
// does not honour and "Expect: 100-continue" unless the library is to answer it: for a
// body gathered here, or one the library does not read, which is never invited. The
// Connection options are said as the library reads them. 0, or 400 for a head without its
// one Host (RFC 9112, 3.2: none in HTTP/1.1, or several), judged by the version the library
// reads.
int readHead(Connection& c)
{
    using namespace headerText;
    Connection::Request& r = c.request;
    std::vector<HeadLine> dropped;
    std::vector<HeadLine> connectionLines;
    std::size_t expectLine = 0;
    int hosts = 0;
    const char* text = c.input.data();
    std::size_t line = static_cast<std::size_t>(static_cast<const char*>(std::memchr(text, '\n', r.headLength)) - text) + 1;
    const RequestWords words = requestWords(std::string_view(text, line - 2));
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
            dropped.push_back({line, next - line});
        } else if (name == "range" && !honouredRange(value)) {
            dropped.push_back({line, next - line});
        } else if (name == "connection") {
            connectionLines.push_back({line, next - line});
        }
        line = next;
    }
    if (hosts > 1 || (hosts == 0 && words.version == "HTTP/1.1"))
        return 400;
    sayConnection(c, words, connectionLines, dropped);
    std::sort(dropped.begin(), dropped.end(), [](const HeadLine& a, const HeadLine& b) { return a.at < b.at; });
    const bool gathered = r.bodyLength > 0 && r.bodyLength <= maxGatheredBody;
    r.peeking = !gathered && r.bodyLength > 0 && bodyIsRead(words.method);
    const bool libraryAsks = r.expectsContinue && r.peeking;
    for (auto it = dropped.rbegin(); it != dropped.rend(); ++it) {
        if (it->at == expectLine && libraryAsks) {
            // The library asks whether to invite a longer body; the line goes once it has.
            r.expectLine = it->at;
            r.expectLength = it->length;
            continue;
        }
        c.input.erase(it->at, it->length);
        r.headLength -= it->length;
        if (it->at < r.expectLine)
            r.expectLine -= it->length;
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
