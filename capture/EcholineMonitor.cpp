// The Echoline Monitor thread and its parts (see EcholineMonitor.h).
//
// Service calls used: lockData (set-up, known-node refresh, each completed exchange),
// Quorvane::inventory, Quorvane::current (findInstanceByAddress, instances),
// Instance::addSample, Capture::isRunning. Sending and receiving happen without a lock.
#include "capture/EcholineMonitor.h"

#include <arpa/inet.h>
#include <linux/errqueue.h>
#include <linux/if_ether.h>
#include <linux/net_tstamp.h>
#include <linux/sockios.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>

#include "capture/Capture.h"
#include "capture/Inventory.h"
#include "capture/ManagementSender.h"
#include "capture/PtpVocabulary.h"
#include "core/Quorvane.h"
#include "foundation/Logger.h"
#include "foundation/Memory.h"
#include "foundation/NetworkOrder.h"
#include "foundation/WallClock.h"
#include "model/Dataset.h"
#include "model/Device.h"
#include "model/Instance.h"
#include "model/PtpTypes.h"
#include "model/Scope.h"

namespace qv2::capture {

namespace {

constexpr std::int64_t second = 1000000000;
// PTP sends event messages (here Delay_Req and Sync) to UDP port 319 and general ones (Follow_Up,
// Delay_Resp) to 320. One exchange over IP therefore needs a socket on each port; over Ethernet a
// single packet socket sees both kinds.
constexpr std::uint16_t eventPort = 319;
constexpr std::uint16_t monitorGeneralPort = 320;
constexpr int sendStampWaitMs = 20;
// Messages read from one socket in one pass: a flood cannot hold the thread.
constexpr int maxReadsPerSocket = 256;
// Metrics of Instance::addSample.
constexpr std::int32_t measuredOffsetMetric = 4;
constexpr std::int32_t measuredDelayMetric = 6;

std::mutex sourceMutex;
TimestampInfoSource timestampInfoSource;  // sourceMutex

// Clamps instead of wrapping, so a node that states an absurd time gives a sample at the limit of
// the range rather than a plausible value with the wrong sign.
std::int64_t saturate(__int128 value)
{
    if (value > INT64_MAX)
        return INT64_MAX;
    if (value < INT64_MIN)
        return INT64_MIN;
    return static_cast<std::int64_t>(value);
}

std::int64_t timespecNs(const timespec& ts)
{
    return static_cast<std::int64_t>(ts.tv_sec) * second + ts.tv_nsec;
}

// A 10-byte PTP timestamp as ns; false when nanoseconds are out of range or the value does
// not fit. A zero timestamp gives 0 (not set).
bool readTimestamp(const std::uint8_t* p, std::int64_t& ns)
{
    // The seconds field has 48 bits, so the product can reach about 2.8e23 while 64 signed bits
    // end near 9.2e18. Anything above 9223372036 s fails the multiplication check below and the
    // whole message is refused.
    const std::int64_t seconds = readSeconds48(p);
    const std::uint32_t nanoseconds = readU32(p + 6);
    if (nanoseconds >= second)
        return false;
    std::int64_t product = 0;
    if (__builtin_mul_overflow(seconds, second, &product) || __builtin_add_overflow(product, nanoseconds, &ns))
        return false;
    return true;
}

// The stamp of an SO_TIMESTAMPING control message: the software one (Socket mode) or the
// raw hardware one (Hardware mode, which needs the whole three-stamp message). 0 when none.
std::int64_t controlStamp(msghdr& message, std::int32_t mode)
{
    for (cmsghdr* c = CMSG_FIRSTHDR(&message); c; c = CMSG_NXTHDR(&message, c)) {
        // Other control messages may come with the packet, so the walk goes on until the
        // time-stamping one turns up. That first one decides the result, even when it yields 0.
        if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SO_TIMESTAMPING)
            continue;
        const std::size_t size = c->cmsg_len - CMSG_LEN(0);
        scm_timestamping stamps{};
        std::memcpy(&stamps, CMSG_DATA(c), std::min(size, sizeof stamps));
        // The kernel fills three stamps: index 0 is the software one and index 2 the raw hardware
        // one. They come from different clocks, so a missing hardware stamp gives 0 here and is
        // not replaced by the software stamp.
        if (mode == TimestampMode::hardware)
            return size >= sizeof stamps ? timespecNs(stamps.ts[2]) : 0;
        return size >= sizeof(timespec) ? timespecNs(stamps.ts[0]) : 0;
    }
    return 0;
}

// The text is the key by which receiveReply finds the node, so it must be spelled as
// MonitorNode::address is: inet_ntop form for IP, lower-case hex with colons for a MAC. An unknown
// family or a link address that is not 6 bytes long gives an empty text.
std::string senderText(const sockaddr_storage& from)
{
    char text[INET6_ADDRSTRLEN] = {};
    switch (from.ss_family) {
    case AF_INET:
        inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in&>(from).sin_addr, text, sizeof text);
        break;
    case AF_INET6:
        inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6&>(from).sin6_addr, text, sizeof text);
        break;
    case AF_PACKET: {
        const auto& link = reinterpret_cast<const sockaddr_ll&>(from);
        if (link.sll_halen != 6)
            return {};
        const unsigned char* m = link.sll_addr;
        std::snprintf(text, sizeof text, "%02x:%02x:%02x:%02x:%02x:%02x", m[0], m[1], m[2], m[3], m[4], m[5]);
        break;
    }
    default:
        break;
    }
    return text;
}

