// What a request's handlers may learn of, and ask of, the connection it came on. The
// library hands them the request alone, so the worker that serves it keeps its connection
// at hand for them; called on that worker only (elsewhere they do nothing, or answer no).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace qv2::api {

struct Connection;

// The request has arrived up to its body, which now has its own allowance; oneZero: its
// version is HTTP/1.0.
void noteRequestRouted(std::size_t declaredBodyLength, bool oneZero);
// Once the checks before a longer body have passed or refused it: whether the worker is
// to hand the connection back for the waiting room to gather the body (gather: it passed,
// and its route keeps it in memory) and serve the request once it is whole. The library's
// reply to this first pass is dropped. Ends reading the head without consuming it.
bool bodyGatheredFirst(bool gather);
// The connection closes once the current reply has gone out.
void closeAfterReply();
// Whether the current request's body stopped coming in time or at its rate.
bool bodyCutShort();
// Whether the current request came over TLS.
bool currentRequestIsTls();
// The credentials of the current request were checked before its body was read; the
// route's own check then takes this result instead of checking (and logging) again.
void notePreAuthorized(bool writeAccess, const std::string& user);
// True, with the user name, when the current request was authorised for this access.
bool preAuthorized(bool writeNeeded, std::string& user);

// The current reply's body lies at [data, data + size) and stays there while keeper lives:
// the connection may send it from there, holding keeper, rather than copy what the client
// has not taken yet.
void noteReplyBody(std::shared_ptr<const void> keeper, const char* data, std::size_t size);
// The current reply's body follows its head from here rather than through the library,
// which writes the head alone (the body it knows is empty; the head's Content-Length
// names these bytes): [data, data + size) while keeper lives (null: for the process's
// life), or size bytes at offset of the open file fd, kept open by keeper. Dropped for a
// reply that turns out not to be 200 or 206 (dropReplyTail).
void noteReplyTail(std::shared_ptr<const void> keeper, const char* data, std::size_t size);
void noteReplyFile(std::shared_ptr<const void> keeper, int fd, std::uint64_t offset, std::size_t size);
void dropReplyTail();

// While it lives, the calling worker serves c.
class RequestScope {
public:
    explicit RequestScope(Connection& c);
    ~RequestScope();
    RequestScope(const RequestScope&) = delete;
    RequestScope& operator=(const RequestScope&) = delete;
};

} // namespace qv2::api
