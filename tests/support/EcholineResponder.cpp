// echoline-responder: answers Echoline Monitor requests the way a node that understands
// them does, for the tests (nothing on Debian answers them). Each unicast request on UDP
// 319 (IPv4, IPv6) or ethertype 0x88F7 gets, with its sequenceId, a Sync (two-step: then a
// Follow_Up with the Sync's software send stamp) and a Delay_Resp with the request's
// software receive stamp and a monitoring response body. It also answers a PTPv1
// "Get Parent Data Set" (key 12) with an 88-byte parent data set (key 13).
//
//   echoline-responder -i IFACE [--one-step] [--legacy-only] [--utc-offset N]
//                      [--drop sync,followup,delayresp]
//
// Prints "ready" once its sockets are open; runs until SIGTERM or SIGINT.
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <linux/errqueue.h>
#include <linux/if_ether.h>
#include <linux/net_tstamp.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netpacket/packet.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

namespace {

// Set by the signal handler that main installs and read by Responder::run. Volatile sig_atomic_t
// is a type a handler may write while the loop reads it.
volatile sig_atomic_t stopping = 0;

struct Options {
    std::string interface;
    bool oneStep = false;
    bool legacyOnly = false;
    // Seconds, added to every PTPv2 timestamp sent and reported in the monitoring body. Zero
    // leaves the stamps on the system clock's own scale.
    int utcOffset = 0;
    // dropFollowUp matters only in two-step mode, and dropSync takes the Follow_Up away too, since
    // that is sent only after a Sync.
    bool dropSync = false, dropFollowUp = false, dropDelayResp = false;
};

struct Interface {
    int index = 0;
    std::uint8_t mac[6] = {};
    in_addr ipv4{};
    in6_addr ipv6{};
    bool hasIpv4 = false, hasIpv6 = false;
};

// Writes big-endian one byte at a time, so p needs no alignment; monitoringBody relies on this for
// a field at an odd offset.
void put16(std::uint8_t* p, std::uint16_t v)
{
    p[0] = static_cast<std::uint8_t>(v >> 8);
    p[1] = static_cast<std::uint8_t>(v);
}

void put32(std::uint8_t* p, std::uint32_t v)
{
    put16(p, static_cast<std::uint16_t>(v >> 16));
    put16(p + 2, static_cast<std::uint16_t>(v));
}

// Writes ten bytes: 48-bit seconds, then 32-bit nanoseconds, both big-endian. For ns = 1500000000
// the seconds bytes are 00 00 00 00 00 01 and the rest is 500000000, or 1D CD 65 00. Expects ns to
// be zero or more.
void putTimestamp(std::uint8_t* p, std::int64_t ns)
{
    const std::int64_t seconds = ns / 1000000000;
    for (int i = 0; i < 6; ++i)
        p[i] = static_cast<std::uint8_t>(static_cast<std::uint64_t>(seconds) >> (40 - 8 * i));
    put32(p + 6, static_cast<std::uint32_t>(ns % 1000000000));
}

std::int64_t nowNs()
{
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// Serves both received messages and error-queue copies of sent ones, since the kernel attaches the
// same control message to each. Entry ts[0] is the software stamp. The result 0 means that no
// stamp came, and callers treat it so.
std::int64_t softwareStamp(msghdr& message)
{
    for (cmsghdr* c = CMSG_FIRSTHDR(&message); c; c = CMSG_NXTHDR(&message, c))
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SO_TIMESTAMPING) {
            scm_timestamping stamps{};
            std::memcpy(&stamps, CMSG_DATA(c), sizeof stamps);
            return static_cast<std::int64_t>(stamps.ts[0].tv_sec) * 1000000000 + stamps.ts[0].tv_nsec;
        }
    return 0;
}

// getifaddrs lists one entry per address, so the same name turns up several times and the result
// is gathered over the whole list. The first IPv4 and the first IPv6 address win. An interface
// without them still gives true, with the addresses left zero.
bool readInterface(const std::string& name, Interface& out)
{
    out.index = static_cast<int>(if_nametoindex(name.c_str()));
    if (out.index == 0)
        return false;
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0)
        return false;
    for (ifaddrs* a = list; a; a = a->ifa_next) {
        // ifa_addr can be null for an interface that has no address of a family, so it is tested
        // before sa_family is read.
        if (!a->ifa_addr || name != a->ifa_name)
            continue;
        if (a->ifa_addr->sa_family == AF_PACKET) {
            std::memcpy(out.mac, reinterpret_cast<sockaddr_ll*>(a->ifa_addr)->sll_addr, 6);
        } else if (a->ifa_addr->sa_family == AF_INET && !out.hasIpv4) {
            out.ipv4 = reinterpret_cast<sockaddr_in*>(a->ifa_addr)->sin_addr;
            out.hasIpv4 = true;
        } else if (a->ifa_addr->sa_family == AF_INET6 && !out.hasIpv6) {
            out.ipv6 = reinterpret_cast<sockaddr_in6*>(a->ifa_addr)->sin6_addr;
            out.hasIpv6 = true;
        }
    }
    freeifaddrs(list);
    return true;
}

