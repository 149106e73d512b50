/*
 * Formats an event as one syslog line and sends it through a non-blocking socket, waiting in poll
 * against a steady-clock deadline. notify first makes sure the receiver is resolved, then takes
 * the prepared socket, connects it for TCP, builds the text and sends it. Family 0 in the receiver
 * record is the shared sign for "not resolved": a failed connect or send resets the record to it,
 * which makes the next event resolve the address again.
 */
#include "event/Syslog.h"

#include <netdb.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <utility>

#include "foundation/Logger.h"
#include "foundation/Memory.h"

namespace qv2::event::notifier {

namespace {

// Facility 1 (user-level) times 8 plus the syslog severity; none for Trace and the rest.
int priority(std::int32_t severity)
{
    // Error is 1 * 8 + 3 = 11 and debug is 1 * 8 + 7 = 15.
    static constexpr std::pair<std::int32_t, int> table[] = {
        {EventSeverity::error, 11},
        {EventSeverity::warning, 12},
        {EventSeverity::info, 14},
        {EventSeverity::debug, 15},
    };
    for (const auto& [from, pri] : table)
        if (from == severity)
            return pri;
    // No PRI is negative, which makes takes refuse the event and message return a blank text.
    return -1;
}

using Clock = std::chrono::steady_clock;

int remainingMs(Clock::time_point deadline)
{
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    // Clamped at 0 because poll takes a negative time-out as "wait forever"; 0 still checks the
    // socket once.
    return left > 0 ? static_cast<int>(left) : 0;
}

// Waits for events on a non-blocking socket until the deadline; false on time-out
// (errno ETIMEDOUT) or a poll error.
bool waitFor(int fd, short events, Clock::time_point deadline)
{
    // The remaining time is worked out again on each round, so signals that interrupt poll cannot
    // stretch the wait past the deadline.
    for (;;) {
        pollfd p{fd, events, 0};
        const int n = poll(&p, 1, remainingMs(deadline));
        if (n > 0)
            return true;
        if (n == 0) {
            errno = ETIMEDOUT;
            return false;
        }
        if (errno != EINTR)
            return false;
    }
}

bool connectBounded(int fd, const sockaddr* to, socklen_t length)
{
    const auto deadline = Clock::now() + std::chrono::milliseconds(Syslog::ioTimeoutMs);
    if (connect(fd, to, length) == 0)
        return true;
    // A non-blocking connect normally reports EINPROGRESS and goes on in the background; any other
    // error is final.
    if (errno != EINPROGRESS)
        return false;
    if (!waitFor(fd, POLLOUT, deadline))
        return false;
    // Writable only means that the attempt has ended. SO_ERROR holds its outcome, which is copied
    // into errno because notify logs the reason from there.
    int error = 0;
    socklen_t size = sizeof error;
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0)
        return false;
    errno = error;
    return error == 0;
}

// Bytes handed to the socket before the deadline, or -1 on an error.
ssize_t sendBounded(int fd, const std::string& data, const sockaddr* to, socklen_t length)
{
    // One deadline covers the whole message, so a receiver that drains a few bytes at a time
    // cannot renew it.
    const auto deadline = Clock::now() + std::chrono::milliseconds(Syslog::ioTimeoutMs);
    std::size_t sent = 0;
    while (sent < data.size()) {
        // MSG_NOSIGNAL turns a connection closed by the peer into an EPIPE error; otherwise
        // SIGPIPE would by default end the process.
        const ssize_t n = to ? sendto(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL, to, length)
                             : send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
        if (n >= 0) {
            sent += static_cast<std::size_t>(n);
            continue;
        }
        if (errno == EINTR)
            continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK)
            return -1;
        // The socket buffer is full. If it does not drain in time, the short count goes back and
        // notify counts anything below the full length as a failure.
        if (!waitFor(fd, POLLOUT, deadline))
            return static_cast<ssize_t>(sent);
    }
    return static_cast<ssize_t>(sent);
}

void closeSocket(int fd)
{
    shutdown(fd, SHUT_RDWR);
    close(fd);
}

} // namespace

bool resolveHostIPv4(const std::string& host, AddressRecord& record)
{
    // Cleared first, so a failed lookup leaves family 0 and no stale address.
    record = AddressRecord{};
    addrinfo hints{};
    hints.ai_family = AF_INET;
    // Naming one socket type keeps getaddrinfo from listing each address once per type. Only the
    // address is used, so the result serves UDP as well.
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    addrinfo* found = nullptr;
    if (getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0 || !found)
        return false;
    std::memcpy(&record.generic, found->ai_addr, std::min<std::size_t>(found->ai_addrlen, sizeof record));
    freeaddrinfo(found);
    return true;
}

Syslog::Syslog(const nlohmann::json& element) : Notifier(Notifier::syslog, element)
{
    configure(element);
    // An address is known now. A host name (looked up for IPv4 only) waits for the sending
    // thread, as the lookup may wait on the network.
    AddressRecord literal;
    // The literal is only a test; findReceiver parses the text again into the member. Knowing the
    // family here lets prepareSocket make a socket that fits an IPv6 receiver from the start.
    if (isValidAddress(address, literal) && findReceiver())
        socketFamily = receiver.family();
    prepareSocket();
    chargeMemory(sizeof(Syslog));
}

void Syslog::prepare()
{
    if (receiver.family() == 0)
        findReceiver();
}

bool Syslog::findReceiver()
{
    // Both calls fill receiver, and their results are ignored because the family checked below
    // decides.
    if (!isValidAddress(address, receiver))
        resolveHostIPv4(address, receiver);
    if (receiver.family() == AF_INET) {
        // The lookup was given no service, so the port is set here, in network byte order.
        receiver.ipv4.sin_port = htons(port);
        return true;
    }
    if (receiver.family() == AF_INET6) {
        receiver.ipv6.sin6_port = htons(port);
        return true;
    }
    // Any other family is wiped, so that the tests for family 0 in prepare and notify hold.
    receiver = AddressRecord{};
    return false;
}