// The pointer goes into the vector and holds only until nodes are added or removed. The monitor
// thread changes its lists in refreshKnownNodes, between passes of reading, so a reply's node
// stays valid through finishExchange.
MonitorNode* findNode(std::vector<MonitorNode>& nodes, const std::string& address)
{
    for (MonitorNode& node : nodes)
        if (node.address == address)
            return &node;
    return nullptr;
}

// True for a filter that stamps PTPv2 event messages over Ethernet as well as over UDP. The
// layer-specific filters would leave one of the two transports without receive stamps.
bool coversBothFamilies(int filter)
{
    return filter == HWTSTAMP_FILTER_ALL || filter == HWTSTAMP_FILTER_PTP_V2_EVENT;
}

} // namespace

// --- Time-stamp mode ---------------------------------------------------------------

void setTimestampInfoSource(TimestampInfoSource source)
{
    // The same mutex is held while setUp calls the source, so a source must not call this function
    // itself: it would wait for its own lock.
    std::lock_guard lock(sourceMutex);
    timestampInfoSource = std::move(source);
}

// Hardware stamping is all or nothing: send, receive and raw stamps and a switchable transmitter
// must all be offered, otherwise -1, which makes setUp give up with an error rather than measure
// with another clock. Without the wish for hardware the choice falls from kernel socket stamps to
// plain clock reads (system).
std::int32_t chooseTimestampMode(bool hardwareWanted, const ethtool_ts_info& info)
{
    constexpr std::uint32_t hardware =
        SOF_TIMESTAMPING_TX_HARDWARE | SOF_TIMESTAMPING_RX_HARDWARE | SOF_TIMESTAMPING_RAW_HARDWARE;
    constexpr std::uint32_t software =
        SOF_TIMESTAMPING_TX_SOFTWARE | SOF_TIMESTAMPING_RX_SOFTWARE | SOF_TIMESTAMPING_SOFTWARE;
    if (hardwareWanted)
        return (info.tx_types & (1u << HWTSTAMP_TX_ON)) && (info.so_timestamping & hardware) == hardware
                   ? TimestampMode::hardware
                   : -1;
    return (info.so_timestamping & software) == software ? TimestampMode::socket : TimestampMode::system;
}

bool enableHardwareStamping(int fd, const std::string& interfaceName, std::uint32_t rxFilters)
{
    ifreq request{};
    hwtstamp_config config{};
    std::strncpy(request.ifr_name, interfaceName.c_str(), IFNAMSIZ - 1);
    request.ifr_data = reinterpret_cast<char*>(&config);
    // Other programs (ptp4l, a second capture) may share the device: never narrow its filter.
    if (ioctl(fd, SIOCGHWTSTAMP, &request) == 0 && config.tx_type == HWTSTAMP_TX_ON &&
        coversBothFamilies(config.rx_filter))
        return true;
    // When reading the present configuration failed, config is still zero, so no filter counts as
    // present. The order of preference is then the filter already set if it is wide enough, the
    // PTPv2 event filter if the driver lists it, and stamping everything as the last resort.
    int filter = HWTSTAMP_FILTER_ALL;
    if (coversBothFamilies(config.rx_filter))
        filter = config.rx_filter;
    else if (rxFilters & (1u << HWTSTAMP_FILTER_PTP_V2_EVENT))
        filter = HWTSTAMP_FILTER_PTP_V2_EVENT;
    config = hwtstamp_config{};
    config.tx_type = HWTSTAMP_TX_ON;
    config.rx_filter = filter;
    request.ifr_data = reinterpret_cast<char*>(&config);
    // On failure errno is left for the caller, whose error message prints it.
    return ioctl(fd, SIOCSHWTSTAMP, &request) == 0;
}

// --- Sockets -------------------------------------------------------------------------

