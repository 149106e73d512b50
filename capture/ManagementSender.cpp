// The management-message thread of a live capture: joins the PTP multicast groups on every
// IPv4 address of the interface (so IGMP-snooping switches forward PTP to us, through
// ManagementAddresses, which follows the addresses as they come and go) and, when enabled,
// asks every node for its data sets with management GETs each interval. It only sends; the
// answers reach the model through the capture thread.
//
// Service calls used: lockData (set-up only), Quorvane::inventory, Capture::isRunning.
#include "foundation/NetworkOrder.h"
#include "capture/ManagementSender.h"

#include <arpa/inet.h>
#include <linux/if_ether.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <thread>

#include "capture/Capture.h"
#include "capture/CaptureWatch.h"
#include "capture/Inventory.h"
#include "capture/ManagementAddresses.h"
#include "capture/ManagementNames.h"
#include "capture/PtpVocabulary.h"
#include "core/ConfigVocabulary.h"
#include "core/Quorvane.h"
#include "foundation/Logger.h"
#include "foundation/WallClock.h"
#include "foundation/Memory.h"

namespace qv2::capture {

namespace {

// Data sets asked in one cycle: PTPv2 managementId and the PTPv1 key that asks the same.
struct DataSetRow {
    std::uint16_t id;
    std::uint8_t key;
};
// Row order is sending order. The last two PTPv1 keys are not ascending because they follow the
// PTPv2 ids: time properties pair with 16, port data with 14.
constexpr DataSetRow dataSets[] = {
    {0x0001, 1}, {0x2000, 7}, {0x2001, 10}, {0x2002, 12}, {0x2003, 16}, {0x2004, 14},
};
constexpr const char* defaultSubdomains[] = {"_DFLT", "_ALT1", "_ALT2", "_ALT3"};
// Every PTPv1 request goes to all four groups, whatever its subdomain: with the four default
// subdomains that makes 16 datagrams per key and socket.
constexpr const char* v1Groups[] = {"224.0.1.129", "224.0.1.130", "224.0.1.131", "224.0.1.132"};
constexpr std::uint8_t ptpMulticastMac[6] = {0x01, 0x1B, 0x19, 0x00, 0x00, 0x00};
constexpr std::uint16_t managementGeneralPort = 320;
// Longest single sleep, and so the bound on how late a sleeping thread notices a stop.
constexpr auto tick = std::chrono::milliseconds(100);

std::string macText(const std::uint8_t* mac)
{
    // Six pairs of digits, five colons and the terminating zero make 18.
    char text[18];
    std::snprintf(text, sizeof text, "%02x:%02x:%02x:%02x:%02x:%02x", mac[0], mac[1], mac[2], mac[3], mac[4], mac[5]);
    return text;
}

// Leaves mac untouched when the text does not parse, so callers keep the zeros they started with.
bool macBytes(const std::string& text, std::array<std::uint8_t, 6>& mac)
{
    AddressRecord record;
    if (!parseMacAddress(text, record))
        return false;
    std::memcpy(mac.data(), record.link.sll_addr, 6);
    return true;
}

// One destination of a phase.
struct Target {
    AddressRecord address;
    // Used in log lines only; sending uses the address.
    std::string text;
};

// The failures of one socket in one phase of one cycle: the first is logged in full,
// the rest as a count at the end of the phase.
struct SendFailures {
    // Zero also means that the next failure is the first one and gets the full log line.
    unsigned count = 0;
    std::string lastError;
};

// Lives on the management thread's stack: setUp once, then run if it succeeded, and the destructor
// closes whatever was opened. It keeps a reference to the capture, which must outlive it.
class ManagementSender {
public:
    ManagementSender(Capture& capture, std::string interfaceName) : capture(capture), interfaceName(std::move(interfaceName)) {}
    ~ManagementSender() { closeAll(); }

    bool setUp();
    void run();

private:
    // The configured addresses (unicast), else the multicast defaults; and the IPv6 group.
    void buildTargets();
    bool openEthernet();
    // Sends one cycle; the number of phases that ran, -1 when the capture stopped.
    int cycle();
    // Sleeps ms in steps of at most 100 ms; false once the capture has stopped.
    bool pause(int ms);
    bool sendOne(int fd, const void* bytes, std::size_t length, const AddressRecord& target, socklen_t targetLength,
                 SendFailures& failures);
    void reportFailures(const SendFailures& failures, const char* phase, const std::string& socketText);
    void closeAll();

