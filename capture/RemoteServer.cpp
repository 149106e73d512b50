/*
 * Serves captured packets and measurements over TCP to the clients of an allowlist. The accept
 * thread takes connections, waits for each one's init and lists an admitted client in clients. The
 * capture side encodes a record once into stagingBuffer, builds a message per recipient in
 * sendBuffer and puts it into that client's outbox, so a slow socket does not hold it up. The
 * keep-alive thread flushes the outboxes to the sockets and removes clients that have gone.
 * clientsMutex guards the client list and both buffers; where the data lock is needed too, it is
 * taken first. Both threads end through the stopping flag, which wakeMutex guards.
 */
#include "capture/RemoteServer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <system_error>
#include <utility>
#include <vector>

#include "capture/Packet.h"
#include "core/ConfigVocabulary.h"
#include "foundation/Logger.h"
#include "foundation/Memory.h"
#include "model/Instance.h"

namespace qv2::remote {

namespace {

// New connections are taken from the queue as fast as they come; a short queue would only
// make a real client's SYN wait for a retransmission behind a burst of others.
constexpr int listenBacklog = 64;
constexpr int pollStepMs = 100;
// At most this many connections taken per pass, so that pending ones are read in between.
constexpr int acceptsPerPass = 32;
constexpr std::int64_t dropReportIntervalMs = 60000;

// The steady clock keeps the drop report interval right when the wall clock is set forward or
// back.
std::int64_t steadyMilliseconds()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// The series a client may receive: measuredOffset, measuredDelay and cto.
bool forwardedMetric(std::int32_t metric)
{
    return metric == 4 || metric == 6 || metric == 8;
}

// A negative fd is ignored, so acceptThread can pass its listener here even when it could not be
// opened.
void closeSocket(int fd)
{
    if (fd < 0)
        return;
    ::shutdown(fd, SHUT_RDWR);
    ::close(fd);
}

// Writes the dotted form of an IPv4 text (so the peer's address text matches it exactly);
// IPv6 and anything else stay as written.
std::string canonicalAddress(const std::string& text)
{
    in_addr address;
    char dotted[INET_ADDRSTRLEN];
    if (inet_pton(AF_INET, text.c_str(), &address) == 1 && inet_ntop(AF_INET, &address, dotted, sizeof dotted))
        return dotted;
    return text;
}

} // namespace

// --- RemoteClient --------------------------------------------------------------------

RemoteClient::RemoteClient(const nlohmann::json& element)
{
    // Charged before the early return, because the destructor uncharges even an entry whose
    // element was no object.
    chargeMemory(sizeof *this);
    if (!element.is_object())
        return;
    // Yields null for a key that is absent or not a string, so the matching field keeps its
    // default and valid() decides later. The pointer refers into element and is good only while
    // that lives.
    const auto text = [&element](const char* key) -> const nlohmann::json* {
        const auto found = element.find(key);
        return found != element.end() && found->is_string() ? &*found : nullptr;
    };
    if (const nlohmann::json* value = text("address"))
        address = canonicalAddress(value->get<std::string>());
    if (const nlohmann::json* value = text("encType"))
        encType = encryptionFromName(value->get<std::string>());
    // The key is read only for AES-256; an encKey beside another encryption type is ignored.
    // encType must therefore be parsed first.
    if (encType == encryptionAes256)
        if (const nlohmann::json* value = text("encKey"))
            encKey = value->get<std::string>();
}

// Takes over the socket: from here on deleting the client closes it, and the caller must not.
RemoteClient::RemoteClient(std::string address, std::int32_t encType, std::string encKey, int socket)
    : address(std::move(address)), encType(encType), encKey(std::move(encKey)), socket(socket)
{
    chargeMemory(sizeof *this);
}

RemoteClient::~RemoteClient()
{
    closeSocket(socket);
    unchargeMemory(sizeof *this);
}

// The address must be a numeric IPv4 or IPv6 literal; a host name fails. The key must have exactly
// 32 bytes, the 256 bits AES-256 needs. An encType of -1, from an unusable name, matches neither
// case and makes the entry invalid.
bool RemoteClient::valid() const
{
    std::uint8_t parsed[sizeof(in6_addr)];
    if (inet_pton(AF_INET, address.c_str(), parsed) != 1 && inet_pton(AF_INET6, address.c_str(), parsed) != 1)
        return false;
    return encType == encryptionNone || (encType == encryptionAes256 && encKey.size() == 32);
}

// Queues the message and leaves the socket alone; keepaliveThread writes it out later. False means
// that this client misses the message. The outbox must exist, which admit ensures before it lists
// a client.
bool RemoteClient::send(const std::uint8_t* data, std::size_t size)
{
    qlog().eleven("Processing captured packet (%zu bytes) to remote client %s", size, address.c_str());
    if (outbox->put(data, size))
        return true;
    // One line when dropping starts, then one a minute while it goes on.
    const std::int64_t now = steadyMilliseconds();
    // A lastDropReport of 0 stands for no report so far. With a first drop at 5,000,000 ms a line
    // is written, a drop at 5,030,000 stays silent, and the next one at or after 5,060,000 is
    // reported again.
    if (lastDropReport == 0 || now - lastDropReport >= dropReportIntervalMs) {
        lastDropReport = now;
        qlog().warning("Remote capture client (%s) does not keep up, dropping messages (%llu dropped so far)",
                       address.c_str(), static_cast<unsigned long long>(outbox->dropped));
    }
    return false;
}

bool RemoteClient::hungUp() const
{
    // The zero timeout makes this a mere look at the socket that never waits, so it may run under
    // clientsMutex. POLLRDHUP has to be requested to notice a peer that closed its sending side;
    // the kernel reports the other three conditions unasked.
    pollfd p = {socket, POLLRDHUP, 0};
    return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) != 0;
}

