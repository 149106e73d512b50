#include "capture/RemoteServer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <system_error>
#include <utility>

#include "capture/Packet.h"
#include "core/ConfigVocabulary.h"
#include "foundation/Logger.h"
#include "foundation/Memory.h"
#include "model/Instance.h"

namespace qv2::remote {

namespace {

constexpr int listenBacklog = 5;
constexpr int pollStepMs = 100;

// The series a client may receive: measuredOffset, measuredDelay and cto.
bool forwardedMetric(std::int32_t metric)
{
    return metric == 4 || metric == 6 || metric == 8;
}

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
    chargeMemory(sizeof *this);
    if (!element.is_object())
        return;
    const auto text = [&element](const char* key) -> const nlohmann::json* {
        const auto found = element.find(key);
        return found != element.end() && found->is_string() ? &*found : nullptr;
    };
    if (const nlohmann::json* value = text("address"))
        address = canonicalAddress(value->get<std::string>());
    if (const nlohmann::json* value = text("encType"))
        encType = encryptionFromName(value->get<std::string>());
    if (encType == encryptionAes256)
        if (const nlohmann::json* value = text("encKey"))
            encKey = value->get<std::string>();
}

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

bool RemoteClient::valid() const
{
    std::uint8_t parsed[sizeof(in6_addr)];
    if (inet_pton(AF_INET, address.c_str(), parsed) != 1 && inet_pton(AF_INET6, address.c_str(), parsed) != 1)
        return false;
    return encType == encryptionNone || (encType == encryptionAes256 && encKey.size() == 32);
}

bool RemoteClient::send(const std::uint8_t* data, std::size_t size)
{
    qlog().eleven("Processing captured packet (%zu bytes) to remote client %s", size, address.c_str());
    return sendQuietly(data, size);
}

bool RemoteClient::sendQuietly(const std::uint8_t* data, std::size_t size)
{
    // Blocking, bounded by SO_SNDTIMEO; a short send leaves the stream unusable.
    const ssize_t sent = ::send(socket, data, size, MSG_NOSIGNAL);
    if (sent == static_cast<ssize_t>(size))
        return true;
    if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
        qlog().info("Remote capture client (%s) does not keep up, disconnected", address.c_str());
    else
        qlog().info("Remote capture client (%s) disconnected", address.c_str());
    return false;
}

bool RemoteClient::hungUp() const
{
    pollfd p = {socket, POLLRDHUP, 0};
    return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) != 0;
}

// --- Connection ----------------------------------------------------------------------

Connection::Connection(const nlohmann::json& section)
{
    std::memset(sendBuffer, 0, sizeof sendBuffer);
    std::memset(stagingBuffer, 0, sizeof stagingBuffer);
    configure(section);
    start();
}

Connection::~Connection()
{
    {
        auto data = lockData();
        qlog().debug("Destructing remote connection on port %d, stopping listening thread", port_);
        running = false;
    }
    {
        std::lock_guard lock(wakeMutex);
        stopping = true;
    }
    wake.notify_all();
    if (acceptHandle.joinable())
        acceptHandle.join();
    if (keepaliveHandle.joinable())
        keepaliveHandle.join();
    {
        // Normally gone with the accept thread; not when it never ran.
        auto data = lockData();
        clients.clear();
    }
    allowlist.clear();
    unchargeMemory(sizeof *this);
}

