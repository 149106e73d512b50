// Messages on their way to one remote-capture client: a ring of bytes holding whole
// messages. The packet path appends, the server's keep-alive thread writes them to the
// socket without waiting, so a client that reads slowly costs the packet path a copy and
// nothing more. Bounded: a message that does not fit is dropped whole and counted.
// Not synchronised: its owner (the server) guards it with the lock of its client list.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

namespace qv2::remote {

// Bytes one client may have waiting: a few hundred typical PTP messages, or 60 of the
// largest; the kernel's socket buffer comes on top.
inline constexpr std::size_t clientQueueBytes = 256 * 1024;

class RemoteOutbox {
public:
    // Allocates capacity bytes (without throwing; usable() says whether that worked) and
    // charges them to the memory accounting. Takes the data lock: build and delete it
    // without holding the client list's lock.
    explicit RemoteOutbox(std::size_t capacity = clientQueueBytes);
    ~RemoteOutbox();
    RemoteOutbox(const RemoteOutbox&) = delete;
    RemoteOutbox& operator=(const RemoteOutbox&) = delete;

    bool usable() const { return ring_ != nullptr; }
    // Room for a message of size bytes now.
    bool fits(std::size_t size) const { return size <= capacity_ - used_; }
    // Appends the whole message; false (and counted in dropped) when it does not fit.
    bool put(const std::uint8_t* data, std::size_t size);
    // Writes what the socket takes now, without waiting. False when the socket failed;
    // a full socket buffer is no failure (the rest goes later).
    bool flush(int fd);
    std::size_t queued() const { return used_; }
    std::size_t capacity() const { return capacity_; }

    std::uint64_t dropped = 0; // messages that did not fit

private:
    std::unique_ptr<std::uint8_t[]> ring_;
    std::size_t capacity_ = 0;
    std::size_t head_ = 0; // first byte not yet written to the socket
    std::size_t used_ = 0;
};

} // namespace qv2::remote