// --- Connection ----------------------------------------------------------------------

Connection::Connection(const nlohmann::json& section)
{
    std::memset(sendBuffer, 0, sizeof sendBuffer);
    std::memset(stagingBuffer, 0, sizeof stagingBuffer);
    // Must exist before start(), which runs no threads without it. EFD_NONBLOCK keeps both the
    // waking write and the writer's read from ever waiting.
    writerWake = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (writerWake < 0)
        qlog().error("Remote connection could not create its wake-up event: %s", std::strerror(errno));
    // Has to come before start(), since the accept thread reads port_ and the allowlist without a
    // lock.
    configure(section);
    start();
}

Connection::~Connection()
{
    {
        // Held only for this block: the threads create and delete clients, whose memory accounting
        // takes the data lock, so holding it across the joins below could block them for good.
        auto data = lockData();
        qlog().debug("Destructing remote connection on port %d, stopping listening thread", port_);
        running = false;
    }
    {
        // Set under wakeMutex so that a thread in pause() cannot test the flag, miss the change
        // and then sleep through the notification.
        std::lock_guard lock(wakeMutex);
        stopping = true;
    }
    wake.notify_all();
    // The notification above reaches only a thread in pause(); the keep-alive thread normally
    // sleeps in poll and needs the event. The accept thread has neither in its poll and notices
    // the stop after at most pollStepMs.
    wakeWriter();
    if (acceptHandle.joinable())
        acceptHandle.join();
    if (keepaliveHandle.joinable())
        keepaliveHandle.join();
    // Only after both joins, when no thread can add or use a client any more. The event is closed
    // after them for the same reason.
    dropClients(nullptr);
    if (writerWake >= 0)
        ::close(writerWake);
    allowlist.clear();
    unchargeMemory(sizeof *this);
}