bool EcholineMonitorSocket::openSock(const std::string& interfaceName, int interfaceIndex, int family,
                                     std::uint32_t rxFilters, std::int32_t mode)
{
    qlog().debug("EcholineMonitorSocket::openSock");
    // Opening doubles as renewal: an old descriptor goes first, and the traffic marks start afresh
    // so that needsRenewal judges the new socket by its own history. The two logging flags outlive
    // the reopening.
    close();
    openTime = realtimeNanoseconds();
    sent = received = false;
    lastSend = lastReceive = 0;
    const char* name = interfaceName.c_str();
    const char* familyName = socketFamilyName(family);
    const auto fail = [&](const char* format) {
        // errno is saved first because logging and close() may change it. errorLogged then keeps a
        // socket that fails on every attempt from repeating its message; the next successful
        // opening arms it again.
        const int error = errno;
        if (!errorLogged)
            qlog().error(format, name, familyName, std::strerror(error));
        close();
        errorLogged = true;
        openLogged = false;
        return false;
    };
    // A SOCK_DGRAM packet socket leaves the link header to the kernel, so Ethernet payloads start
    // at the PTP header just as UDP payloads do, and one parser serves both.
    socket = family == AF_PACKET ? ::socket(AF_PACKET, SOCK_DGRAM, htons(ETH_P_1588))
                                 : ::socket(family, SOCK_DGRAM, IPPROTO_UDP);
    if (socket < 0)
        return fail("Could not open Echoline Monitor socket on %s (%s): %s");
    const int one = 1, zero = 0;
    // Without this the IPv6 wildcard socket would also claim the IPv4 side of the port and collide
    // with the separate IPv4 socket.
    if (family == AF_INET6 && setsockopt(socket, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one) != 0)
        return fail("Echoline Monitor socket on %s (%s) could not set option IPV6_V6ONLY: %s");
    // Has to be set before bind, or the call fails when another PTP program on this host already
    // holds the port and allows sharing.
    if (setsockopt(socket, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0)
        return fail("Echoline Monitor socket on %s (%s) could not set option SO_REUSEADDR: %s");
    // A wildcard-bound socket would otherwise get every group the host joined (the
    // management thread joins the PTP groups): only our unicast answers are wanted.
    if (family == AF_INET)
        setsockopt(socket, IPPROTO_IP, IP_MULTICAST_ALL, &zero, sizeof zero);
    else if (family == AF_INET6)
        setsockopt(socket, IPPROTO_IPV6, IPV6_MULTICAST_ALL, &zero, sizeof zero);
    // The stamping mode also picks the port: ensureOpen passes TimestampMode::none for the general
    // slots. The packet socket has no port and ignores it.
    const std::uint16_t port = mode > 0 ? eventPort : monitorGeneralPort;
    AddressRecord local;
    socklen_t localLength = 0;
    if (family == AF_INET) {
        local.ipv4.sin_family = AF_INET;
        local.ipv4.sin_port = htons(port);
        local.ipv4.sin_addr.s_addr = htonl(INADDR_ANY);
        localLength = sizeof(sockaddr_in);
    } else if (family == AF_INET6) {
        local.ipv6.sin6_family = AF_INET6;
        local.ipv6.sin6_port = htons(port);
        local.ipv6.sin6_addr = in6addr_any;
        local.ipv6.sin6_scope_id = static_cast<std::uint32_t>(std::max(interfaceIndex, 0));
        localLength = sizeof(sockaddr_in6);
    } else {
        local.link.sll_family = AF_PACKET;
        local.link.sll_protocol = htons(ETH_P_1588);
        local.link.sll_ifindex = interfaceIndex;
        localLength = sizeof(sockaddr_ll);
    }
    if (bind(socket, &local.generic, localLength) != 0)
        return fail("Echoline Monitor socket on %s (%s) could not be bound: %s");
    // The IP sockets are bound to the wildcard address, so this is what ties them to one
    // interface; without it answers from a second network could be taken for answers on this one.
    if (setsockopt(socket, SOL_SOCKET, SO_BINDTODEVICE, name, static_cast<socklen_t>(interfaceName.size())) != 0)
        return fail("Echoline Monitor socket on %s (%s) could not be bound to interface: %s");
    std::uint32_t flags = 0;
    if (mode == TimestampMode::hardware) {
        if (!enableHardwareStamping(socket, interfaceName, rxFilters))
            return fail("Echoline Monitor socket on %s (%s) hardware timestamp config could not be applied: %s");
        // Software stamps are requested next to the hardware ones, but in this mode controlStamp
        // reads the raw hardware entry alone.
        flags = SOF_TIMESTAMPING_TX_HARDWARE | SOF_TIMESTAMPING_TX_SOFTWARE | SOF_TIMESTAMPING_RX_HARDWARE |
                SOF_TIMESTAMPING_RX_SOFTWARE | SOF_TIMESTAMPING_SOFTWARE | SOF_TIMESTAMPING_RAW_HARDWARE;
    } else if (mode == TimestampMode::socket) {
        flags = SOF_TIMESTAMPING_TX_SOFTWARE | SOF_TIMESTAMPING_RX_SOFTWARE | SOF_TIMESTAMPING_SOFTWARE;
    }
    // This failure is handled apart from the fail helper because its message also prints the
    // flags. The outcome is the same: socket closed, error logged once, false returned.
    if (flags != 0 && setsockopt(socket, SOL_SOCKET, SO_TIMESTAMPING, &flags, sizeof flags) != 0) {
        const int error = errno;
        if (!errorLogged)
            qlog().error("Echoline Monitor socket on %s (%s) could not set option SO_TIMESTAMPING (%08x): %s", name,
                         familyName, flags, std::strerror(error));
        close();
        errorLogged = true;
        openLogged = false;
        return false;
    }
    if (!openLogged)
        qlog().debug("Echoline Monitor socket on %s (%s) opened, successfully", name, familyName);
    openLogged = true;
    errorLogged = false;
    return true;
}

// Three cases, each with its own clock. A socket that never got an answer is reopened after 360 s.
// One that receives but does not send, as the general sockets do, is reopened 60 s after its last
// answer. One that does both is reopened when its last send lies more than 60 s after its last
// answer, so a long request interval alone, with nothing sent since, does not trigger it.
bool EcholineMonitorSocket::needsRenewal(std::int64_t now) const
{
    if (!received)
        return now - openTime > 360 * second;
    if (!sent)
        return now - lastReceive > 60 * second;
    return lastSend - lastReceive > 60 * second;
}

// May be called repeatedly: a closed socket is marked by -1 and left alone. The traffic marks stay
// as they are until openSock resets them.
void EcholineMonitorSocket::close()
{
    if (socket < 0)
        return;
    shutdown(socket, SHUT_RDWR);
    ::close(socket);
    socket = -1;
}

// --- Requests and answers --------------------------------------------------------------

std::vector<std::uint8_t> monitorRequestTemplate(const std::array<std::uint8_t, 6>& mac, std::uint16_t portNumber,
                                                 bool legacy)
{
    // Header (34 bytes) and an origin timestamp of 10 zero bytes put the first TLV at 44. The
    // recent form adds three TLVs of 10 bytes and ends at 74, the legacy form three bare 4-byte
    // TLV headers and ends at 56; both length constants must leave room for that.
    std::vector<std::uint8_t> m(legacy ? legacyMonitorRequestLength : monitorRequestLength, 0);
    m[0] = 0x01;  // Delay_Req
    m[1] = 0x02;
    writeU16(&m[2], static_cast<std::uint16_t>(m.size()));
    m[6] = 0x04;  // unicastFlag
    const auto identity = ownRequestClockIdentity(mac);
    // The sender's port identity is our own made-up clock identity plus a port number derived from
    // the interface, so requests can be told from those of real PTP clocks.
    std::memcpy(&m[20], identity.data(), 8);
    writeU16(&m[28], portNumber);
    // Control field of a Delay_Req, followed by the log message interval, for which 0x7F is the
    // value PTP prescribes in unicast messages.
    m[32] = 0x01;
    m[33] = 0x7F;
    if (legacy) {
        // Monitoring, MTIE and clock offset requests in their own TLV types, no data.
        writeU16(&m[44], 0x21FE);
        writeU16(&m[48], 0x2200);
        writeU16(&m[52], 0x2202);
    } else {
        for (std::uint8_t subType : {1, 3, 5}) {
            // Integer division maps the sub-types 1, 3 and 5 to the places 0, 1 and 2, hence to
            // the offsets 44, 54 and 64. The length 6 covers the three organization bytes and the
            // three sub-type bytes, of which the upper two stay zero.
            std::uint8_t* tlv = &m[44 + 10 * (subType / 2)];
            writeU16(tlv, 0x0003);  // ORGANIZATION_EXTENSION
            writeU16(tlv + 2, 6);
            tlv[4] = 0x7A;
            tlv[5] = 0xD3;
            tlv[6] = 0x51;
            tlv[9] = subType;
        }
    }
    return m;
}

// The templates are shared by all nodes of a kind, so both fields that differ between requests
// must be written before each send. Offsets 4 and 30 are the header's domain number and sequence
// id.
void setMonitorRequest(std::vector<std::uint8_t>& request, std::uint8_t domain, std::uint16_t sequenceId)
{
    request[4] = domain;
    writeU16(&request[30], sequenceId);
}

void MonitorRequest::computeOffset(std::uint16_t utcOffset)
{
    // Differences and sums are formed in 128 bits because t2, t3 and the corrections come from the
    // network and could overflow 64 bits. Clamping happens only when the results are stored.
    __int128 node2 = t2, node3 = t3;
    // The node's stamps are PTP time (TAI); ours are UTC unless they come from the adapter.
    if (timestampMode != TimestampMode::hardware && utcOffset != 0 && utcOffset != 0xFFFF) {
        node2 -= static_cast<__int128>(utcOffset) * second;
        node3 -= static_cast<__int128>(utcOffset) * second;
    }
    // Forward is our request's way to the node, backward the Sync's way to us. With t1 = 1000, t2
    // = 1600, t3 = 2000, t4 = 2400 and no corrections they are 600 and 400, the mean delay is 500
    // and the offset 400 - 500 = -100: the node's clock is 100 ns ahead of ours. A negative offset
    // means the node is ahead. An asymmetric path shows up in the offset, since both ways are
    // assumed equal.
    const __int128 forward = node2 - t1 - timeIntervalToNanoseconds(correctionA);
    const __int128 backward = t4 - node3 - timeIntervalToNanoseconds(correctionB);
    const __int128 mean = (forward + backward) / 2;
    delayForward = saturate(forward);
    delayBackward = saturate(backward);
    meanPathDelay = saturate(mean);
    offset = saturate(backward - mean);
}

// Takes one received message and files its stamp under the pending request it answers, found by
// sender address and sequence id. The three answers may come in either order and over two sockets,
// so each fills its own fields, and complete is reported by whichever arrives last. Nothing is
// removed here: the caller passes a complete request on to finishExchange.
ReplyOutcome receiveReply(std::vector<MonitorNode>& known, std::vector<MonitorNode>& specific,
                          const std::uint8_t* bytes, std::size_t length, const std::string& sender,
                          std::int64_t rxStamp, std::int32_t mode)
{
    ReplyOutcome outcome;
    // Header and the 10-byte stamp after it; 34 to 43 bytes would put the stamp past the end.
    if (!bytes || length < 44 || !(bytes[6] & 0x04))
        return outcome;
    // The message type is the low half of the first byte; the upper half belongs to another field
    // and is ignored.
    const int type = bytes[0] & 0x0F;
    if (type != 0x0 && type != 0x8 && type != 0x9)
        return outcome;
    std::int64_t stamp = 0;
    if (!readTimestamp(bytes + 34, stamp))
        return outcome;
    // The receive stamp matters for a Sync alone, as it becomes t4. Follow_Up and Delay_Resp pass
    // with 0, which is what the general sockets deliver when stamps come from the kernel or the
    // adapter.
    if (type == 0x0 && rxStamp == 0) {
        qlog().log(LogKey{sender}, logWarning, "Could not get %s Timestamp (rx) for Echoline Monitor response from %s",
                   timestampModeName(mode), sender.c_str());
        outcome.result = ReplyResult::noStamp;
        return outcome;
    }
    MonitorNode* node = findNode(known, sender);
    if (!node)
        node = findNode(specific, sender);
    const std::uint16_t sequenceId = readU16(bytes + 30);
    outcome.result = ReplyResult::unmatched;
    if (!node)
        return outcome;
    auto it = std::find_if(node->requests.begin(), node->requests.end(),
                           [&](const MonitorRequest& r) { return r.sequenceId == sequenceId; });
    if (it == node->requests.end())
        return outcome;
    MonitorRequest& request = *it;
    const std::int64_t correction = readI64(bytes + 8);
    // The return path has two contributions when the node is two-step: the corrections of its Sync
    // and of its Follow_Up are added up. The sum stops at the 64-bit limit instead of wrapping.
    const auto addCorrection = [&](std::int64_t& sum) {
        if (__builtin_add_overflow(sum, correction, &sum))
            sum = correction < 0 ? INT64_MIN : INT64_MAX;
    };
    switch (type) {
    case 0x9:  // Delay_Resp: when the node received our request
        // The first usable answer counts; a repeat leaves t2 and its correction untouched, so the
        // two stay a pair from one message.
        if (stamp != 0 && request.t2 == 0) {
            request.t2 = stamp;
            request.correctionA = correction;
        }
        break;
    case 0x8:  // Follow_Up: when the node sent its Sync
        if (stamp != 0 && request.t3 == 0) {
            request.t3 = stamp;
            addCorrection(request.correctionB);
        }
        break;
    default: {  // Sync; a second one would count its correction twice
        // A two-step node sends the exact time later in a Follow_Up, so the stamp in its Sync is
        // not used. A one-step Sync must carry the time itself and is passed over when it is zero.
        const bool twoStep = bytes[6] & 0x02;
        if (request.syncSeen || (!twoStep && stamp == 0))
            break;
        request.syncSeen = true;
        if (!twoStep)
            request.t3 = stamp;
        request.t4 = rxStamp;
        addCorrection(request.correctionB);
        break;
    }
    }
    outcome.node = node;
    outcome.request = static_cast<std::size_t>(it - node->requests.begin());
    outcome.result = request.isComplete() ? ReplyResult::complete : ReplyResult::matched;
    return outcome;
}

// Ends one exchange: takes the request off the node, computes the offset and adds two samples to
// the node's instance in the model. The caller must not hold the data lock, which is taken here,
// and the index is stale once this returns.
void finishExchange(MonitorNode& node, std::size_t index)
{
    if (index >= node.requests.size())
        return;
    // Copied before the erase, which destroys the element; the computation below works on the
    // copy.
    MonitorRequest request = node.requests[index];
    node.requests.erase(node.requests.begin() + static_cast<std::ptrdiff_t>(index));
    // Any completed exchange breaks the row of timeouts that would otherwise make
    // expireMonitorRequests switch the request form.
    node.timeouts = 0;
    // The first exchange with a node may have waited for its address to resolve: its
    // stamps measure that wait, not the path.
    if (!node.primed) {
        node.primed = true;
        qlog().debug("Echoline Monitor response from %s complete, first exchange with the node: no sample",
                     node.address.c_str());
        return;
    }
    Quorvane* service = Quorvane::getInstance();
    {
        auto data = lockData();
        model::Instance* instance = service ? service->current.findInstanceByAddress(node.address, nullptr) : nullptr;
        // An offset of 0xFFFF means the UTC offset is not known, and computeOffset would then
        // apply none: with 37 s between TAI and UTC, a sample of about 37 s. The wait is confined
        // to nodes that have no offset sample yet, and the lock is released meanwhile so that the
        // model can take in messages.
        if (instance && instance->utcOffset == 0xFFFF && instance->series[measuredOffsetMetric].empty()) {
            // The node's first answers may be on their way into the model: give them a moment.
            data.unlock();
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            data.lock();
            // The model may have changed while the lock was free, so the earlier pointer is
            // dropped and the instance is looked up again; it may be gone, in which case no sample
            // is stored.
            instance = service->current.findInstanceByAddress(node.address, nullptr);
        }
        request.computeOffset(instance ? instance->utcOffset : 0);
        if (instance) {
            instance->addSample(measuredOffsetMetric, request.timestampMode, request.offset, 0);
            instance->addSample(measuredDelayMetric, request.timestampMode, request.meanPathDelay, 0);
        }
    }
    qlog().debug("Echoline Monitor response from %s complete, measured offset: %s", node.address.c_str(),
                 intervalText(request.offset).c_str());
}

void Capture::expireMonitorRequests(std::vector<MonitorNode>& nodes, std::int64_t now)
{
    for (MonitorNode& node : nodes) {
        for (auto it = node.requests.begin(); it != node.requests.end();) {
            // A request expires at an age of one full second. As sendDue sends nothing to a node
            // with a pending request, this also limits how long a silent node holds up its next
            // request.
            if (now - it->sendTime <= 999999999) {
                ++it;
                continue;
            }
            qlog().debug("Echoline Monitor request (%u) to %s timed out", static_cast<unsigned>(it->sequenceId),
                         node.address.c_str());
            // Only requests in the node's present form count, so a leftover from before a switch
            // does not speak against the new form.
            if (it->legacy == node.legacy)
                ++node.timeouts;
            it = node.requests.erase(it);
        }
        // The third timeout in a row switches. A node that answers neither form thus alternates,
        // three requests in one and three in the other, until a complete exchange resets the
        // count.
        if (node.timeouts > 2) {
            qlog().info("%u consecutive timeouts of Echoline Monitor requests to %s, switching %s", node.timeouts,
                        node.address.c_str(), node.legacy ? "back to recent mode" : "to legacy mode");
            node.legacy = !node.legacy;
            node.timeouts = 0;
            node.sequenceId = 0;
        }
    }
}

// --- The thread ------------------------------------------------------------------------

namespace {

// Socket slots, in the order they are read.
enum Slot { ethernet = 0, ipv4Event = 1, ipv4General = 2, ipv6Event = 3, ipv6General = 4, slotCount = 5 };

// The state of one monitor thread. After setUp everything here is used by that thread alone and
// needs no lock; the model is reached only in refreshKnownNodes and finishExchange, which take the
// data lock themselves. Each pass expires old requests, sends those due, then reads answers for at
// most about 100 ms of waiting.
class Monitor {
public:
    Monitor(Capture& capture, std::string interfaceName) : capture(capture), interfaceName(std::move(interfaceName)) {}

    bool setUp();
    void pass();

private:
    void refreshKnownNodes();
    void sendDue(std::vector<MonitorNode>& nodes, std::int64_t now, std::int64_t& lastRunningCheck);
    void sendRequest(MonitorNode& node);
    bool ensureOpen(Slot slot, std::int64_t now);
    // Our send stamp of request from the socket's error queue; 0 when none came in 20 ms.
    std::int64_t sendStamp(int fd, const std::uint8_t* request, std::size_t length);
    void drainErrorQueue(int fd);
    void receive();
    void readSocket(Slot slot, std::int64_t passTime);

    Capture& capture;
    std::string interfaceName;
    MonitorSettings settings;
    std::vector<MonitorNode> known;
    int interfaceIndex = -1;
    std::array<std::uint8_t, 6> mac{};
    std::string macText;
    std::int32_t mode = TimestampMode::system;
    std::uint32_t rxFilters = 0;
    std::array<EcholineMonitorSocket, slotCount> sockets;
    std::vector<std::uint8_t> recent, legacy;
    // Starts at the refresh threshold so that the very first pass already loads the known nodes.
    int refreshCounter = 10;
};

bool Monitor::setUp()
{
    ethtool_ts_info info{};
    bool hardwareWanted = false;
    {
        auto data = lockData();
        // A copy: the thread works on it without the lock and keeps the pending requests of the
        // specific nodes in it. Settings changed later take effect when a new monitor thread runs
        // setUp.
        settings = capture.echolineMonitor;
        hardwareWanted = capture.hardwareTimestamps;
        if (!settings.enabled)
            return false;
        Quorvane* service = Quorvane::getInstance();
        net::Inventory* inventory = service ? service->inventory : nullptr;
        const net::NetworkInterface* record = inventory ? inventory->findByName(interfaceName) : nullptr;
        if (!record) {
            qlog().error("Error while trying to open Echoline Monitor socket: Interface %s could not be found",
                         interfaceName.c_str());
            return false;
        }
        interfaceIndex = record->index;
        AddressRecord address;
        // When the address cannot be parsed, mac stays zero and macText empty. IP nodes are still
        // measured, while sendRequest leaves out Ethernet nodes.
        if (parseMacAddress(record->macAddress.text, address)) {
            std::memcpy(mac.data(), address.link.sll_addr, 6);
            char text[18];
            std::snprintf(text, sizeof text, "%02x:%02x:%02x:%02x:%02x:%02x", mac[0], mac[1], mac[2], mac[3], mac[4],
                          mac[5]);
            macText = text;
        }
        info = record->tsInfo;
    }
    {
        std::lock_guard lock(sourceMutex);
        // A registered source replaces what the inventory knows. If it fails, the capabilities are
        // cleared, so the mode falls to system, or to an error when hardware stamps were wanted.
        if (timestampInfoSource && !timestampInfoSource(interfaceName, info))
            info = ethtool_ts_info{};
    }
    mode = chooseTimestampMode(hardwareWanted, info);
    if (mode < 0) {
        qlog().error("Hardware timestamping of Echoline Monitor packets is not supported on interface %s",
                     interfaceName.c_str());
        return false;
    }
    rxFilters = info.rx_filters;
    const std::uint16_t port = ownRequestPortNumber(interfaceIndex);
    recent = monitorRequestTemplate(mac, port, false);
    legacy = monitorRequestTemplate(mac, port, true);
    return true;
}

void Monitor::pass()
{
    if (refreshCounter < 10)
        ++refreshCounter;
    if (!settings.knownNodes.enabled && settings.specificNodes.empty()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        return;
    }
    // The counter rises by one per pass, so known nodes are refreshed every tenth pass: about once
    // a second when the sockets are quiet, more often when answers cut the polls short.
    if (settings.knownNodes.enabled && refreshCounter == 10) {
        refreshCounter = 0;
        refreshKnownNodes();
    }
    const std::int64_t now = realtimeNanoseconds();
    // Expiry comes before sending: a request that has just timed out no longer blocks its node,
    // and a switch of form takes effect in this very pass.
    Capture::expireMonitorRequests(known, now);
    Capture::expireMonitorRequests(settings.specificNodes, now);
    std::int64_t lastRunningCheck = now;
    sendDue(known, now, lastRunningCheck);
    sendDue(settings.specificNodes, now, lastRunningCheck);
    receive();
}

void Monitor::refreshKnownNodes()
{
    auto data = lockData();
    Quorvane* service = Quorvane::getInstance();
    if (!service)
        return;
    const MonitorSettings::KnownNodes& rule = settings.knownNodes;
    const auto suitable = [&](const model::Instance* instance) {
        return instance && instance->scope && isPtpV2(instance->scope->version) && instance->portState > 3 &&
               instance->portState != PortState::monitor;
    };
    for (const model::Instance* instance : service->current.instances.items()) {
        if (!suitable(instance) || instance->address.empty())
            continue;
        const model::Scope& scope = *instance->scope;
        const ClockIdentity& clock = instance->device->clockIdentity;
        if (clock[3] == 0x29 && clock[4] == 0x03 && instance->portNumber > 0xFF7E)
            continue;  // one of our own probes
        if (rule.protocol != Transport::any && scope.protocol != rule.protocol)
            continue;
        if (rule.domain != -1 && scope.domain[0] != rule.domain)
            continue;
        // Our own interface can appear in the model as well; the comparison relies on macText
        // being written in the same lower-case form as instance addresses.
        if (scope.protocol == Transport::ieee8023 && instance->address == macText)
            continue;
        MonitorNode node(instance->address, scope.domain[0], rule.interval);
        // A node already listed keeps its entry, and with it its pending requests, sequence id,
        // timeout count and request form.
        if (node.isValid() && !findNode(known, node.address))
            known.push_back(std::move(node));
    }
    // A node the user named is dropped here so that it is not asked twice, and so are nodes whose
    // instance has vanished or is no longer suitable. Their pending requests go with them, and
    // late answers are then unmatched.
    std::erase_if(known, [&](const MonitorNode& node) {
        return findNode(settings.specificNodes, node.address) ||
               !suitable(service->current.findInstanceByAddress(node.address, nullptr));
    });
}

void Monitor::sendDue(std::vector<MonitorNode>& nodes, std::int64_t now, std::int64_t& lastRunningCheck)
{
    // One send can take about 21 ms, 20 waiting for the stamp and 1 pausing, so five slow nodes
    // already use up 100 ms. lastRunningCheck is passed by reference so that the interval runs on
    // across both node lists.
    for (MonitorNode& node : nodes) {
        // Many nodes may be due at once: a stop is still noticed within 100 ms.
        if (realtimeNanoseconds() - lastRunningCheck > 100000000) {
            if (!capture.isRunning())
                return;
            lastRunningCheck = realtimeNanoseconds();
        }
        // At most one request per node is under way. The interval counts from the last attempt,
        // successful or not.
        if (!node.requests.empty() || now - node.lastRequestTime < static_cast<std::int64_t>(node.interval) * second)
            continue;
        sendRequest(node);
    }
}

bool Monitor::ensureOpen(Slot slot, std::int64_t now)
{
    EcholineMonitorSocket& s = sockets[slot];
    if (s.socket >= 0 && !s.needsRenewal(now))
        return true;
    const int family = slot == ethernet ? AF_PACKET : slot <= ipv4General ? AF_INET : AF_INET6;
    const bool event = slot == ethernet || slot == ipv4Event || slot == ipv6Event;
    // A general socket is opened without stamping: its messages carry the node's times, and their
    // moment of arrival is not used.
    return s.openSock(interfaceName, interfaceIndex, family, rxFilters, event ? mode : TimestampMode::none);
}

void Monitor::sendRequest(MonitorNode& node)
{
    const std::int64_t now = realtimeNanoseconds();
    const int family = node.socketAddress.family();
    Slot event = ethernet;
    if (family == AF_INET) {
        event = ipv4Event;
        // The general socket is opened before the request leaves, since Follow_Up and Delay_Resp
        // arrive there. Its result is not checked: the request itself goes out through the event
        // socket.
        ensureOpen(ipv4General, now);
    } else if (family == AF_INET6) {
        event = ipv6Event;
        ensureOpen(ipv6General, now);
    }
    if (family == AF_PACKET && macText.empty())
        event = slotCount;  // no source MAC for the frame
    const bool usable = event != slotCount && ensureOpen(event, now);
    // Set before the check, so a node whose socket cannot be opened is tried again after its
    // interval and not in every pass.
    node.lastRequestTime = now;
    if (!usable)
        return;
    std::vector<std::uint8_t>& request = node.legacy ? legacy : recent;
    setMonitorRequest(request, static_cast<std::uint8_t>(node.domain & 0xFF), node.sequenceId);
    AddressRecord target = node.socketAddress;
    socklen_t targetLength = sizeof(sockaddr_ll);
    if (family == AF_INET) {
        target.ipv4.sin_port = htons(eventPort);
        targetLength = sizeof(sockaddr_in);
    } else if (family == AF_INET6) {
        target.ipv6.sin6_port = htons(eventPort);
        target.ipv6.sin6_scope_id = static_cast<std::uint32_t>(std::max(interfaceIndex, 0));
        targetLength = sizeof(sockaddr_in6);
    } else {
        target.link.sll_family = AF_PACKET;
        target.link.sll_protocol = htons(ETH_P_1588);
        target.link.sll_ifindex = interfaceIndex;
        target.link.sll_halen = 6;
    }
    EcholineMonitorSocket& s = sockets[event];
    if (mode != TimestampMode::system)
        drainErrorQueue(s.socket);  // a stale stamp of an earlier request must not become t1
    // Kept apart from t1: timeouts compare this with the system clock, whereas t1 may come from
    // the adapter's clock, which can run on another time scale.
    const std::int64_t sendTime = realtimeNanoseconds();
    const ssize_t sent = sendto(s.socket, request.data(), request.size(), 0, &target.generic, targetLength);
    // A short send sets no errno, so EMSGSIZE stands in for it in the message.
    if (sent != static_cast<ssize_t>(request.size())) {
        qlog().error("Could not send Echoline Monitor request to %s: %s", node.address.c_str(),
                     std::strerror(sent < 0 ? errno : EMSGSIZE));
        return;
    }
    s.lastSend = realtimeNanoseconds();
    s.sent = true;
    const std::int64_t t1 =
        mode == TimestampMode::system ? realtimeNanoseconds() : sendStamp(s.socket, request.data(), request.size());
    // Without t1 the exchange could not be evaluated, so no request is left pending and the node
    // is not charged with a timeout.
    if (t1 == 0) {
        qlog().warning("Could not send Echoline Monitor request (%u) to %s: %s or tx timestamp not available",
                       static_cast<unsigned>(node.sequenceId), node.address.c_str(), std::strerror(EHOSTUNREACH));
        return;
    }
    MonitorRequest pending;
    pending.sendTime = sendTime;
    pending.sequenceId = node.sequenceId;
    pending.legacy = node.legacy;
    pending.timestampMode = mode;
    pending.t1 = t1;
    node.requests.push_back(pending);
    qlog().debug("Successfully sent Echoline Monitor request (%u, %s Timestamp) to %s",
                 static_cast<unsigned>(node.sequenceId), timestampModeName(mode), node.address.c_str());
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ++node.sequenceId;
}

void Monitor::drainErrorQueue(int fd)
{
    std::uint8_t data[512];
    std::uint8_t control[512];
    // Each read removes one entry, and the loop ends at the first empty read. The limit keeps a
    // queue that refills from holding the thread.
    for (int i = 0; i < maxReadsPerSocket; ++i) {
        iovec io{data, sizeof data};
        msghdr message{};
        message.msg_iov = &io;
        message.msg_iovlen = 1;
        message.msg_control = control;
        message.msg_controllen = sizeof control;
        if (recvmsg(fd, &message, MSG_ERRQUEUE | MSG_DONTWAIT) < 0)
            return;
    }
}

std::int64_t Monitor::sendStamp(int fd, const std::uint8_t* request, std::size_t length)
{
    // The steady clock keeps a step of the system time, likely on a host that is being
    // synchronised, from stretching or cutting the wait.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(sendStampWaitMs);
    std::uint8_t data[512];
    alignas(cmsghdr) std::uint8_t control[512];
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() < 0)
            return 0;
        pollfd entry{fd, POLLPRI, 0};  // POLLERR is always reported
        if (poll(&entry, 1, static_cast<int>(left.count())) <= 0)
            return 0;
        iovec io{data, sizeof data};
        msghdr message{};
        message.msg_iov = &io;
        message.msg_iovlen = 1;
        message.msg_control = control;
        message.msg_controllen = sizeof control;
        const ssize_t got = recvmsg(fd, &message, MSG_ERRQUEUE | MSG_DONTWAIT);
        if (got < 0) {
            // The wake-up may have had another cause, or a signal came in between; the remaining
            // time is worked out anew and the wait goes on.
            if (errno == EAGAIN || errno == EINTR)
                continue;
            return 0;
        }
        // The looped-back copy carries the headers in front of our message.
        if (static_cast<std::size_t>(got) >= length &&
            std::memcmp(data + got - static_cast<ssize_t>(length), request, length) == 0)
            return controlStamp(message, mode);
    }
}