// Returns a bound descriptor that the caller owns, or -1 when socket or bind fails. The port is
// not used for AF_PACKET, where the ethertype selects the traffic.
int openSocket(int family, std::uint16_t port, const Options& options, const Interface& interface, bool stamped)
{
    // SOCK_DGRAM on a packet socket makes the kernel strip and build the link header. The data
    // therefore starts at the PTP header, as it does over UDP, and readOne can parse both alike.
    const int fd = family == AF_PACKET ? socket(AF_PACKET, SOCK_DGRAM, htons(ETH_P_1588))
                                       : socket(family, SOCK_DGRAM, IPPROTO_UDP);
    if (fd < 0)
        return -1;
    const int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    int result = -1;
    if (family == AF_INET) {
        // Answers leave from the address that was asked.
        setsockopt(fd, IPPROTO_IP, IP_PKTINFO, &one, sizeof one);
        sockaddr_in local{};
        local.sin_family = AF_INET;
        local.sin_port = htons(port);
        result = bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local);
    } else if (family == AF_INET6) {
        // Keeps this socket to IPv6 traffic; IPv4 on the same port belongs to the AF_INET socket.
        setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
        sockaddr_in6 local{};
        local.sin6_family = AF_INET6;
        local.sin6_port = htons(port);
        result = bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local);
    } else {
        sockaddr_ll local{};
        local.sll_family = AF_PACKET;
        local.sll_protocol = htons(ETH_P_1588);
        local.sll_ifindex = interface.index;
        result = bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local);
    }
    setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, options.interface.c_str(),
               static_cast<socklen_t>(options.interface.size()));
    // The TX and RX flags make the kernel take the stamps, and the last flag makes it report them.
    // Without that one softwareStamp would find nothing.
    const int flags = SOF_TIMESTAMPING_TX_SOFTWARE | SOF_TIMESTAMPING_RX_SOFTWARE | SOF_TIMESTAMPING_SOFTWARE;
    if (stamped)
        setsockopt(fd, SOL_SOCKET, SO_TIMESTAMPING, &flags, sizeof flags);
    if (result != 0) {
        std::perror("bind");
        close(fd);
        return -1;
    }
    return fd;
}

// Owns the sockets and answers one request at a time on one thread. open must succeed before run
// is called. For each request readOne sets asked before it builds an answer, because sendTo and
// monitoringBody read it later; handling two requests at once would mix up their addresses.
class Responder {
public:
    // Derives the eight-byte clock identity by putting FF FE in the middle of the MAC:
    // 02:51:00:00:00:0a becomes 02 51 00 FF FE 00 00 0a.
    Responder(Options options, Interface interface) : options(std::move(options)), interface(interface)
    {
        std::memcpy(identity, interface.mac, 3);
        identity[3] = 0xFF;
        identity[4] = 0xFE;
        std::memcpy(identity + 5, interface.mac + 3, 3);
    }

    bool open()
    {
        ipv4Event = openSocket(AF_INET, 319, options, interface, true);
        ipv4General = openSocket(AF_INET, 320, options, interface, false);
        ipv6Event = openSocket(AF_INET6, 319, options, interface, true);
        ipv6General = openSocket(AF_INET6, 320, options, interface, false);
        link = openSocket(AF_PACKET, 0, options, interface, true);
        // PTPv1 management requests go to the four PTPv1 groups.
        for (const char* group : {"224.0.1.129", "224.0.1.130", "224.0.1.131", "224.0.1.132"}) {
            ip_mreqn request{};
            inet_pton(AF_INET, group, &request.imr_multiaddr);
            // Joins on the interface under test rather than on the one the routing table would
            // pick.
            request.imr_ifindex = interface.index;
            setsockopt(ipv4General, IPPROTO_IP, IP_ADD_MEMBERSHIP, &request, sizeof request);
        }
        // IPv6 may be missing: its descriptors then stay -1 and run leaves them out. The other
        // three sockets are required.
        return ipv4Event >= 0 && ipv4General >= 0 && link >= 0;
    }

