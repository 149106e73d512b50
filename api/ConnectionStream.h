// The library's view of a connection while a worker serves one of its requests: reads
// start with what the waiting room gathered, and every wait is bounded by the request's
// deadline and, while a body comes, by its rate windows (RequestLimits.h). Writes never
// wait: they go to the connection's output, bytes that lie where a noted reply body lies
// by reference, others copied, and the waiting room sends what the socket does not take
// at once (WorkerPool.h).
//
// Included by the API's own sources only (it needs the library's header).
#pragma once

#include <chrono>
#include <string>

#include "api/Connection.h"
#include "api/HttpLibrary.h"

namespace qv2::api {

class ConnectionStream : public httplib::Stream {
public:
    explicit ConnectionStream(Connection& connection) : c(connection) {}

    bool is_readable() const override;
    bool is_writable() const override;
    ssize_t read(char* ptr, size_t size) override;
    ssize_t write(const char* ptr, size_t size) override;
    void get_remote_ip_and_port(std::string& ip, int& port) const override;
    void get_local_ip_and_port(std::string& ip, int& port) const override;
    int socket() const override { return c.sock; }

private:
    // Before a read: what was written (an interim 100 Continue) must have gone, without
    // waiting.
    bool sent() const;
    bool buffered() const;
    // Bytes of input already read while the head is only peeked at.
    std::size_t unread() const;
    std::chrono::steady_clock::time_point readLimit() const;
    bool bodyRateKept();
    ssize_t fill();

    Connection& c;
};

} // namespace qv2::api