    Capture& capture;
    std::string interfaceName;
    // A copy taken once in setUp, so later changes to the capture's settings do not reach a
    // running sender.
    ManagementSettings settings;
    ManagementPlan plan;
    int interfaceIndex = -1;
    std::array<std::uint8_t, 6> interfaceMac{};
    // Without a MAC there is no Ethernet socket, and the frame header below stays unfilled and
    // unused.
    bool hasMac = false;
    int ethernetSocket = -1;
    // The UDP sockets on the interface's addresses, from the end of the set-up.
    std::unique_ptr<ManagementAddresses> addresses;
    // v1Targets stays empty when addresses are configured.
    std::vector<Target> ethernetTargets, ipv4Targets, ipv6Targets, v1Targets;
    // Both messages are templates filled in once; a cycle then patches only the fields that differ
    // between requests.
    ManagementV2Message v2{};
    ManagementV1Message v1{};
    // 68 bytes: destination MAC at 0, source MAC at 6, EtherType at 12, PTPv2 message from 14.
    std::array<std::uint8_t, 14 + managementV2Length> frame{};
    in6_addr ipv6Group{};
    // Number of the next cycle, not of the next message; wraps from 65535 to 0.
    std::uint16_t sequenceId = 0;
};

socklen_t addressLength(const AddressRecord& address)
{
    switch (address.family()) {
    case AF_INET: return sizeof(sockaddr_in);
    case AF_INET6: return sizeof(sockaddr_in6);
    default: return sizeof(sockaddr_ll);
    }
}

// Returns false when the interface is not in the inventory or the capture stops during the closing
// pause. A failed Ethernet socket is not fatal, since the IP transports can still work.
bool ManagementSender::setUp()
{
    std::vector<net::InterfaceAddress> known;
    std::array<std::uint8_t, 6> firstMac{};
    std::int64_t position = 0;
    {
        // Everything needed from the shared data is copied inside this block. The inventory
        // pointers are not used after the lock is released, and sockets are opened without holding
        // it.
        auto data = lockData();
        settings = capture.management;
        Quorvane* service = Quorvane::getInstance();
        net::Inventory* inventory = service ? service->inventory : nullptr;
        const net::NetworkInterface* record = inventory ? inventory->findByName(interfaceName) : nullptr;
        if (!record) {
            qlog().error("Error while trying to open management socket: Interface %s could not be found",
                         interfaceName.c_str());
            return false;
        }
        interfaceIndex = record->index;
        hasMac = macBytes(record->macAddress.text, interfaceMac);
        known = record->ipAddresses;
        position = inventory->indexOf(record);
        // The clock identity comes from the first interface in the inventory, not from this one.
        // Senders on different interfaces therefore share an identity and are told apart by port
        // number.
        if (const net::NetworkInterface* first = inventory->at(0))
            macBytes(first->macAddress.text, firstMac);
    }

    // Needs interfaceIndex for the link-layer and IPv6 targets, and fills ipv6Group, which the
    // socket options below copy.
    buildTargets();

    const bool anyTransport = settings.protocol == Transport::any;
    if (settings.enabled && (settings.protocol == Transport::ieee8023 || anyTransport))
        openEthernet();
    AddressSocketOptions options;
    options.multicastTTL = settings.multicastTTL;
    options.loopback = settings.loopback;
    options.ipv6 = settings.enabled && (settings.protocol == Transport::ipv6 || anyTransport);
    options.ipv6Group = ipv6Group;
    // Created even when sending is disabled, because the group memberships are wanted anyway; only
    // the IPv6 option depends on the setting.
    addresses = std::make_unique<ManagementAddresses>(interfaceName, interfaceIndex, options);
    addresses->start(known);

    const std::uint16_t portNumber = ownRequestPortNumber(position);
    // Our identity is registered before the first request goes out, so that no request is sent
    // under an identity the capture has not been told.
    capture.ownRequests.identify(ownRequestClockIdentity(firstMac), portNumber);
    sequenceId = OwnRequests::firstSequence();
    v2 = managementV2Template(firstMac, portNumber, !settings.addresses.empty());
    v1 = managementV1Template(firstMac, portNumber);
    plan = managementPlan(settings);
    // Source and EtherType are the same in every frame, so they are written once; cycle fills in
    // the destination and the message. The source is this interface's own MAC, unlike the one in
    // the clock identity.
    if (hasMac) {
        std::memcpy(frame.data() + 6, interfaceMac.data(), 6);
        writeU16(frame.data() + 12, ETH_P_1588);
    }
    return pause(100);
}

// Fills one list per transport, then completes the addresses with ports, interface index and
// link-layer fields, which parsed text does not carry.
void ManagementSender::buildTargets()
{
    char groupText[32];
    // The mask keeps the scope to two hex digits: scope 5 gives ff05::181.
    std::snprintf(groupText, sizeof groupText, "ff%02x::181", settings.ipv6MulticastScope & 0xFF);
    inet_pton(AF_INET6, groupText, &ipv6Group);

    // Targets: the configured addresses (unicast), else the multicast defaults.
    const auto add = [](std::vector<Target>& list, const std::string& text) {
        Target target;
        // Text that is not a valid address is dropped without a message.
        if (isValidAddress(text, target.address)) {
            target.text = text;
            list.push_back(target);
        }
    };
    if (settings.addresses.empty()) {
        Target ethernet;
        // The family is set by hand because this target is built from bytes and does not pass
        // through the parser.
        ethernet.address.link.sll_family = AF_PACKET;
        std::memcpy(ethernet.address.link.sll_addr, ptpMulticastMac, 6);
        ethernet.text = macText(ptpMulticastMac);
        ethernetTargets.push_back(ethernet);
        add(ipv4Targets, "224.0.1.129");
        add(ipv6Targets, groupText);
        for (const char* text : v1Groups)
            add(v1Targets, text);
    } else {
        for (const std::string& text : settings.addresses) {
            AddressRecord record;
            if (!isValidAddress(text, record))
                continue;
            // The first parse only finds the family that picks the list; add parses again to store
            // the address. Whatever is neither IPv4 nor IPv6 is taken as a MAC address.
            add(record.family() == AF_INET ? ipv4Targets : record.family() == AF_INET6 ? ipv6Targets : ethernetTargets,
                text);
        }
    }
    for (Target& target : ethernetTargets) {
        target.address.link.sll_family = AF_PACKET;
        target.address.link.sll_protocol = htons(ETH_P_1588);
        target.address.link.sll_ifindex = interfaceIndex;
        target.address.link.sll_halen = 6;
        // Rewrites the text from the bytes, so log lines show one MAC format however the address
        // was typed.
        target.text = macText(target.address.link.sll_addr);
    }
    for (std::vector<Target>* list : {&ipv4Targets, &v1Targets})
        for (Target& target : *list)
            target.address.ipv4.sin_port = htons(managementGeneralPort);
    for (Target& target : ipv6Targets) {
        target.address.ipv6.sin6_port = htons(managementGeneralPort);
        // A link-local IPv6 destination is ambiguous without the interface; 0 leaves the scope
        // unspecified when the index is unknown.
        target.address.ipv6.sin6_scope_id = interfaceIndex > 0 ? static_cast<std::uint32_t>(interfaceIndex) : 0;
    }
}

bool ManagementSender::openEthernet()
{
    if (!hasMac)
        return false;  // no 6-byte source address to put in the frames
    // Protocol 0: the socket receives nothing, so frames are not copied into a queue
    // nobody reads.
    const int fd = ::socket(AF_PACKET, SOCK_RAW, 0);
    const int one = 1;
    if (fd < 0 || setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) {
        qlog().error("Management socket on %s (L2) could not set option SO_REUSEADDR: %s", interfaceName.c_str(),
                     std::strerror(errno));
        if (fd >= 0)
            ::close(fd);
        return false;
    }
    if (setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, interfaceName.c_str(),
                   static_cast<socklen_t>(interfaceName.size())) != 0) {
        qlog().error("Management socket (L2) could not be bound to %s: %s", interfaceName.c_str(), std::strerror(errno));
        ::close(fd);
        return false;
    }
    // Stored only after every option has succeeded; until then the failure paths close fd
    // themselves and ethernetSocket stays -1, which makes cycle skip the phase.
    ethernetSocket = fd;
    return true;
}

// A pause of 250 ms sleeps 100, 100 and 50 ms, with a check before each sleep and one at the end.
// A pause of 0 does not sleep but still reports whether the capture runs.
bool ManagementSender::pause(int ms)
{
    // The stop is noticed within 100 ms however long the pause.
    for (int left = ms; left > 0; left -= static_cast<int>(tick.count())) {
        if (!capture.isRunning())
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(std::min<int>(left, static_cast<int>(tick.count()))));
    }
    return capture.isRunning();
}