    void run()
    {
        // A signal that interrupts poll makes it return -1, and the loop then sees stopping. One
        // that lands just before poll is noticed after at most 200 ms.
        while (!stopping) {
            std::vector<pollfd> entries;
            // ipv6General is left out because it only sends; ipv4General is polled for the PTPv1
            // requests.
            for (int fd : {ipv4Event, ipv4General, ipv6Event, link})
                if (fd >= 0)
                    entries.push_back({fd, POLLIN, 0});
            if (poll(entries.data(), entries.size(), 200) <= 0)
                continue;
            for (const pollfd& entry : entries)
                if (entry.revents & POLLIN)
                    readOne(entry.fd);
        }
    }

private:
    // Takes one message; more waiting on the same socket make the next poll return at once.
    // Whatever is not a request to answer is dropped silently.
    void readOne(int fd)
    {
        std::uint8_t data[1500];
        alignas(cmsghdr) std::uint8_t control[512];
        sockaddr_storage from{};
        iovec io{data, sizeof data};
        msghdr message{};
        message.msg_name = &from;
        message.msg_namelen = sizeof from;
        message.msg_iov = &io;
        message.msg_iovlen = 1;
        message.msg_control = control;
        message.msg_controllen = sizeof control;
        const ssize_t got = recvmsg(fd, &message, MSG_DONTWAIT);
        if (got <= 0)
            return;
        // These requests come in on multicast groups, and a group address cannot be the source of
        // a reply, so the interface's own address is used instead of the destination.
        if (fd == ipv4General) {
            asked = interface.ipv4;
            answerV1(data, static_cast<std::size_t>(got), from);
            return;
        }
        // A unicast PTPv2 Delay_Req.
        if (got < 44 || (data[0] & 0x0F) != 0x1 || (data[1] & 0x0F) != 2 || !(data[6] & 0x04))
            return;
        // A request is legacy when 0x21FE directly follows the 44-byte message. Anything else,
        // even a plain Delay_Req with nothing after it, gets the other response form unless
        // legacyOnly is set.
        const bool legacy = got >= 46 && data[44] == 0x21 && data[45] == 0xFE;
        if (options.legacyOnly && !legacy)
            return;
        // Without a receive stamp there is no answer, since the Delay_Resp would otherwise carry a
        // time near 1970.
        const std::int64_t received = softwareStamp(message);
        if (received == 0)
            return;
        asked = interface.ipv4;
        for (cmsghdr* c = CMSG_FIRSTHDR(&message); c; c = CMSG_NXTHDR(&message, c))
            if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO)
                asked = reinterpret_cast<const in_pktinfo*>(CMSG_DATA(c))->ipi_addr;
        answer(fd, data, from, received, legacy);
    }

    // Builds a zeroed message of the full length and fills its 34-byte header; the caller writes
    // the rest. The domain (byte 4) and sequenceId (bytes 30 and 31) are copied from the request
    // so that the asker can match the answer. The length must be at least 34, and it also goes
    // into the header, so the message must not be resized afterwards.
    std::vector<std::uint8_t> header(int type, std::size_t length, const std::uint8_t* request, std::uint8_t flags0,
                                     std::uint8_t control) const
    {
        std::vector<std::uint8_t> m(length, 0);
        m[0] = static_cast<std::uint8_t>(type);
        m[1] = 0x02;
        put16(&m[2], static_cast<std::uint16_t>(length));
        m[4] = request[4];
        m[6] = flags0;
        std::memcpy(&m[20], identity, 8);
        put16(&m[28], 1);
        m[30] = request[30];
        m[31] = request[31];
        m[32] = control;
        m[33] = 0x7F;
        return m;
    }

    // Sends to the asker's address but replaces its port, as event and general messages go to
    // different ports. A packet-socket address is used as received, and port is ignored there.
    // True means that the whole message was accepted for sending.
    bool sendTo(int fd, const std::vector<std::uint8_t>& m, const sockaddr_storage& from, std::uint16_t port) const
    {
        sockaddr_storage to = from;
        socklen_t length = sizeof(sockaddr_ll);
        if (to.ss_family == AF_INET) {
            reinterpret_cast<sockaddr_in&>(to).sin_port = htons(port);
            length = sizeof(sockaddr_in);
        } else if (to.ss_family == AF_INET6) {
            reinterpret_cast<sockaddr_in6&>(to).sin6_port = htons(port);
            length = sizeof(sockaddr_in6);
        }
        iovec io{const_cast<std::uint8_t*>(m.data()), m.size()};
        msghdr message{};
        message.msg_name = &to;
        message.msg_namelen = length;
        message.msg_iov = &io;
        message.msg_iovlen = 1;
        alignas(cmsghdr) std::uint8_t control[CMSG_SPACE(sizeof(in_pktinfo))] = {};
        if (to.ss_family == AF_INET) {
            message.msg_control = control;
            message.msg_controllen = sizeof control;
            cmsghdr* c = CMSG_FIRSTHDR(&message);
            c->cmsg_level = IPPROTO_IP;
            c->cmsg_type = IP_PKTINFO;
            c->cmsg_len = CMSG_LEN(sizeof(in_pktinfo));
            in_pktinfo info{};
            // The sockets are bound to the wildcard address, so the kernel would otherwise choose
            // the source by route. ipi_spec_dst fixes it for this datagram alone.
            info.ipi_spec_dst = asked;
            std::memcpy(CMSG_DATA(c), &info, sizeof info);
        }
        return sendmsg(fd, &message, 0) == static_cast<ssize_t>(m.size());
    }

    // The software send stamp of the message just sent on fd; 0 when none came.
    static std::int64_t sendStamp(int fd, const std::vector<std::uint8_t>& m)
    {
        // Several rounds are needed because the link socket also sends Follow_Up and Delay_Resp,
        // whose stamps stay queued. The next request has to read past those to reach its own Sync.
        for (int tries = 0; tries < 10; ++tries) {
            // The error queue is signalled through POLLERR, which poll reports whatever is asked
            // for. POLLIN is left out so that a waiting request does not end the wait.
            pollfd entry{fd, POLLPRI, 0};
            if (poll(&entry, 1, 20) <= 0)
                return 0;
            std::uint8_t data[1500];
            alignas(cmsghdr) std::uint8_t control[512];
            iovec io{data, sizeof data};
            msghdr message{};
            message.msg_iov = &io;
            message.msg_iovlen = 1;
            message.msg_control = control;
            message.msg_controllen = sizeof control;
            const ssize_t got = recvmsg(fd, &message, MSG_ERRQUEUE | MSG_DONTWAIT);
            // The queued copy can have the lower-layer headers in front, so only its tail is
            // compared. A 44-byte Sync over IPv4 on Ethernet comes back as 14 + 20 + 8 + 44 = 86
            // bytes, and the comparison starts at byte 42.
            if (got >= static_cast<ssize_t>(m.size()) &&
                std::memcmp(data + got - static_cast<ssize_t>(m.size()), m.data(), m.size()) == 0)
                return softwareStamp(message);
        }
        return 0;
    }

    // Sends Sync, then Follow_Up, then Delay_Resp. A Sync that fails or gets no stamp costs only
    // the Follow_Up; the Delay_Resp still goes out.
    void answer(int eventFd, const std::uint8_t* request, const sockaddr_storage& from, std::int64_t received,
                bool legacy)
    {
        // The kernel's stamps follow the system clock. An offset of 37 moves them all forward by
        // 37000000000 ns, in step with the offset that the body reports.
        const std::int64_t tai = static_cast<std::int64_t>(options.utcOffset) * 1000000000;
        const bool l2 = from.ss_family == AF_PACKET;
        // The packet socket has no ports, so it carries both event and general messages.
        const int generalFd = l2 ? link : from.ss_family == AF_INET ? ipv4General : ipv6General;
        if (!options.dropSync) {
            auto sync = header(0x0, 44, request, options.oneStep ? 0x04 : 0x06, 0x00);
            // A one-step Sync must hold its own send time, so the clock is read just before
            // sending; the kernel's stamp would come too late.
            if (options.oneStep)
                putTimestamp(&sync[34], nowNs() + tai);
            if (sendTo(eventFd, sync, from, 319) && !options.oneStep && !options.dropFollowUp) {
                // Must read the same socket that sent the Sync, as each socket has its own error
                // queue.
                const std::int64_t sent = sendStamp(eventFd, sync);
                if (sent != 0) {
                    auto followUp = header(0x8, 44, request, 0x04, 0x02);
                    putTimestamp(&followUp[34], sent + tai);
                    sendTo(generalFd, followUp, from, 320);
                }
            }
        }
        if (options.dropDelayResp)
            return;
        const std::vector<std::uint8_t> body = monitoringBody(from.ss_family);
        // The legacy form puts 4 bytes before the body and the other puts 10. Over IPv4 the body
        // is 74 bytes, so the whole response is 54 + 78 = 132 bytes or 54 + 84 = 138.
        const std::size_t tlv = legacy ? 4 + body.size() : 10 + body.size();
        auto response = header(0x9, 54 + tlv, request, 0x04, 0x03);
        putTimestamp(&response[34], received + tai);
        std::memcpy(&response[44], request + 20, 10);  // requestingPortIdentity
        std::uint8_t* t = &response[54];
        if (legacy) {
            put16(t, 0x21FF);
            put16(t + 2, static_cast<std::uint16_t>(body.size()));
            std::memcpy(t + 4, body.data(), body.size());
        } else {
            put16(t, 0x0003);
            // The length leaves out the four bytes of type and length but counts the six at t[4]
            // to t[9], of which t[7] and t[8] stay zero. With a 74-byte body it is 80.
            put16(t + 2, static_cast<std::uint16_t>(6 + body.size()));
            t[4] = 0x7A;
            t[5] = 0xD3;
            t[6] = 0x51;
            t[9] = 0x02;
            std::memcpy(t + 10, body.data(), body.size());
        }
        sendTo(generalFd, response, from, 320);
    }

    // Port state Master, parent port address = our own address (no parent to apply),
    // our own clock as grandmaster, the UTC offset when one is given.
    std::vector<std::uint8_t> monitoringBody(int family) const
    {
        // The address has a variable length k, and everything behind it moves along. With IPv4, k
        // is 4: the parent block starts at 10, the time block at 60, and the body is 74 bytes.
        // With IPv6, k is 16 and these become 22, 72 and 86. Bytes not set below stay zero.
        std::vector<std::uint8_t> address;
        std::uint16_t protocol = 3;
        if (family == AF_INET) {
            protocol = 1;
            // asked is already in network byte order, so its bytes are copied as they lie.
            address.assign(reinterpret_cast<const std::uint8_t*>(&asked), reinterpret_cast<const std::uint8_t*>(&asked) + 4);
        } else if (family == AF_INET6) {
            protocol = 2;
            address.assign(interface.ipv6.s6_addr, interface.ipv6.s6_addr + 16);
        } else {
            address.assign(interface.mac, interface.mac + 6);
        }
        const std::size_t k = address.size();
        std::vector<std::uint8_t> b(70 + k, 0);
        b[0] = 6;  // Master
        put16(&b[2], protocol);
        put16(&b[4], static_cast<std::uint16_t>(k));
        std::memcpy(&b[6], address.data(), k);
        std::uint8_t* parent = &b[6 + k];
        std::memcpy(parent, identity, 8);
        put16(parent + 8, 0);
        put16(parent + 12, 0xFFFF);
        put32(parent + 14, 0x7FFFFFFF);
        parent[18] = 128;   // grandmasterPriority1
        parent[19] = 248;   // clockClass
        parent[20] = 0xFE;  // clockAccuracy
        put16(parent + 21, 0xFFFF);
        parent[23] = 128;   // grandmasterPriority2
        std::memcpy(parent + 24, identity, 8);
        std::uint8_t* time = &b[56 + k];
        // The cast keeps a negative offset as two's complement: 37 is written as 00 25 and -1 as
        // FF FF.
        put16(time, static_cast<std::uint16_t>(options.utcOffset));
        time[2] = options.utcOffset != 0 ? 0x0C : 0x00;  // currentUtcOffsetValid, ptpTimescale
        time[3] = 0xA0;                                  // internal oscillator
        return b;
    }

    // PTPv1 "Get Parent Data Set" (key 12) answered with a parent data set (key 13).
    void answerV1(const std::uint8_t* request, std::size_t length, const sockaddr_storage& from)
    {
        // The length test runs first and covers every request byte read here and below.
        if (length < 60 || request[0] != 0 || request[1] != 1 || request[32] != 4 || request[55] != 12)
            return;
        // The 60 bytes before the data set and its 88 bytes make 148; the length written at byte
        // 58 has to agree with this.
        std::vector<std::uint8_t> m(60 + 88, 0);
        put16(&m[0], 1);
        put16(&m[2], 1);
        std::memcpy(&m[4], request + 4, 16);  // the subdomain asked
        m[20] = 2;
        m[21] = 1;
        std::memcpy(&m[22], interface.mac, 6);
        put16(&m[28], 1);
        m[30] = request[30];
        m[31] = request[31];
        m[32] = 4;
        // Addresses the reply to the asker: the sender fields at bytes 21 to 29 of the request
        // return 20 bytes further on, at 41 to 49.
        m[41] = request[21];
        std::memcpy(&m[42], request + 22, 6);
        m[48] = request[28];
        m[49] = request[29];
        m[55] = 13;
        put16(&m[58], 88);
        std::uint8_t* p = &m[60];
        // Parent and grandmaster: a clock with MAC 02:00:00:00:0b:01, port 1, stratum 1, GPS.
        const std::uint8_t parent[6] = {0x02, 0x00, 0x00, 0x00, 0x0B, 0x01};
        // Fields in this data set fill four-byte big-endian words, so small values go into a
        // word's last byte (3, 23, 51, 67) and 16-bit ones into its last two (14, 62, 74).
        p[3] = 1;
        std::memcpy(p + 4, parent, 6);
        put16(p + 14, 1);
        p[23] = 1;
        p[51] = 1;
        std::memcpy(p + 52, parent, 6);
        put16(p + 62, 1);
        p[67] = 1;
        std::memcpy(p + 68, "GPS\0", 4);
        put16(p + 74, 0x1000);
        // Goes back to the port the request came from instead of a fixed one. The cast holds
        // because only ipv4General leads here.
        sendTo(ipv4General, m, from, ntohs(reinterpret_cast<const sockaddr_in&>(from).sin_port));
    }

    Options options;
    Interface interface;
    std::uint8_t identity[8] = {};
    // -1 marks a socket that is not open.
    int ipv4Event = -1, ipv4General = -1, ipv6Event = -1, ipv6General = -1, link = -1;
    in_addr asked{};  // the IPv4 address the request being answered was sent to
};

} // namespace