void Connection::configure(const nlohmann::json& section)
{
    if (!section.is_object())
        return;
    const auto port = section.find("port");
    // A port that is missing or not an integer leaves port_ as it was. For unsigned values one
    // subtraction tests both ends: 0 - 1 wraps to the largest 64-bit number and fails, 65535 gives
    // 65534 and passes, 65536 gives 65535 and fails. Without the test, 70000 would be cut to port
    // 4464.
    if (port != section.end() && port->is_number_integer()) {
        // Only a real port: the low 16 bits of anything else would be a port nobody asked for.
        const bool inRange = port->is_number_unsigned() ? port->get<std::uint64_t>() - 1 < 65535
                                                        : port->get<std::int64_t>() >= 1 && port->get<std::int64_t>() <= 65535;
        if (inRange) {
            port_ = static_cast<std::uint16_t>(port->get<std::int64_t>());
        } else {
            qlog().error("Remote capture port %s is not between 1 and 65535, not listening",
                         port->dump().c_str());
            // Port 0 makes openListenSocket return -1, so the accept thread ends at once.
            port_ = 0;
        }
    }
    allowlist.clear();
    const auto list = section.find("clients");
    if (list == section.end() || !list->is_array())
        return;
    for (const nlohmann::json& element : *list) {
        // Built first and tested afterwards, so that valid() sees the address in its canonical
        // form. An unusable entry is dropped alone; the ones after it are still read.
        auto* entry = new RemoteClient(element);
        if (entry->valid()) {
            allowlist.pushBack(entry);
        } else {
            qlog().warning("Invalid remote capture client (%s), skipping allowlist entry", entry->address.c_str());
            delete entry;
        }
    }
}

void Connection::start()
{
    auto data = lockData();
    chargeMemory(sizeof *this);
    qlog().debug("Setting up remote connection on TCP port %d", port_);
    // Without the event the writer could not be roused from its poll, neither for new messages nor
    // for stopping, so no thread is started.
    running = writerWake >= 0;
    if (!running)
        return;
    // If only the second thread fails to start, the first is already running. Setting stopping
    // ends it, and its handle stays joinable for the destructor to join.
    try {
        acceptHandle = std::thread(&Connection::acceptThread, this);
        keepaliveHandle = std::thread(&Connection::keepaliveThread, this);
    } catch (const std::system_error& e) {
        // The other thread, if it started, ends at its next check.
        running = false;
        {
            std::lock_guard lock(wakeMutex);
            stopping = true;
        }
        wake.notify_all();
        wakeWriter();
        qlog().error("Could not start remote connection: %s (%d)", e.what(), e.code().value());
    }
}

// Tells that the threads were started and no stop has begun; whether the port could be bound is
// not part of the answer.
bool Connection::isRunning()
{
    auto data = lockData();
    return running;
}

// A connection is identified by address and encryption type together, so one host can hold an
// unencrypted and an AES-256 connection at the same time.
bool Connection::isClientConnected(const std::string& address, std::int32_t encType)
{
    std::lock_guard lock(clientsMutex);
    for (const RemoteClient* client : clients)
        if (client->address == address && client->encType == encType)
            return true;
    return false;
}

// Of several entries with the same address and encryption type the first one wins, and with it its
// key. The entry stays in the allowlist; admit copies what it needs from it.
const RemoteClient* Connection::findAllowedClient(const std::string& address, std::int32_t encType) const
{
    for (const RemoteClient* entry : allowlist.items())
        if (entry->address == address && entry->encType == encType)
            return entry;
    return nullptr;
}

std::size_t Connection::clientCount()
{
    std::lock_guard lock(clientsMutex);
    return clients.size();
}

// Copies the figures under the lock, so the caller can use the result after clients have come or
// gone.
std::vector<RemoteClientState> Connection::clientStates()
{
    std::vector<RemoteClientState> states;
    std::lock_guard lock(clientsMutex);
    for (const RemoteClient* client : clients)
        states.push_back({client->address, client->encType, client->outbox->queued(), client->outbox->dropped});
    return states;
}

// True when the full time has passed, false as soon as stopping is set, also when it was set
// before the call. The predicate keeps a spurious wake-up from cutting the wait short.
bool Connection::pause(int ms)
{
    std::unique_lock lock(wakeMutex);
    return !wake.wait_for(lock, std::chrono::milliseconds(ms), [this] { return stopping; });
}

