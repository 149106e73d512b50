// The number of files the service may hold open. The soft limit a shell or a service
// manager hands down is usually 1,024, far below what the listeners, captures, log file and
// notifiers of a busy service take, while the hard limit is what the administrator allows:
// the service raises the one to the other at start.
#pragma once

namespace qv2 {

// Raises this process's soft limit of open files to its hard limit (or to the system's
// ceiling, when the hard limit is unbounded). Call once at start, on the only thread.
void raiseFileLimit();
// Logs, on the first call after raiseFileLimit, the limit in force and what the raise did;
// nothing otherwise. Called once the Logger exists.
void reportFileLimit();

} // namespace qv2
