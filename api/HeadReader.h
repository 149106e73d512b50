// When a request has come far enough to take a worker: its header section whole, and a
// body of at most maxGatheredBody whole too (RequestLimits.h). A longer body is not read
// before its credentials have passed, on a worker that reads the head without consuming
// it; then the waiting room gathers the body here too (an upload's streams to disk on its
// worker instead), and the request takes a worker again once it is whole.
//
// The head is framed as the HTTP library frames it, so that one head is never read as
// two requests: every line ends in CR LF and holds no other CR or LF, no line is longer
// than the library's bound on a line, the whole is within maxHeaderBytes, and every header
// line is a name of token characters directly followed by a colon. A head that breaks one
// of these is refused as soon as it does (400, or 414 for a request line too long) and its
// connection closed after the reply: nothing of it is read as a request. So is a head
// without its one Host header (none in HTTP/1.1, or several). One empty line before a
// request line is ignored.
//
// The head is read once, when its end has come. On the way it loses the lines the library
// must not see: a Range header it would answer 416 for instead of ignoring it (Ranges.h),
// and an "Expect: 100-continue" answered here; and its Connection options, a list in any
// case, are said in the one spelling the library compares. The version is the one the
// library reads from the request line (blanks around its words ignored). 100-continue: a
// small body is invited here at once, and the library never sees the question. A longer
// body's question goes on to the library, which asks Server::refuseBeforeBody first
// (Server::setup), so that a body that would be refused is never invited; nor is a longer
// body the library does not read (RequestBody.h). Its line goes once the library has
// answered it, before the body is gathered here.
#pragma once

#include "api/Connection.h"

namespace qv2::api {

enum class Arrival { waiting, ready, refused, failed, outgrown };

// Reads what has come on c, without waiting: ready once the request at the start of
// c.input is in as above; waiting with want set to what to wait for; refused with
// c.request.refusal set to the status to answer; failed at the end of the stream or on an
// error; outgrown when c.input may not grow for the next bytes (InputBuffer::limitGrowth).
// The waiting room's thread.
Arrival gatherRequest(Connection& c, short& want);

} // namespace qv2::api