void Monitor::receive()
{
    std::array<pollfd, slotCount> entries{};
    // Closed sockets are left out of the poll list, so an entry's place is not its slot number.
    // This array leads back from one to the other.
    std::array<Slot, slotCount> slots{};
    nfds_t count = 0;
    for (int slot = 0; slot < slotCount; ++slot)
        if (sockets[slot].socket >= 0) {
            entries[count] = pollfd{sockets[slot].socket, POLLIN, 0};
            slots[count++] = static_cast<Slot>(slot);
        }
    if (count == 0) {
        // With nothing to poll the pass would return at once and the thread would spin; the pause
        // matches the poll timeout below.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        return;
    }
    const int ready = poll(entries.data(), count, 100);
    if (ready == 0)
        return;
    if (ready < 0 && errno != EINTR)
        qlog().error("Echoline Monitor sockets on %s could not be monitored (poll() call failed): %s",
                     interfaceName.c_str(), std::strerror(errno));
    // Read right after poll returns because in system mode it serves as the receive stamp of every
    // message read in this pass; time spent on earlier messages does not enter into later ones.
    const std::int64_t passTime = realtimeNanoseconds();
    for (nfds_t i = 0; i < count; ++i)
        if (ready < 0 || (entries[i].revents & POLLIN))
            readSocket(slots[i], passTime);
}