// Takes only wakeMutex, so admit may call it while holding clientsMutex. Nothing here takes
// clientsMutex while holding wakeMutex, and that order has to stay.
bool Connection::stopRequested()
{
    std::lock_guard lock(wakeMutex);
    return stopping;
}

void Connection::wakeWriter()
{
    // An eventfd takes an 8-byte number and adds it to its counter, so several wake-ups before the
    // next read merge into one. The result can be ignored: the write would block only with the
    // counter at its limit, and then the event is readable anyway.
    const std::uint64_t one = 1;
    if (writerWake >= 0)
        [[maybe_unused]] const ssize_t ignored = ::write(writerWake, &one, sizeof one);
}

int Connection::openListenSocket()
{
    // Binding to port 0 would make the system choose an arbitrary port.
    if (port_ == 0)
        return -1;
    // Non-blocking, because acceptPending calls accept4 until the queue is empty and would
    // otherwise hang there, holding up the pending connections.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        qlog().error("Remote connection socket could not be opened: %s", std::strerror(errno));
        return -1;
    }
    // No SO_REUSEPORT: a second service on the same port would silently get half the clients.
    const int on = 1;
    // Allows binding again soon after a restart, while old connections of this port are still in
    // TIME_WAIT.
    if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) {
        qlog().error("Remote connection socket could not set option SO_REUSEADDR: %s", std::strerror(errno));
        ::close(fd);
        return -1;
    }
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    address.sin_port = htons(port_);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        qlog().error("Remote connection socket could not be bound to port %d: %s", port_, std::strerror(errno));
        ::close(fd);
        return -1;
    }
    // Bound but not yet listening; acceptThread calls listen() and can retry it.
    return fd;
}

// One accepted connection waiting for its init, with its own deadline.
struct Connection::Pending {
    // Not closed on destruction: whoever removes or overwrites an entry must first close the fd or
    // have handed it to admit.
    int fd = -1;
    std::string address;
    std::chrono::steady_clock::time_point deadline;
    std::unique_ptr<RemoteFramer> framer;
};

void Connection::acceptThread()
{
    const int listener = openListenSocket();
    std::vector<Pending> pending;
    std::vector<pollfd> fds;
    bool listening = false;
    while (listener >= 0 && !stopRequested()) {
        if (!listening) {
            listening = ::listen(listener, listenBacklog) == 0;
            if (!listening) {
                qlog().error("Remote connection socket could not listen on port %d: %s", port_, std::strerror(errno));
                pause(1000);
                continue;
            }
        }
        auto now = std::chrono::steady_clock::now();
        long long timeout = pollStepMs;
        // Slot 0 is the listener and slot i + 1 belongs to pending[i]; the loop below relies on
        // this until pending changes.
        fds.assign(1, pollfd{listener, POLLIN, 0});
        for (const Pending& connection : pending) {
            fds.push_back(pollfd{connection.fd, POLLIN, 0});
            // The wait ends at the nearest deadline but lasts at most pollStepMs: with 3000 ms
            // left it stays at 100, with 40 it becomes 40, and a deadline 5 ms past gives 0. A
            // negative value would make poll wait without limit.
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(connection.deadline - now);
            timeout = std::clamp<long long>(left.count(), 0, timeout);
        }
        if (::poll(fds.data(), fds.size(), static_cast<int>(timeout)) < 0) {
            if (errno != EINTR)
                pause(pollStepMs);
            continue;
        }
        now = std::chrono::steady_clock::now();
        // Each waits for its own deadline; none holds up another.
        for (std::size_t i = pending.size(); i-- > 0;) {
            Pending& connection = pending[i];
            // When readPending returns true the fd is closed or belongs to admit, so the deadline
            // branch must not touch it. The loop runs backwards because an erase moves only the
            // entries behind i, which are already handled, and the slots in fds still match the
            // rest.
            bool done = fds[i + 1].revents != 0 && readPending(connection);
            if (!done && now >= connection.deadline) {
                qlog().log(LogKey{connection.address}, logError,
                           "Connection to remote capture client %s denied, missing init packet",
                           connection.address.c_str());
                closeSocket(connection.fd);
                done = true;
            }
            if (done)
                pending.erase(pending.begin() + static_cast<std::ptrdiff_t>(i));
        }
        // Comes last because acceptPending appends and replaces entries, after which the slots in
        // fds would no longer fit them.
        if (fds[0].revents & POLLIN)
            acceptPending(listener, pending);
    }
    for (Pending& connection : pending)
        closeSocket(connection.fd);
    closeSocket(listener);
}