void Connection::configure(const nlohmann::json& section)
{
    if (!section.is_object())
        return;
    const auto port = section.find("port");
    if (port != section.end() && port->is_number_integer()) {
        // Only a real port: the low 16 bits of anything else would be a port nobody asked for.
        const bool inRange = port->is_number_unsigned() ? port->get<std::uint64_t>() - 1 < 65535
                                                        : port->get<std::int64_t>() >= 1 && port->get<std::int64_t>() <= 65535;
        if (inRange) {
            port_ = static_cast<std::uint16_t>(port->get<std::int64_t>());
        } else {
            qlog().error("Remote capture port %s is not between 1 and 65535, not listening",
                         port->dump().c_str());
            port_ = 0;
        }
    }
    allowlist.clear();
    const auto list = section.find("clients");
    if (list == section.end() || !list->is_array())
        return;
    for (const nlohmann::json& element : *list) {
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
    running = true;
    try {
        acceptHandle = std::thread(&Connection::acceptThread, this);
        keepaliveHandle = std::thread(&Connection::keepaliveThread, this);
    } catch (const std::system_error& e) {
        // The other thread, if it started, ends at its next check.
        running = false;
        qlog().error("Could not start remote connection: %s (%d)", e.what(), e.code().value());
    }
}

bool Connection::isRunning()
{
    auto data = lockData();
    return running;
}

bool Connection::isClientConnected(const std::string& address, std::int32_t encType)
{
    auto data = lockData();
    for (const RemoteClient* client : clients.items())
        if (client->address == address && client->encType == encType)
            return true;
    return false;
}

const RemoteClient* Connection::findAllowedClient(const std::string& address, std::int32_t encType) const
{
    for (const RemoteClient* entry : allowlist.items())
        if (entry->address == address && entry->encType == encType)
            return entry;
    return nullptr;
}

std::size_t Connection::clientCount()
{
    auto data = lockData();
    return clients.size();
}

bool Connection::pause(int ms)
{
    std::unique_lock lock(wakeMutex);
    return !wake.wait_for(lock, std::chrono::milliseconds(ms), [this] { return stopping; });
}

int Connection::openListenSocket()
{
    if (port_ == 0)
        return -1;
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        qlog().error("Remote connection socket could not be opened: %s", std::strerror(errno));
        return -1;
    }
    // No SO_REUSEPORT: a second service on the same port would silently get half the clients.
    const int on = 1;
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
    return fd;
}

void Connection::acceptThread()
{
    const int listener = openListenSocket();
    bool listening = false;
    while (listener >= 0 && isRunning()) {
        if (!listening) {
            listening = ::listen(listener, listenBacklog) == 0;
            if (!listening) {
                qlog().error("Remote connection socket could not listen on port %d: %s", port_, std::strerror(errno));
                pause(1000);
                continue;
            }
        }
        pollfd p = {listener, POLLIN, 0};
        if (::poll(&p, 1, pollStepMs) <= 0)
            continue;
        sockaddr_in peer = {};
        socklen_t length = sizeof peer;
        const int fd = ::accept4(listener, reinterpret_cast<sockaddr*>(&peer), &length, SOCK_CLOEXEC);
        if (fd < 0)
            continue;
        char text[INET_ADDRSTRLEN] = "";
        inet_ntop(AF_INET, &peer.sin_addr, text, sizeof text);
        admit(fd, text);
    }
    {
        auto data = lockData();
        clients.clear();
    }
    closeSocket(listener);
}

bool Connection::readInit(int fd, RemoteMessageHeader& init)
{
    RemoteFramer framer(encryptionNone, "", "");
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(initBudgetMs);
    while (isRunning()) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        // A full buffer without an init never becomes one.
        if (left.count() <= 0 || framer.freeBytes() == 0)
            return false;
        pollfd p = {fd, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), pollStepMs))) <= 0)
            continue;
        const ssize_t received = ::recv(fd, framer.freeSpace(), framer.freeBytes(), MSG_DONTWAIT);
        if (received == 0 || (received < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR))
            return false;
        if (received > 0)
            framer.commit(static_cast<std::size_t>(received));
        if (framer.takeInit(init))
            return true;
    }
    return false;
}

void Connection::admit(int fd, const std::string& address)
{
    // Only an address of the allowlist may hold the accept thread for the init budget.
    bool listed = false;
    for (const RemoteClient* entry : allowlist.items())
        listed = listed || entry->address == address;
    if (!listed) {
        qlog().log(LogKey{address}, logWarning,
                   "Connection to remote capture client %s denied, not in allowlist", address.c_str());
        closeSocket(fd);
        return;
    }
    RemoteMessageHeader init;
    if (!readInit(fd, init)) {
        if (isRunning())
            qlog().log(LogKey{address}, logError,
                       "Connection to remote capture client %s denied, missing init packet", address.c_str());
        closeSocket(fd);
        return;
    }
    const std::int32_t encType = init.encType;
    {
        // A client that reconnects after a crash finds its old connection gone.
        auto data = lockData();
        pruneHungUp();
    }
    if (isClientConnected(address, encType)) {
        qlog().log(LogKey{address}, logWarning,
                   "Connection to remote capture client %s denied, already connected", address.c_str());
        closeSocket(fd);
        return;
    }
    const RemoteClient* entry = findAllowedClient(address, encType);
    if (!entry) {
        qlog().log(LogKey{address}, logWarning,
                   "Connection to remote capture client %s denied, not in allowlist", address.c_str());
        closeSocket(fd);
        return;
    }
    // Sends under the data lock may block the packet path only this long.
    const timeval timeout = {clientSendTimeoutMs / 1000, (clientSendTimeoutMs % 1000) * 1000};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
    std::uint8_t response[remoteBufferSize];
    const std::size_t size = buildInitResponse(response, init, entry->encType, entry->encKey);
    if (size == 0 || ::send(fd, response, size, MSG_NOSIGNAL) != static_cast<ssize_t>(size)) {
        qlog().log(LogKey{address}, logError,
                   "Connection to remote capture client %s failed, no init response sent", address.c_str());
        closeSocket(fd);
        return;
    }
    auto data = lockData();
    if (!running) {
        closeSocket(fd);
        return;
    }
    clients.pushBack(new RemoteClient(entry->address, entry->encType, entry->encKey, fd));
    qlog().info("Connection to remote capture client %s established", address.c_str());
}

