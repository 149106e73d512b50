/*
 * Lets handlers reach the connection behind their request through a per-thread pointer. A
 * RequestScope sets it while the worker serves; the free functions then read or write that
 * connection's request state, and without a scope on the thread they change nothing and answer
 * false.
 */
#include "api/RequestContext.h"

#include <algorithm>
#include <chrono>

#include "api/Connection.h"
#include "api/RequestLimits.h"

namespace qv2::api {

namespace {

thread_local Connection* served = nullptr;

} // namespace

RequestScope::RequestScope(Connection& c)
{
    served = &c;
}

// Clears rather than restores: scopes must not nest on one thread, or the outer one loses its
// connection.
RequestScope::~RequestScope()
{
    served = nullptr;
}

void noteRequestRouted(std::size_t declaredBodyLength, bool oneZero)
{
    if (!served)
        return;
    served->request.routed = true;
    served->request.oneZero = oneZero;
    served->deadline = std::chrono::steady_clock::now() + bodyAllowance(declaredBodyLength);
}

bool bodyGatheredFirst(bool gather)
{
    if (!served || !served->request.peeking)
        return false;
    Connection::Request& r = served->request;
    r.peeking = false;
    // With a head of 500 bytes, 4096 held and a body of 20000, 3596 < 20000: the body is gathered
    // first and the head stays in the input. Otherwise the head is consumed below, so that reading
    // goes on at the body.
    if (gather && served->input.size() - r.peeked < r.bodyLength) {
        r.bodyInRoom = true;
        return true;
    }
    served->input.consume(r.peeked);
    r.consumed += r.peeked;
    return false;
}

void closeAfterReply()
{
    if (served)
        served->request.closeAfter = true;
}

bool bodyCutShort()
{
    return served && served->request.routed && served->request.failed;
}

bool currentRequestIsTls()
{
    return served && served->ssl;
}

void notePreAuthorized(bool writeAccess, const std::string& user)
{
    if (!served)
        return;
    served->request.preAuthorized = true;
    served->request.preAuthorizedWrite = writeAccess;
    served->request.preAuthorizedUser = user;
}

void noteReplyBody(std::shared_ptr<const void> keeper, const char* data, std::size_t size)
{
    if (!served)
        return;
    served->request.bodyKeeper = std::move(keeper);
    served->request.bodyData = data;
    served->request.bodySize = size;
}

void noteReplyTail(std::shared_ptr<const void> keeper, const char* data, std::size_t size)
{
    if (!served)
        return;
    OutputPiece& tail = served->request.tail;
    tail = {};
    tail.kind = OutputPiece::Kind::borrowed;
    tail.keeper = std::move(keeper);
    tail.data = data;
    tail.size = size;
    // Bytes without a keeper last as long as the process, so none count as kept.
    tail.kept = tail.keeper ? size : 0;
}

void noteReplyFile(std::shared_ptr<const void> keeper, int fd, std::uint64_t offset, std::size_t size)
{
    if (!served)
        return;
    OutputPiece& tail = served->request.tail;
    tail = {};
    tail.kind = OutputPiece::Kind::file;
    tail.keeper = std::move(keeper);
    tail.fd = fd;
    tail.offset = offset;
    tail.size = size;
}

void dropReplyTail()
{
    if (served)
        served->request.tail = {};
}

bool preAuthorized(bool writeNeeded, std::string& user)
{
    // A check made for reading does not cover a write; user is then left untouched.
    if (!served || !served->request.preAuthorized || (writeNeeded && !served->request.preAuthorizedWrite))
        return false;
    user = served->request.preAuthorizedUser;
    return true;
}

} // namespace qv2::api