Syslog::~Syslog()
{
    dropSocket();
    unchargeMemory(sizeof(Syslog));
}

void Syslog::prepareSocket()
{
    if (socketFd >= 0)
        return;
    socketFd = socket(socketFamily, (tcp ? SOCK_STREAM : SOCK_DGRAM) | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
}

void Syslog::dropSocket()
{
    if (socketFd >= 0)
        close(socketFd);
    socketFd = -1;
}

int Syslog::takeSocket(int family)
{
    // A socket of one family cannot reach an address of the other, so it is replaced.
    if (family != socketFamily) {
        dropSocket();
        socketFamily = family;
    }
    // Does nothing while a socket is held, and tries again when an earlier attempt failed. For TCP
    // the descriptor then passes to notify, which has to close it; the UDP one stays owned by this
    // object.
    prepareSocket();
    // A TCP socket serves one message; the UDP one stays.
    return tcp ? std::exchange(socketFd, -1) : socketFd;
}

void Syslog::configure(const nlohmann::json& element)
{
    const auto config = element.is_object() ? element.find("config") : element.end();
    if (!element.is_object() || config == element.end() || !config->is_object())
        return;
    // Reset only once a "config" object is found: without one the current values stay, with one
    // each missing or mistyped key falls back to its default.
    address.clear();
    port = 514;
    tcp = false;
    if (const auto it = config->find("address"); it != config->end() && it->is_string())
        address = it->get<std::string>();
    if (const auto it = config->find("protocol"); it != config->end() && it->is_string())
        tcp = strcasecmp(it->get_ref<const std::string&>().c_str(), "tcp") == 0;
    // A negative, fractional or too large number is ignored: 70000 leaves the port at 514.
    if (const auto it = config->find("port"); it != config->end() && it->is_number_unsigned() &&
                                              it->get<std::uint64_t>() <= 0xFFFF)
        port = static_cast<std::uint16_t>(it->get<std::uint64_t>());
}

std::string Syslog::message(const EventSnapshot& event) const
{
    const int pri = priority(event.severity);
    if (pri < 0)
        return {};
    const time_t t = static_cast<time_t>(event.seconds);
    tm parts{};
    gmtime_r(&t, &parts);
    char time[40];
    const std::size_t n = std::strftime(time, sizeof time, "%FT%T", &parts);
    // Cut to milliseconds, not rounded: 45999999 nanoseconds give ".045Z".
    std::snprintf(time + n, sizeof time - n, ".%03lldZ", static_cast<long long>(event.nanoseconds / 1000000));
    std::string text = "<" + std::to_string(pri) + ">1 " + time + " ";
    // Zero-filled and passed one byte short, so the name is terminated even if gethostname cuts it
    // off.
    char host[64] = {};
    if (gethostname(host, sizeof host - 1) == 0)
        text += blankControls(host) + " ";
    // The lone dashes are the nil values for PROCID and structured data. The counter is only read
    // here; notify advances it.
    text += "quorvane-service - ID" + std::to_string(messageCounter) + " - " + blankControls(event.brief);
    return text;
}

bool Syslog::takes(const EventSnapshot& event) const
{
    return priority(event.severity) >= 0;
}

bool Syslog::notify(const EventSnapshot& event)
{
    if (receiver.family() == 0 && !findReceiver()) {
        qlog().error("Syslog client socket could not be setup: Invalid hostname/address");
        return false;
    }
    const socklen_t length = receiver.family() == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
    const int fd = takeSocket(receiver.family());
    if (fd < 0) {
        qlog().error("Syslog client socket could not be opened: %s", std::strerror(errno));
        return false;
    }
    // The connection ends with its message; the socket for the next is made at once.
    const auto endConnection = [this, fd] {
        if (!tcp)
            return;
        closeSocket(fd);
        prepareSocket();
    };
    if (tcp && !connectBounded(fd, &receiver.generic, length)) {
        // Saved at once, since building the log text may change errno.
        const int error = errno;
        qlog().error("Could not connect to remote syslog server %s: %s", blankControls(address).c_str(),
                     std::strerror(error));
        endConnection();
        receiver = AddressRecord{};  // the name may lead elsewhere by the next event
        return false;
    }
    const std::string text = message(event);
    // The TCP socket is already taken and connected, so this exit has to end the connection too.
    if (text.empty()) {
        endConnection();
        return false;
    }
    // Counted before sending, so a message that fails still uses up its number.
    ++messageCounter;
    lastMessage = text;
    const ssize_t sent = tcp ? sendBounded(fd, text, nullptr, 0) : sendBounded(fd, text, &receiver.generic, length);
    const int error = errno;
    // An error gives -1 and a time-out a short count; neither equals the text's length. A short
    // count is logged as ETIMEDOUT.
    const bool whole = sent == static_cast<ssize_t>(text.size());
    const char* scheme = tcp ? "tcp" : "udp";
    const std::string shown = blankControls(address);
    if (whole)
        qlog().debug("Syslog notification (%s://%s:%u) successfully sent", scheme, shown.c_str(),
                     static_cast<unsigned>(port));
    else
        qlog().error("Syslog notification (%s://%s:%u) could not be sent: %s", scheme, shown.c_str(),
                     static_cast<unsigned>(port), std::strerror(sent < 0 ? error : ETIMEDOUT));
    endConnection();
    if (!whole)
        receiver = AddressRecord{};
    return whole;
}

} // namespace qv2::event::notifier