bool ManagementSender::sendOne(int fd, const void* bytes, std::size_t length, const AddressRecord& target,
                               socklen_t targetLength, SendFailures& failures)
{
    const ssize_t sent = sendto(fd, bytes, length, 0, &target.generic, targetLength);
    // A short send counts as a failure too. It does not set errno, so EMSGSIZE stands in for the
    // error text.
    if (sent == static_cast<ssize_t>(length))
        return true;
    failures.lastError = std::strerror(sent < 0 ? errno : EMSGSIZE);
    ++failures.count;
    return false;
}

void ManagementSender::reportFailures(const SendFailures& failures, const char* phase, const std::string& socketText)
{
    // The first failure already has its own log line, so 5 failures are reported here as 4 more.
    if (failures.count > 1)
        qlog().warning("%s Management Messages: %u more could not be sent from %s in this cycle (last error: %s)", phase,
                       failures.count - 1, socketText.c_str(), failures.lastError.c_str());
}

int ManagementSender::cycle()
{
    if (settings.domain == -1)
        qlog().info("Management Message interval expired (Sequence-ID %u), transmitting to all domains...",
                    static_cast<unsigned>(sequenceId));
    else
        qlog().info("Management Message interval expired (Sequence-ID %u), transmitting to domain %u...",
                    static_cast<unsigned>(sequenceId), static_cast<unsigned>(settings.domain & 0xFF));
    // All requests of a cycle, in every phase and PTP version, carry this one number.
    const std::uint16_t sequence = sequenceId++;
    // Recorded before anything is sent, so that a fast answer cannot arrive ahead of the number it
    // refers to.
    capture.ownRequests.sent(sequence);
    // The capture asks from now on: its ports' answers are awaited for one interval.
    if (capture.watch)
        capture.watch->cycleSent(sequence, realtimeNanoseconds(), settings.interval);
    const bool any = settings.protocol == Transport::any;
    int phases = 0;

    // One PTPv2 phase: for each id, each domain, each socket, each target.
    const auto v2Phase = [&](const char* name, const std::vector<AddressSocket>& sockets,
                             const std::vector<Target>& targets, bool ethernet, ManagementPhase phase) {
        // Runs parallel to sockets, so a failing address does not hide the first error of another
        // one.
        std::vector<SendFailures> failures(sockets.size());
        // With six ids and all 256 domains this sends 1536 messages per socket and target.
        for (std::uint16_t id : plan.ids) {
            for (int domain = plan.firstDomain; domain <= plan.lastDomain; ++domain) {
                setManagementV2(v2, static_cast<std::uint8_t>(domain), sequence, id);
                for (std::size_t s = 0; s < sockets.size(); ++s) {
                    for (const Target& target : targets) {
                        const void* bytes = v2.data();
                        std::size_t length = v2.size();
                        if (ethernet) {
                            // The destination changes with the target and the message with id and
                            // domain, so both are copied in for each send; source and EtherType
                            // stay from setUp.
                            std::memcpy(frame.data(), target.address.link.sll_addr, 6);
                            std::memcpy(frame.data() + 14, v2.data(), v2.size());
                            bytes = frame.data();
                            length = frame.size();
                        }
                        // Must be read before sendOne, which raises the count on failure.
                        const bool first = failures[s].count == 0;
                        if (sendOne(sockets[s].fd, bytes, length, target.address, addressLength(target.address),
                                    failures[s]))
                            qlog().eleven("%s Management Message (Get %s, Domain %u) sent to %s", name,
                                          managementIdName(id), static_cast<unsigned>(domain), target.text.c_str());
                        else if (first)
                            qlog().warning("%s Management Message (Get %s, Domain %u) could not be sent to %s: %s",
                                           name, managementIdName(id), static_cast<unsigned>(domain),
                                           target.text.c_str(), failures[s].lastError.c_str());
                    }
                }
            }
            // The pause comes after each id, so all domains and targets of one id go out in a
            // burst. With flood there is no pause and no stop check either, so a stop takes effect
            // after the cycle.
            if (!settings.flood && !pause(managementPauseMs(phase, settings, plan)))
                return false;
        }
        for (std::size_t s = 0; s < sockets.size(); ++s)
            reportFailures(failures[s], name, sockets[s].text);
        return true;
    };

    if (ethernetSocket >= 0 && (settings.protocol == Transport::ieee8023 || any)) {
        ++phases;
        // The single Ethernet socket is wrapped in a one-element list so that the same loop serves
        // all transports.
        if (!v2Phase("IEEE 802.3", {{ethernetSocket, interfaceName}}, ethernetTargets, true, ManagementPhase::ethernet))
            return -1;
    }
    // These lists are refreshed by follow in run, between cycles on this same thread.
    const std::vector<AddressSocket>& ipv4Sockets = addresses->ipv4();
    const std::vector<AddressSocket>& ipv6Sockets = addresses->ipv6();
    if (!ipv4Sockets.empty() && (settings.protocol == Transport::ipv4 || any)) {
        // PTPv1 and PTPv2 over IPv4 count as one phase. If the plan has no keys or no ids, the
        // loop of that version simply does nothing.
        ++phases;
        std::vector<SendFailures> failures(ipv4Sockets.size());
        for (std::uint8_t key : plan.keys) {
            for (const std::string& subdomain : plan.subdomains) {
                // The message is patched once per key and subdomain, then sent unchanged from
                // every socket to every group.
                setManagementV1(v1, subdomain, sequence, key);
                for (std::size_t s = 0; s < ipv4Sockets.size(); ++s)
                    for (const Target& target : v1Targets) {
                        const bool first = failures[s].count == 0;
                        if (sendOne(ipv4Sockets[s].fd, v1.data(), v1.size(), target.address, sizeof(sockaddr_in),
                                    failures[s]))
                            qlog().eleven("PTPv1 Management Message (%s, Subdomain %s) sent to %s",
                                          v1ManagementName(key), subdomain.c_str(), target.text.c_str());
                        else if (first)
                            qlog().warning("PTPv1 Management Message (%s, Subdomain %s) could not be sent to %s: %s",
                                           v1ManagementName(key), subdomain.c_str(), target.text.c_str(),
                                           failures[s].lastError.c_str());
                    }
            }
            if (!settings.flood && !pause(managementPauseMs(ManagementPhase::ipv4V1, settings, plan)))
                return -1;
        }
        for (std::size_t s = 0; s < ipv4Sockets.size(); ++s)
            reportFailures(failures[s], "PTPv1", ipv4Sockets[s].text);
        if (!v2Phase("IPv4", ipv4Sockets, ipv4Targets, false, ManagementPhase::ipv4V2))
            return -1;
    }
    if (!ipv6Sockets.empty() && (settings.protocol == Transport::ipv6 || any)) {
        ++phases;
        if (!v2Phase("IPv6", ipv6Sockets, ipv6Targets, false, ManagementPhase::ipv6))
            return -1;
    }
    return phases;
}

