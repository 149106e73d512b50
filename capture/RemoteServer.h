// The remote-capture server: lets other instances of the service receive what this one
// captures and measures. It listens on a TCP port (IPv4), admits the clients of its
// allowlist after the handshake of the remote-capture protocol, and sends every connected
// client a keep-alive each second, every packet the service hands on and every new
// measuredOffset, measuredDelay and cto sample.
//
// Threads and locks: an accept thread and a keep-alive thread of its own. The connected
// clients, running and both buffers are used only under the service's data lock; the
// allowlist is written by the constructor and read without a lock afterwards. Connected
// clients are untrusted: the handshake is bounded in time and bytes, sends never wait
// longer than clientSendTimeoutMs, and a client that fails a send or hangs up is dropped.
// Whoever deletes a Connection must not hold the data lock: the destructor joins threads
// that take it.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "capture/RemoteProtocol.h"
#include "foundation/PointerList.h"

namespace qv2 {
class Packet;
namespace model {
class Instance;
struct Sample;
} // namespace model
} // namespace qv2

namespace qv2::remote {

inline constexpr std::int32_t defaultRemotePort = 32676;
// Time an accepted connection has to deliver its init.
inline constexpr int initBudgetMs = 2000;
// Longest a send to one client may block the data lock before that client is dropped.
inline constexpr int clientSendTimeoutMs = 1000;

// One allowlist entry (socket -1), or one admitted client with its socket.
class RemoteClient {
public:
    // From an element of "clients": "address" (text), "encType" ("none" when absent or not
    // a text; case-insensitive; anything else is invalid), "encKey" (for "aes-256" only).
    explicit RemoteClient(const nlohmann::json& element);
    RemoteClient(std::string address, std::int32_t encType, std::string encKey, int socket);
    ~RemoteClient(); // shuts the socket down and closes it
    RemoteClient(const RemoteClient&) = delete;
    RemoteClient& operator=(const RemoteClient&) = delete;

    // The address parses as IPv4 or IPv6, and the type is "none", or "aes-256" with a key
    // of exactly 32 characters.
    bool valid() const;
    // A packet or measurement message: all size bytes in one send, logged at level eleven.
    // False (logged) when the send failed, timed out or went out short.
    bool send(const std::uint8_t* data, std::size_t size);
    // Sends without the per-message log line (keep-alives); same result.
    bool sendQuietly(const std::uint8_t* data, std::size_t size);
    // The peer has closed or reset the connection (tested without waiting).
    bool hungUp() const;

    std::string address;                      // IPv4 in dotted form, or IPv6 text
    std::int32_t encType = encryptionNone;    // -1 invalid
    std::string encKey;                       // 32 characters for aes-256, else empty
    int socket = -1;
};

class Connection {
public:
    // Reads the "remote" section and starts listening at once.
    explicit Connection(const nlohmann::json& section);
    // Stops and joins both threads and closes every client. Caller holds no data lock.
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // Hands a packet to every connected client. Capture threads, inside the service's
    // packet intake; takes the data lock (recursive, callers hold it). Never fails.
    void forwardPacket(const Packet& packet);
    // Hands a new sample of metric 4, 6 or 8 to every connected client; other metrics are
    // ignored. Any thread adding a sample; takes the data lock (callers hold it).
    void forwardMeasurement(const model::Instance& instance, std::int32_t metric, std::int32_t code,
                            const model::Sample& sample);

    // From the constructor until the destructor. Takes the data lock.
    bool isRunning();
    // A client with exactly this address text and type is connected. Takes the data lock.
    bool isClientConnected(const std::string& address, std::int32_t encType);
    // The first allowlist entry with exactly this address text and type, or null.
    const RemoteClient* findAllowedClient(const std::string& address, std::int32_t encType) const;
    // Connected clients. Takes the data lock.
    std::size_t clientCount();
    // The port listened on; 0 when the configured one is not a port number.
    std::uint16_t listenPort() const { return port_; }

private:
    void configure(const nlohmann::json& section);
    void start();
    int openListenSocket();
    void acceptThread();
    void keepaliveThread();
    // Reads the init of an accepted socket within the budget; false when none came.
    bool readInit(int fd, RemoteMessageHeader& init);
    // Handshake and admission of one accepted socket; takes ownership of it.
    void admit(int fd, const std::string& address);
    // Drops the clients whose peer has gone. Caller holds the data lock.
    void pruneHungUp();
    // The message whose header is in header and payload in stagingBuffer_, to every
    // connected client in its own encryption. Caller holds the data lock.
    void sendToClients(const RemoteMessageHeader& header);
    // Sleeps up to ms, less when the destructor wakes it; false when stopping.
    bool pause(int ms);

    std::uint16_t port_ = defaultRemotePort;  // 0: not a port, nothing listens
    PointerList<RemoteClient> allowlist{true};// constructor; read-only afterwards
    PointerList<RemoteClient> clients{true};  // dataMutex
    bool running = false;                     // dataMutex
    bool oversizeReported = false;            // dataMutex
    std::thread acceptHandle;
    std::thread keepaliveHandle;
    std::mutex wakeMutex;
    std::condition_variable wake;             // wakeMutex; cuts the threads' waits short
    bool stopping = false;                    // wakeMutex
    std::uint8_t sendBuffer[remoteBufferSize];    // dataMutex
    std::uint8_t stagingBuffer[remoteBufferSize]; // dataMutex
};

} // namespace qv2::remote