void Connection::pruneHungUp()
{
    for (std::uint32_t i = 0; i < clients.size();) {
        if (clients.at(i)->hungUp()) {
            qlog().info("Remote capture client (%s) disconnected", clients.at(i)->address.c_str());
            clients.erase(i);
        } else {
            ++i;
        }
    }
}

void Connection::keepaliveThread()
{
    while (true) {
        {
            auto data = lockData();
            if (!running)
                return;
            pruneHungUp();
            for (std::uint32_t i = 0; i < clients.size();) {
                RemoteClient* client = clients.at(i);
                const std::size_t size = buildKeepAlive(sendBuffer, client->encType);
                if (client->sendQuietly(sendBuffer, size))
                    ++i;
                else
                    clients.erase(i);
            }
        }
        if (!pause(1000))
            return;
    }
}

void Connection::sendToClients(const RemoteMessageHeader& header)
{
    for (std::uint32_t i = 0; i < clients.size();) {
        RemoteClient* client = clients.at(i);
        const std::size_t size = buildMessage(sendBuffer, header, stagingBuffer, client->encType, client->encKey);
        if (size == 0 || client->send(sendBuffer, size))
            ++i;
        else
            clients.erase(i); // the next client moved into this place
    }
}

void Connection::forwardPacket(const Packet& packet)
{
    auto data = lockData();
    if (clients.empty())
        return;
    // Only the stored bytes exist; a cut frame goes with len = capLen so that the
    // record's len still counts the bytes that follow it.
    PacketRecord record;
    record.seconds = static_cast<std::uint32_t>(packet.captureTimestamp().seconds);
    const bool nano = (packet.flags & PacketFlag::nanosecondPrecision) != 0;
    record.fraction = static_cast<std::uint32_t>(nano ? packet.captureTimestamp().nanoseconds
                                                      : packet.captureTimestamp().nanoseconds / 1000);
    record.caplen = packet.capLen();
    record.len = packet.capLen();
    record.source = packet.source;
    record.flags = packet.flags;
    record.segment = packet.segmentID;
    record.interval = packet.interval;
    record.frame = packet.data();
    if (!packet.data() && packet.capLen() > 0)
        return;
    const std::size_t length = encodePacketRecord(record, stagingBuffer, sizeof stagingBuffer);
    if (length == 0) {
        if (!oversizeReported)
            qlog().warning("Frame of %u bytes too long for remote capture clients, not forwarded", packet.capLen());
        oversizeReported = true;
        return;
    }
    RemoteMessageHeader header;
    header.init(RemoteMessageType::packet, encryptionNone, static_cast<std::uint16_t>(length));
    header.toNetworkOrder();
    sendToClients(header);
}

void Connection::forwardMeasurement(const model::Instance& instance, std::int32_t metric, std::int32_t code,
                                    const model::Sample& sample)
{
    if (!forwardedMetric(metric))
        return;
    auto data = lockData();
    if (clients.empty())
        return;
    const PortIdentity identity = instance.portIdentity();
    MeasurementRecord record;
    std::memcpy(record.clockIdentity, identity.clockIdentity.data(), sizeof record.clockIdentity);
    record.portNumber = identity.portNumber;
    record.metric = static_cast<std::uint8_t>(metric);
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
