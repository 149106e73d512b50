// When a request has come far enough to take a worker: its header section whole, and a
// body of at most maxGatheredBody whole too (RequestLimits.h). A longer body is left for
// the worker, which reads it once its credentials have passed. On the way the head loses
// the lines the library must not see: a Range header it would answer 416 for instead of
// ignoring it (Ranges.h), and an "Expect: 100-continue" answered here.
//
// 100-continue: a small body is invited here at once, and the library never sees the
// question. A longer body's question goes on to the library, which asks
// Server::refuseBeforeBody first (Server::setup), so that a body that would be refused is
// never invited.
#pragma once

#include "api/Connection.h"

namespace qv2::api {

enum class Arrival { waiting, ready, failed };

// Reads what has come on c, without waiting: ready once the request at c.begin is in as
// above; waiting with want set to what to wait for; failed at the end of the stream, on an
// error, or for a header section past maxHeaderBytes. The waiting room's thread.
Arrival gatherRequest(Connection& c, short& want);

} // namespace qv2::api