// Ends when the capture stops or, with interval 0, after a single cycle.
void ManagementSender::run()
{
    ManagementPacer pacer(settings);
    while (capture.isRunning()) {
        // Done on every pass, even with sending disabled. Waits are capped at one second, so
        // address changes are picked up about that often outside a cycle.
        addresses->follow();
        const auto now = ManagementPacer::Clock::now();
        // Rounding up keeps a cycle from starting early: 0.4 ms left becomes 1 ms, while rounding
        // down would make it 0 and count as due.
        const auto wait = std::chrono::ceil<std::chrono::milliseconds>(pacer.untilDue(now));
        if (!settings.enabled || wait.count() > 0) {
            // Off, or not due yet: a stop ends the wait within a pause step.
            if (!pause(settings.enabled ? static_cast<int>(std::min<std::int64_t>(wait.count(), 1000)) : 1000))
                return;
            continue;
        }
        // The start is noted before the cycle runs, so its duration comes out of the wait: at a 10
        // s interval, a 3 s cycle leaves 7 s.
        pacer.cycleStarted(now);
        if (cycle() < 0 || settings.interval == 0)
            return;
    }
}

// Can be called again without harm: the descriptor goes back to -1 and the pointer to null.
// addresses is still null when setUp failed early.
void ManagementSender::closeAll()
{
    const auto closeOne = [](int& fd) {
        if (fd >= 0) {
            shutdown(fd, SHUT_RDWR);
            ::close(fd);
            fd = -1;
        }
    };
    closeOne(ethernetSocket);
    if (addresses)
        addresses->finish();
    addresses.reset();
}

} // namespace