void Monitor::readSocket(Slot slot, std::int64_t passTime)
{
    EcholineMonitorSocket& s = sockets[slot];
    std::uint8_t data[1500];
    alignas(cmsghdr) std::uint8_t control[512];
    for (int i = 0; i < maxReadsPerSocket; ++i) {
        sockaddr_storage from{};
        iovec io{data, sizeof data};
        msghdr message{};
        message.msg_name = &from;
        message.msg_namelen = sizeof from;
        message.msg_iov = &io;
        message.msg_iovlen = 1;
        message.msg_control = control;
        message.msg_controllen = sizeof control;
        const ssize_t got = recvmsg(s.socket, &message, MSG_DONTWAIT);
        if (got < 0)
            return;  // EAGAIN: read to the end
        const std::int64_t stamp = mode == TimestampMode::system ? passTime : controlStamp(message, mode);
        const std::size_t length = std::min<std::size_t>(static_cast<std::size_t>(got), sizeof data);
        const ReplyOutcome outcome =
            receiveReply(known, settings.specificNodes, data, length, senderText(from), stamp, mode);
        // Only answers that belong to a request of ours count as a sign of life. Stray PTP traffic
        // therefore cannot keep needsRenewal from replacing a socket that gets no answers.
        if (outcome.result == ReplyResult::matched || outcome.result == ReplyResult::complete) {
            s.lastReceive = realtimeNanoseconds();
            s.received = true;
        }
        if (outcome.result == ReplyResult::complete)
            finishExchange(*outcome.node, outcome.request);
    }
}

} // namespace

// The set-up runs once; if it fails or the monitor is disabled, the thread ends and the capture
// goes on without it. A stop is seen between passes, and within sendDue when many nodes are due.
void Capture::monitorThread()
{
    Monitor monitor(*this, name_);
    if (!monitor.setUp())
        return;
    while (isRunning())
        monitor.pass();
}

} // namespace qv2::capture