void Connection::acceptPending(int listener, std::vector<Pending>& pending)
{
    for (int n = 0; n < acceptsPerPass; ++n) {
        sockaddr_in peer = {};
        socklen_t length = sizeof peer;
        const int fd = ::accept4(listener, reinterpret_cast<sockaddr*>(&peer), &length, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0) {
            // Other errors, above all EAGAIN for an empty queue, simply end this pass; poll
            // reports the next connection.
            if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
                // The connection stays queued; without the pause the listener would wake
                // this thread again at once.
                if (!acceptFailing)
                    qlog().error("Remote connection could not accept a client: %s", std::strerror(errno));
                acceptFailing = true;
                pause(pollStepMs);
            }
            return;
        }
        // Cleared on success so that a later shortage is logged again, once.
        acceptFailing = false;
        char text[INET_ADDRSTRLEN] = "";
        inet_ntop(AF_INET, &peer.sin_addr, text, sizeof text);
        const std::string address = text;
        // Only an address of the allowlist may keep a connection waiting for its init, and
        // only as many as it has entries (one per encryption type it may use).
        std::size_t slots = 0;
        for (const RemoteClient* entry : allowlist.items())
            slots += entry->address == address ? 1 : 0;
        if (slots == 0) {
            qlog().log(LogKey{address}, logWarning, "Connection to remote capture client %s denied, not in allowlist",
                       address.c_str());
            closeSocket(fd);
            continue;
        }
        // Held by pointer, so moving a Pending within the vector does not copy the framer's two
        // 4,288-byte buffers. If memory runs out, only this connection is refused.
        auto framer = std::unique_ptr<RemoteFramer>(new (std::nothrow) RemoteFramer(encryptionNone, "", ""));
        if (!framer) {
            qlog().error("Connection to remote capture client %s failed, no memory for its buffer", address.c_str());
            closeSocket(fd);
            continue;
        }
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(initBudgetMs);
        Pending* oldest = nullptr;
        std::size_t waiting = 0;
        for (Pending& connection : pending) {
            if (connection.address != address)
                continue;
            ++waiting;
            // Each deadline is the time of acceptance plus the same budget, so the earliest
            // deadline marks the oldest connection.
            if (!oldest || connection.deadline < oldest->deadline)
                oldest = &connection;
        }
        // The newest wins: a client that reconnects uses it, and silent connections from
        // its host cannot keep it out.
        if (waiting >= slots) {
            qlog().log(LogKey{address}, logWarning,
                       "Connection to remote capture client %s denied, replaced by a newer connection",
                           address.c_str());
            closeSocket(oldest->fd);
            *oldest = Pending{fd, address, deadline, std::move(framer)};
        } else {
            pending.push_back(Pending{fd, address, deadline, std::move(framer)});
        }
    }
}

