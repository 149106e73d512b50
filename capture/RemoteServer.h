// The remote-capture server: lets other instances of the service receive what this one
// captures and measures. It listens on a TCP port (IPv4), admits the clients of its
// allowlist after the handshake of the remote-capture protocol, and sends every connected
// client a keep-alive each second, every packet the service hands on and every new
// measuredOffset, measuredDelay and cto sample.
//
// Threads and locks: an accept thread and a keep-alive thread of its own. The accept thread
// waits for the opening messages of all new connections at once, each with its own
// deadline. Messages for a client go into that client's bounded outbox under the lock of
// the client list; the keep-alive thread alone writes them to the sockets, without the
// data lock and without waiting, so a client that does not read never holds up the packet
// path: what does not fit its outbox is dropped and counted. The client list lock is taken
// under the data lock, never the other way round. The allowlist is written by the
// constructor and read without a lock afterwards. Whoever deletes a Connection must not
// hold the data lock: the destructor joins threads that take it.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include <memory>
#include <vector>

#include "capture/RemoteOutbox.h"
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
    // A packet or measurement message into the outbox, logged at level eleven. False when
    // it does not fit (dropped and counted; a warning when dropping starts, and then at most
    // once a minute). Caller holds the client list's lock.
    bool send(const std::uint8_t* data, std::size_t size);
    // The peer has closed or reset the connection (tested without waiting).
    bool hungUp() const;

    std::string address;                      // IPv4 in dotted form, or IPv6 text
    std::int32_t encType = encryptionNone;    // -1 invalid
    std::string encKey;                       // 32 characters for aes-256, else empty
    int socket = -1;                          // non-blocking once admitted
    std::unique_ptr<RemoteOutbox> outbox;     // admitted clients only; Connection::clientsMutex

private:
    std::int64_t lastDropReport = 0;          // steady ms of the last drop warning, 0: none yet
};

// What a connected client looks like now (for logs and tests).
struct RemoteClientState {
    std::string address;
    std::int32_t encType = encryptionNone;
    std::size_t queuedBytes = 0;
    std::uint64_t droppedMessages = 0;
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
    // A client with exactly this address text and type is connected. Takes the client
    // list's lock only.
    bool isClientConnected(const std::string& address, std::int32_t encType);
    // The first allowlist entry with exactly this address text and type, or null.
    const RemoteClient* findAllowedClient(const std::string& address, std::int32_t encType) const;
    // Connected clients. Takes the client list's lock only.
    std::size_t clientCount();
    // Each connected client with its outbox; takes the client list's lock only.
    std::vector<RemoteClientState> clientStates();
    // The port listened on; 0 when the configured one is not a port number.
    std::uint16_t listenPort() const { return port_; }

private:
    void configure(const nlohmann::json& section);
    void start();
    int openListenSocket();
    struct Pending;
    void acceptThread();
    // Takes new connections from the listener into pending; one per address at most, a
    // newer one replaces the older. Accept thread.
    void acceptPending(int listener, std::vector<Pending>& pending);
    // Reads what a pending connection sent; true when it is done with (admitted or closed).
    bool readPending(Pending& connection);
    // Checks and admits a connection that sent its init; takes ownership of the socket.
    void admit(int fd, const std::string& address, const RemoteMessageHeader& init);
    // Writes every client's outbox and queues the keep-alives; drops failed clients.
    void keepaliveThread();
    void logDisconnected(const RemoteClient& client);
    // Unlinks the clients whose peer has gone (or, with all, every client) and deletes them
    // after releasing the list's lock. Any thread but under no client list lock.
    void dropClients(bool (*gone)(const RemoteClient&));
    // The message whose header is in header and payload in stagingBuffer_, into every
    // connected client's outbox in its own encryption. Caller holds the data lock and
    // the client list's lock.
    void sendToClients(const RemoteMessageHeader& header);
    // Wakes the keep-alive thread: new messages, or stopping. Any thread, any lock.
    void wakeWriter();
    // Sleeps up to ms, less when the destructor wakes it; false when stopping.
    bool pause(int ms);
    bool stopRequested();

    std::uint16_t port_ = defaultRemotePort;  // 0: not a port, nothing listens
    PointerList<RemoteClient> allowlist{true};// constructor; read-only afterwards
    // Taken under the data lock, never the other way round; nothing that takes the data
    // lock (memory accounting: creating or deleting a client) runs while holding it.
    std::mutex clientsMutex;
    std::vector<RemoteClient*> clients;       // owned; clientsMutex
    bool running = false;                     // dataMutex
    bool oversizeReported = false;            // dataMutex
    bool acceptFailing = false;               // accept thread
    std::thread acceptHandle;
    std::thread keepaliveHandle;
    std::mutex wakeMutex;
    std::condition_variable wake;             // wakeMutex; cuts the threads' waits short
    bool stopping = false;                    // wakeMutex
    int writerWake = -1;                      // eventfd the keep-alive thread polls
    std::uint8_t sendBuffer[remoteBufferSize];    // dataMutex and clientsMutex
    std::uint8_t stagingBuffer[remoteBufferSize]; // dataMutex
};

} // namespace qv2::remote