std::uint16_t ownRequestPortNumber(std::int64_t position)
{
    // position - 129 modulo 65536 for positions 0..127; larger ones wrap within the range.
    const std::int64_t wrapped = ((position % 128) + 128) % 128;
    // Position 3 gives 0xFF82, 127 gives 0xFFFE and 128 starts again at 0xFF7F. The double modulo
    // also brings negative positions into range: -1 gives 0xFFFE. 0xFFFF, which PTP uses for all
    // ports, is never produced.
    return static_cast<std::uint16_t>(0xFF7F + wrapped);
}

std::array<std::uint8_t, 8> ownRequestClockIdentity(const std::array<std::uint8_t, 6>& mac)
{
    // 00:11:22:33:44:55 becomes 00 11 22 29 03 33 44 55. A clock that inserts the usual FF FE into
    // the same MAC gets a different identity.
    return {mac[0], mac[1], mac[2], 0x29, 0x03, mac[3], mac[4], mac[5]};
}

ManagementV2Message managementV2Template(const std::array<std::uint8_t, 6>& mac, std::uint16_t portNumber,
                                         bool unicast)
{
    // Everything not written below stays zero, including the three fields that setManagementV2
    // fills in later.
    ManagementV2Message m{};
    m[0] = 0x0D;
    m[1] = 0x02;
    // 54 is the 34-byte header, 10 bytes of target port identity, 4 bytes for hops and action, and
    // 6 bytes of TLV.
    writeU16(&m[2], managementV2Length);
    if (unicast)
        m[6] = 0x04;  // unicastFlag: flagField octet 0, bit 2
    const auto identity = ownRequestClockIdentity(mac);
    std::memcpy(&m[20], identity.data(), 8);
    writeU16(&m[28], portNumber);
    m[32] = 0x04;
    m[33] = 0x7F;
    std::memset(&m[34], 0xFF, 10);  // every clock, every port
    m[44] = 64;
    m[45] = 64;
    m[46] = ManagementAction::get;
    writeU16(&m[48], 0x0001);  // MANAGEMENT TLV
    // The TLV length counts only the two-byte managementId, as a GET carries no data.
    writeU16(&m[50], 2);
    return m;
}

