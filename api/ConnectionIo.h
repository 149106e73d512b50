// Reads, writes and waits on a connection's socket, plain or TLS. Sockets are non-blocking:
// every wait is a poll bounded in time, and sending never waits at all.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <sys/socket.h>
#include <sys/types.h>

#include "api/Connection.h"

namespace qv2::api {

// Waits until sock is ready for events; false when limit passes first, on an error, or,
// with listenSocket, when the server stops listening.
bool waitFor(int sock, short events, std::chrono::steady_clock::time_point limit,
             const std::atomic<int>* listenSocket = nullptr);
// The numeric address and port of a socket address; ip stays untouched for other families.
void addressText(const sockaddr_storage& address, socklen_t length, std::string& ip, int& port);
// What an SSL call that returned n asks for: POLLIN, POLLOUT, or 0 when it failed.
short tlsWant(SSL* ssl, int n);
// One receive into c.input, at most most bytes: the count, 0 at the end of the stream (or
// when the input buffer is full or may not grow: outgrown), -1 with want set to what to
// wait for (0: failed).
ssize_t receive(Connection& c, std::size_t most, short& want);
// One send of what is at ptr: the count, or -1 with want set as for receive.
ssize_t sendSome(Connection& c, const char* ptr, std::size_t size, short& want);
// Sends what the socket takes now of c.output: the bytes sent, or -1 when the connection
// failed. want says what to wait for while output is left.
ssize_t sendQueued(Connection& c, short& want);
// Whether the client has closed its side (or the connection failed), whatever it sent
// before that is still unread.
bool peerClosed(int sock);
// Bounds what the kernel keeps for the socket: its send buffer (the replies' bytes it holds,
// sent or not) and the unsent part of it, so that what waits for a slow client waits in
// the waiting room, where it is counted.
void boundSendQueue(int sock);
// What the socket holds of what was sent on it, not yet acknowledged by the client.
std::size_t socketQueued(int sock);
// What the client has acknowledged on this socket, in all.
std::uint64_t bytesAcked(int sock);
// Closes its socket (a reset when abortive is set) and frees its TLS state; the connection
// stays, for its counts to be taken out.
void closeSocket(Connection& c);
// Frees its TLS state, after one attempt at a close_notify when notify is set and the
// handshake was done.
void endTls(Connection& c, bool notify);

} // namespace qv2::api