// True means that the connection is finished and its entry must go, the fd being closed or passed
// to admit; false means keep waiting. An init may arrive in several pieces, which collect in the
// framer from call to call.
bool Connection::readPending(Pending& connection)
{
    RemoteFramer& framer = *connection.framer;
    // There is always room here, since a full buffer ends the connection below. That matters
    // because a recv of zero bytes returns 0, which would look like a peer that closed.
    const ssize_t received = ::recv(connection.fd, framer.freeSpace(), framer.freeBytes(), MSG_DONTWAIT);
    if (received < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
        return false;
    if (received > 0) {
        framer.commit(static_cast<std::size_t>(received));
        RemoteMessageHeader init;
        if (framer.takeInit(init)) {
            admit(connection.fd, connection.address, init);
            return true;
        }
        // A full buffer without an init never becomes one.
        if (framer.freeBytes() > 0)
            return false;
    }
    qlog().log(LogKey{connection.address}, logError, "Connection to remote capture client %s denied, missing init packet",
               connection.address.c_str());
    closeSocket(connection.fd);
    return true;
}

// Owns fd from the call on: every refusal closes it, and once the RemoteClient exists, deleting
// that does.
void Connection::admit(int fd, const std::string& address, const RemoteMessageHeader& init)
{
    const std::int32_t encType = init.encType;
    // A client that reconnects after a crash finds its old connection gone.
    dropClients([](const RemoteClient& client) { return client.hungUp(); });
    if (isClientConnected(address, encType)) {
        qlog().log(LogKey{address}, logWarning, "Connection to remote capture client %s denied, already connected",
                   address.c_str());
        closeSocket(fd);
        return;
    }
    // acceptPending could check only the address; now that the init has named the encryption type,
    // one entry must match both.
    const RemoteClient* entry = findAllowedClient(address, encType);
    if (!entry) {
        qlog().log(LogKey{address}, logWarning, "Connection to remote capture client %s denied, not in allowlist",
                       address.c_str());
        closeSocket(fd);
        return;
    }
    std::uint8_t response[remoteBufferSize];
    // Sent directly and before the client is listed, so no packet or keep-alive can precede it on
    // the stream. It takes 64 + 128 = 192 bytes, or 208 with AES-256, where padding makes the 128
    // bytes 144. A partial send counts as failure, as the rest is kept nowhere.
    const std::size_t size = buildInitResponse(response, init, entry->encType, entry->encKey);
    // A fresh socket takes these 208 bytes at once; a peer that has gone fails here.
    if (size == 0 || ::send(fd, response, size, MSG_DONTWAIT | MSG_NOSIGNAL) != static_cast<ssize_t>(size)) {
        qlog().error("Connection to remote capture client %s failed, no init response sent", address.c_str());
        closeSocket(fd);
        return;
    }
    auto* client = new RemoteClient(entry->address, entry->encType, entry->encKey, fd);
    client->outbox.reset(new (std::nothrow) RemoteOutbox());
    if (!client->outbox || !client->outbox->usable()) {
        qlog().error("Connection to remote capture client %s failed, no memory for its queue", address.c_str());
        delete client;
        return;
    }
    {
        std::lock_guard lock(clientsMutex);
        if (!stopRequested()) {
            // From the moment the lock is released the keep-alive thread may delete the client, so
            // the pointer is cleared and the log line below uses address. The writer is not woken:
            // it picks the client up within a second, or sooner when a first message enters the
            // empty outbox.
            clients.push_back(client);
            client = nullptr;
        }
    }
    if (client) {
        delete client; // stopping
        return;
    }
    qlog().info("Connection to remote capture client %s established", address.c_str());
}

// With a null predicate every client goes, without a log line. A predicate runs under clientsMutex
// and so must neither block nor take the data lock.
void Connection::dropClients(bool (*gone)(const RemoteClient&))
{
    // Clients are unlisted under the lock and deleted after it. Deleting inside would take the
    // data lock while holding clientsMutex, the reverse of the order in forwardPacket, and the two
    // threads could deadlock.
    std::vector<RemoteClient*> dropped;
    {
        std::lock_guard lock(clientsMutex);
        for (std::size_t i = 0; i < clients.size();) {
            if (!gone || gone(*clients[i])) {
                dropped.push_back(clients[i]);
                clients.erase(clients.begin() + static_cast<std::ptrdiff_t>(i));
            } else {
                ++i;
            }
        }
    }
    // Deleting charges the memory accounting, which takes the data lock.
    for (RemoteClient* client : dropped) {
        if (gone)
            logDisconnected(*client);
        delete client;
    }
}

void Connection::keepaliveThread()
{
    using Clock = std::chrono::steady_clock;
    // Due at once, so the first round already sends keep-alives. Later ones are set from the
    // current time, so a delayed round is not followed by a burst.
    auto nextKeepAlive = Clock::now();
    std::vector<pollfd> fds;
    std::vector<RemoteClient*> gone;
    bool hangUpSeen = false;
    while (!stopRequested()) {
        const auto now = Clock::now();
        const bool keepAliveDue = now >= nextKeepAlive;
        if (keepAliveDue)
            nextKeepAlive = now + std::chrono::seconds(1);
        fds.assign(1, pollfd{writerWake, POLLIN, 0});
        {
            // No data lock: the packet path only ever waits for these non-blocking writes.
            std::lock_guard lock(clientsMutex);
            for (std::size_t i = 0; i < clients.size();) {
                RemoteClient* client = clients[i];
                RemoteOutbox& outbox = *client->outbox;
                if (keepAliveDue) {
                    std::uint8_t alive[remoteHeaderSize];
                    // Goes through the outbox, not straight to the socket, so that it cannot land
                    // in the middle of a message that is only partly sent.
                    const std::size_t size = buildKeepAlive(alive, client->encType);
                    // A full outbox has messages on their way; a keep-alive lost there is no loss.
                    if (outbox.fits(size))
                        outbox.put(alive, size);
                }
                // Looking for a hang-up costs a system call per client, so it is done once a
                // second or after poll reported one. A client that hung up is not flushed any
                // more, and a failed flush removes the client as well.
                if (((hangUpSeen || keepAliveDue) && client->hungUp()) || !outbox.flush(client->socket)) {
                    gone.push_back(client);
                    clients.erase(clients.begin() + static_cast<std::ptrdiff_t>(i));
                    continue;
                }
                // POLLOUT is requested only while bytes remain; an idle socket is nearly always
                // writable and would make poll return at once, round after round.
                const short events = static_cast<short>(POLLRDHUP | (outbox.queued() > 0 ? POLLOUT : 0));
                fds.push_back(pollfd{client->socket, events, 0});
                ++i;
            }
        }
        // Outside clientsMutex for the same lock order as in dropClients; being unlisted, these
        // clients can no longer be reached by a sender.
        for (RemoteClient* client : gone) {
            logDisconnected(*client);
            delete client;
        }
        gone.clear();
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(nextKeepAlive - Clock::now());
        if (::poll(fds.data(), fds.size(), static_cast<int>(std::max<long long>(left.count(), 0))) < 0) {
            if (errno != EINTR)
                pause(pollStepMs);
            continue;
        }
        hangUpSeen = false;
        // One flag for all clients, because the list may have changed during poll and the slots
        // need not match it any more. The next round asks each client itself.
        for (std::size_t i = 1; i < fds.size(); ++i)
            hangUpSeen = hangUpSeen || (fds[i].revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) != 0;
        if (fds[0].revents & POLLIN) {
            // The read sets the counter back to 0, for instance from 3 after three wake-ups;
            // without it poll would return at once for ever. A message queued after the flush but
            // before poll leaves the event readable, so it is not overlooked.
            std::uint64_t count;
            [[maybe_unused]] const ssize_t ignored = ::read(writerWake, &count, sizeof count);
        }
    }
}

void Connection::logDisconnected(const RemoteClient& client)
{
    // Reads the outbox, so it must be called before the client is deleted.
    if (client.outbox && client.outbox->dropped > 0)
        qlog().info("Remote capture client (%s) disconnected, %llu messages had been dropped for it",
                    client.address.c_str(), static_cast<unsigned long long>(client.outbox->dropped));
    else
        qlog().info("Remote capture client (%s) disconnected", client.address.c_str());
}

// The caller must hold clientsMutex and have the plaintext payload in stagingBuffer. sendBuffer is
// rebuilt for each client, as encryption type, key and IV differ.
void Connection::sendToClients(const RemoteMessageHeader& header)
{
    bool wakeNeeded = false;
    for (RemoteClient* client : clients) {
        const std::size_t size = buildMessage(sendBuffer, header, stagingBuffer, client->encType, client->encKey);
        // Only this client misses the message. A 4,096-byte frame gives a payload of 4,224 bytes:
        // unencrypted that makes 4,288 and fits, while AES padding raises it to 4,240 and the
        // message to 4,304, too long for an encrypting client.
        if (size == 0)
            continue;
        // The writer sleeps only while every outbox it saw was empty.
        const bool idle = client->outbox->queued() == 0;
        // idle has to be read before send, which fills the outbox. Where bytes were already
        // waiting, the writer is watching for POLLOUT and needs no wake-up.
        if (client->send(sendBuffer, size) && idle)
            wakeNeeded = true;
    }
    if (wakeNeeded)
        wakeWriter();
}

void Connection::forwardPacket(const Packet& packet)
{
    // Data lock first, then clientsMutex, as in forwardMeasurement; the opposite order anywhere
    // could deadlock.
    auto data = lockData();
    std::lock_guard lock(clientsMutex);
    if (clients.empty())
        return;
    // Only the stored bytes exist; a cut frame goes with len = capLen so that the
    // record's len still counts the bytes that follow it.
    PacketRecord record;
    record.seconds = static_cast<std::uint32_t>(packet.captureTimestamp().seconds);
    const bool nano = (packet.flags & PacketFlag::nanosecondPrecision) != 0;
    // A fraction of 123,456,789 ns is sent as it is with the flag set and as 123,456 microseconds
    // without it. The flags go along unchanged, so the receiver can tell which unit it got.
    record.fraction = static_cast<std::uint32_t>(nano ? packet.captureTimestamp().nanoseconds
                                                      : packet.captureTimestamp().nanoseconds / 1000);
    record.caplen = packet.capLen();
    record.len = packet.capLen();
    record.source = packet.source;
    record.flags = packet.flags;
    record.segment = packet.segmentID;
    record.interval = packet.interval;
    record.frame = packet.data();
    // A length without bytes cannot be encoded. An empty frame passes and is sent as the 128-byte
    // record alone.
    if (!packet.data() && packet.capLen() > 0)
        return;
    const std::size_t length = encodePacketRecord(record, stagingBuffer, sizeof stagingBuffer);
    if (length == 0) {
        // Logged once only, since a stream of long frames would otherwise fill the log with the
        // same line.
        if (!oversizeReported)
            qlog().warning("Frame of %u bytes too long for remote capture clients, not forwarded", packet.capLen());
        oversizeReported = true;
        return;
    }
    RemoteMessageHeader header;
    // The encryption type here is only a filler, as buildMessage writes each recipient's own. The
    // length is at most 128 + 4,096 = 4,224 and fits 16 bits.
    header.init(RemoteMessageType::packet, encryptionNone, static_cast<std::uint16_t>(length));
    header.toNetworkOrder();
    sendToClients(header);
}

void Connection::forwardMeasurement(const model::Instance& instance, std::int32_t metric, std::int32_t code,
                                    const model::Sample& sample)
{
    // Tested before any lock is taken, so the series that are not forwarded cost next to nothing.
    if (!forwardedMetric(metric))
        return;
    auto data = lockData();
    std::lock_guard lock(clientsMutex);
    if (clients.empty())
        return;
    const PortIdentity identity = instance.portIdentity();
    MeasurementRecord record;
    std::memcpy(record.clockIdentity, identity.clockIdentity.data(), sizeof record.clockIdentity);
    record.portNumber = identity.portNumber;
    record.metric = static_cast<std::uint8_t>(metric);
    // The record has one byte for the code and 32 bits for the time, so only the low bits of
    // larger values are sent.
    record.sampleCode = static_cast<std::uint8_t>(code);
    record.time = static_cast<std::uint32_t>(sample.time);
    record.value = sample.value;
    const std::size_t length = encodeMeasurementRecord(record, stagingBuffer);
    RemoteMessageHeader header;
    header.init(RemoteMessageType::measurement, encryptionNone, static_cast<std::uint16_t>(length));
    header.toNetworkOrder();
    sendToClients(header);
}

} // namespace qv2::remote