// Overwrites the same three fields each time, so one buffer serves every request; the message must
// come from managementV2Template.
void setManagementV2(ManagementV2Message& message, std::uint8_t domain, std::uint16_t sequenceId,
                     std::uint16_t managementId)
{
    message[4] = domain;
    writeU16(&message[30], sequenceId);
    writeU16(&message[52], managementId);
}

ManagementV1Message managementV1Template(const std::array<std::uint8_t, 6>& mac, std::uint16_t portNumber)
{
    ManagementV1Message m{};
    writeU16(&m[0], 1);
    writeU16(&m[2], 1);
    m[20] = 2;  // general message
    m[21] = 1;  // Ethernet
    std::memcpy(&m[22], mac.data(), 6);
    writeU16(&m[28], portNumber);
    m[32] = 4;  // management
    m[41] = 1;
    writeU16(&m[50], 64);
    writeU16(&m[52], 64);
    return m;
}

void setManagementV1(ManagementV1Message& message, const std::string& subdomain, std::uint16_t sequenceId,
                     std::uint8_t key)
{
    // The whole field is cleared first, or the tail of a longer previous name would remain behind
    // a shorter one.
    std::memset(&message[4], 0, 16);
    // At most 15 of the 16 bytes are used, so the field always ends in a zero; longer names are
    // cut.
    std::memcpy(&message[4], subdomain.data(), std::min<std::size_t>(subdomain.size(), 15));
    writeU16(&message[30], sequenceId);
    message[55] = key;
}