int main(int argc, char** argv)
{
    Options options;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // An option whose value is missing fails the i + 1 < argc test and ends in the usage
        // branch with status 2.
        if (arg == "-i" && i + 1 < argc) {
            options.interface = argv[++i];
        } else if (arg == "--one-step") {
            options.oneStep = true;
        } else if (arg == "--legacy-only") {
            options.legacyOnly = true;
        } else if (arg == "--utc-offset" && i + 1 < argc) {
            options.utcOffset = std::atoi(argv[++i]);
        } else if (arg == "--drop" && i + 1 < argc) {
            const std::string what = argv[++i];
            // Looks for each name anywhere in the value, so order and separator do not matter and
            // unknown names are ignored. A second --drop replaces the first.
            options.dropSync = what.find("sync") != std::string::npos;
            options.dropFollowUp = what.find("followup") != std::string::npos;
            options.dropDelayResp = what.find("delayresp") != std::string::npos;
        } else {
            std::fprintf(stderr, "usage: %s -i IFACE [--one-step] [--legacy-only] [--utc-offset N] "
                                 "[--drop sync,followup,delayresp]\n", argv[0]);
            return 2;
        }
    }
    Interface interface;
    if (options.interface.empty() || !readInterface(options.interface, interface)) {
        std::fprintf(stderr, "no interface %s\n", options.interface.c_str());
        return 1;
    }
    struct sigaction action {};
    action.sa_handler = [](int) { stopping = 1; };
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGINT, &action, nullptr);
    Responder responder(options, interface);
    if (!responder.open())
        return 1;
    std::printf("ready\n");
    // Stdout is fully buffered when it is a pipe, so without the flush a test waiting for this
    // line would not see it while the responder runs.
    std::fflush(stdout);
    responder.run();
    return 0;
}