// Rows are selected first and versions filtered afterwards. The test for an unlisted id relies on
// that order, because an empty id list must still mean that no row matched.
ManagementPlan managementPlan(const ManagementSettings& settings)
{
    ManagementPlan plan;
    // Id 0 selects all six rows; 0x2001 selects only its own row, giving id 0x2001 and key 10.
    for (const DataSetRow& row : dataSets)
        if (settings.id == 0 || settings.id == row.id) {
            plan.ids.push_back(row.id);
            plan.keys.push_back(row.key);
        }
    // An id outside the table is still asked in PTPv2. PTPv1 has no counterpart for it here, so
    // its key is 0, the null management message.
    if (settings.id != 0 && plan.ids.empty()) {
        plan.ids.push_back(static_cast<std::uint16_t>(settings.id));
        plan.keys.push_back(0);
    }
    // Any version other than those tested here and below keeps both lists.
    if (settings.version == PtpVersion::v1)
        plan.ids.clear();
    if (settings.version == PtpVersion::v2 || settings.version == PtpVersion::v2_1)
        plan.keys.clear();
    // PTPv1 has no unicast targets here: with configured addresses it is not sent.
    if (!settings.addresses.empty())
        plan.keys.clear();
    if (settings.subdomain.empty())
        plan.subdomains.assign(std::begin(defaultSubdomains), std::end(defaultSubdomains));
    else
        plan.subdomains.push_back(settings.subdomain);
    // One domain makes both ends equal, with only the low byte kept; -1 leaves the default range
    // of 0 to 255.
    if (settings.domain != -1)
        plan.firstDomain = plan.lastDomain = settings.domain & 0xFF;
    return plan;
}

namespace {

// A phase's requests are spread over this long (ms): wide at long intervals, where a burst
// would be the only traffic for a while, short at short ones.
int phaseSpreadMs(std::uint32_t interval)
{
    // Interval 14 still gives 30 ms; 15 is the first to give 3000.
    return interval > 14 ? 3000 : 30;
}

} // namespace

// Divides the phase's spread by the number of ids or keys. At interval 60 with six of each,
// Ethernet pauses 500 ms per id and each IPv4 half 250 ms; at interval 10 every phase pauses 5 ms.
int managementPauseMs(ManagementPhase phase, const ManagementSettings& settings, const ManagementPlan& plan)
{
    if (settings.flood)
        return 0;
    const int spread = phaseSpreadMs(settings.interval);
    const bool slow = spread > 30;
    int total = spread;
    std::size_t count = plan.ids.size();
    switch (phase) {
    case ManagementPhase::ethernet:
    case ManagementPhase::ipv6:
        break;
    case ManagementPhase::ipv4V1:
        // At long intervals the two IPv4 versions share one spread, so IPv4 takes no longer than
        // another transport. If PTPv2 has nothing to send, PTPv1 gets all of it.
        total = slow && !plan.ids.empty() ? spread / 2 : spread;
        count = plan.keys.size();
        break;
    case ManagementPhase::ipv4V2:
        total = slow && !plan.keys.empty() ? spread / 2 : spread;
        break;
    }
    // An empty list would otherwise divide by zero. The division rounds down, so the pauses never
    // add up to more than the spread.
    return count == 0 ? 0 : total / static_cast<int>(count);
}

std::int64_t managementCycleSpreadMs(std::uint32_t interval)
{
    // Three transports; at short intervals the IPv4 phase spreads both of its versions.
    const int spread = phaseSpreadMs(interval);
    // Gives 9000 ms at long intervals and 120 ms at short ones. It must stay in step with the
    // halving in managementPauseMs.
    return spread > 30 ? 3 * spread : 4 * spread;
}

ManagementPacer::ManagementPacer(const ManagementSettings& settings) : interval(std::chrono::seconds(settings.interval))
{
}

ManagementPacer::Clock::duration ManagementPacer::untilDue(Clock::time_point now) const
{
    // With an interval of 10 s, 3 s after the last start gives 7 s and 12 s after it gives -2 s.
    // lastStart means nothing until a cycle has started, hence the flag.
    return startedOnce ? lastStart + interval - now : Clock::duration::zero();
}

void ManagementPacer::cycleStarted(Clock::time_point start)
{
    startedOnce = true;
    lastStart = start;
}

void Capture::managementThread()
{
    // A local object, so the sockets are closed on every way out, including a failed set-up.
    ManagementSender sender(*this, name_);
    if (sender.setUp())
        sender.run();
}

} // namespace qv2::capture
