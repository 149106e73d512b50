/*
 * Turns a libpcap device entry into a lasting record and keeps that record current. The
 * constructor fills it through a silent refresh, then asks libpcap and the kernel for the
 * time-stamping abilities, which later refreshes leave as they are. A refresh matches the
 * addresses of a newer entry against the stored ones, then compares the link state, and folds what
 * it finds into one change code. The text and JSON forms are built from the stored fields alone,
 * without asking the system again.
 */
#include "capture/NetworkInterface.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <linux/sockios.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netpacket/packet.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "foundation/Logger.h"

namespace qv2::net {

namespace {

// libpcap's time-stamp types are small numbers used here as bit positions, matching the layout of
// timestampTypes.
constexpr std::uint32_t adapterTimestamps = 1u << PCAP_TSTAMP_ADAPTER;
constexpr std::uint32_t adapterUnsyncedTimestamps = 1u << PCAP_TSTAMP_ADAPTER_UNSYNCED;

std::string timestampTypeName(int type)
{
    // libpcap returns null for a type it has no name for; the decimal number then stands in.
    const char* known = pcap_tstamp_type_val_to_name(type);
    return known ? known : std::to_string(type);
}

} // namespace

std::string InterfaceAddress::textWithPrefix() const
{
    // A length of 0 covers both a missing netmask and one without leading ones, so neither gets a
    // suffix.
    if (prefixLength > 0)
        return text + "/" + std::to_string(prefixLength);
    return text;
}

int prefixLength(const sockaddr* mask)
{
    if (!mask)
        return 0;
    const unsigned char* bytes = nullptr;
    // Stays 0 for another address family, so the loop below does not run and the null pointer is
    // not read.
    std::size_t size = 0;
    if (mask->sa_family == AF_INET) {
        bytes = reinterpret_cast<const unsigned char*>(&reinterpret_cast<const sockaddr_in*>(mask)->sin_addr);
        size = 4;
    } else if (mask->sa_family == AF_INET6) {
        bytes = reinterpret_cast<const sockaddr_in6*>(mask)->sin6_addr.s6_addr;
        size = 16;
    }
    int length = 0;
    for (std::size_t i = 0; i < size; ++i) {
        unsigned char byte = bytes[i];
        if (byte == 0xFF) {
            length += 8;
            continue;
        }
        while (byte & 0x80) {
            ++length;
            byte = static_cast<unsigned char>(byte << 1);
        }
        break;
    }
    return length;
}

std::string addressText(const sockaddr* address)
{
    char text[INET6_ADDRSTRLEN] = "";
    // A null address is treated as AF_UNSPEC and takes the default branch, so it is not
    // dereferenced.
    switch (address ? address->sa_family : AF_UNSPEC) {
    case AF_INET:
        if (inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(address)->sin_addr, text, sizeof text))
            return text;
        break;
    case AF_INET6:
        if (inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr, text, sizeof text))
            return text;
        break;
    case AF_PACKET: {
        // Six bytes are printed without a look at sll_halen; refresh checks that length before it
        // calls here.
        const unsigned char* mac = reinterpret_cast<const sockaddr_ll*>(address)->sll_addr;
        std::snprintf(text, sizeof text, "%02x:%02x:%02x:%02x:%02x:%02x", mac[0], mac[1], mac[2], mac[3],
                      mac[4], mac[5]);
        return text;
    }
    default:
        break;
    }
    return "Unknown";
}

NetworkInterface::NetworkInterface(const pcap_if_t& entry)
    : name(entry.name ? entry.name : ""), friendlyName(name)
{
    // Silent, because on a new record every address would be logged as a new one. The change code
    // is of no use here and is dropped.
    refresh(entry, true);
    // Bit 0 is the plain host time stamp. It is set before the query, so it remains when the query
    // fails or lists no types.
    timestampTypes = 1;
    readTimestampTypes();
    readTimestampInfo();
}

// The handle is created but not activated, which is the state in which libpcap lists time-stamp
// types. Each path after a successful create closes it, and a failure leaves timestampTypes as it
// was.
void NetworkInterface::readTimestampTypes()
{
    char error[PCAP_ERRBUF_SIZE] = "";
    pcap_t* handle = pcap_create(name.c_str(), error);
    if (!handle) {
        qlog().error("Could not determine timestamp capabilities for %s: %s", name.c_str(), error);
        return;
    }
    int* types = nullptr;
    const int count = pcap_list_tstamp_types(handle, &types);
    if (count < 0) {
        qlog().error("Could not determine timestamp capabilities for %s: %s", name.c_str(),
                     pcap_statustostr(count));
        pcap_close(handle);
        return;
    }
    std::string names;
    for (int i = count - 1; i >= 0; --i) {
        // A shift by 32 or more, or by a negative count, is undefined for a 32-bit value. A type
        // outside the range gets no bit but is still named in the log.
        if (types[i] >= 0 && types[i] < 32)
            timestampTypes |= 1u << types[i];
        names += (names.empty() ? "" : ", ") + timestampTypeName(types[i]);
    }
    pcap_free_tstamp_types(types);
    pcap_close(handle);
    if (count > 0)
        qlog().debug("Timestamp capabilities for %s determined: %s", name.c_str(), names.c_str());
}

void NetworkInterface::readTimestampInfo()
{
    // The socket carries no traffic; it is there because the ioctl needs a descriptor.
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return;
    ifreq request{};
    // The request starts zeroed and at most IFNAMSIZ - 1 characters are copied, so the name stays
    // terminated even when it is cut.
    std::strncpy(request.ifr_name, name.c_str(), IFNAMSIZ - 1);
    ethtool_ts_info info{};
    info.cmd = ETHTOOL_GET_TS_INFO;
    // The kernel writes its answer through this pointer into info, which is copied to tsInfo on
    // success alone; a failed call leaves tsInfo untouched.
    request.ifr_data = reinterpret_cast<char*>(&info);
    if (ioctl(fd, SIOCETHTOOL, &request) == 0)
        tsInfo = info;
    else
        qlog().warning("Could not get timestamp info for interface %s: %s", name.c_str(), std::strerror(errno));
    close(fd);
}

int NetworkInterface::refresh(const pcap_if_t& entry, bool silent)
{
    int result = changeNone;
    description = entry.description ? entry.description : "";
    // Index and MAC are rebuilt on each pass, so values the new entry no longer gives do not
    // linger. A change in them or in the description does not affect the result.
    index = -1;
    macAddress = InterfaceAddress{};

    // One mark for each address held before the pass: true until the new entry lists that address
    // again. What is still true after the walk has gone.
    std::vector<bool> pending(ipAddresses.size(), true);
    for (const pcap_addr_t* item = entry.addresses; item; item = item->next) {
        const sockaddr* address = item->addr;
        if (!address)
            continue;
        if (address->sa_family == AF_PACKET) {
            const auto* link = reinterpret_cast<const sockaddr_ll*>(address);
            index = link->sll_ifindex;
            // Tunnels have no hardware address: leave the MAC unknown rather than all zeros.
            if (link->sll_halen == 6)
                macAddress = {AF_PACKET, addressText(address), 0, -1};
            continue;
        }
        if (address->sa_family != AF_INET && address->sa_family != AF_INET6)
            continue;
        InterfaceAddress found{address->sa_family, addressText(address), prefixLength(item->netmask), -1};
        if (found.family == AF_INET6)
            found.scopeId = static_cast<std::int32_t>(reinterpret_cast<const sockaddr_in6*>(address)->sin6_scope_id);
        bool known = false;
        for (std::size_t i = 0; i < ipAddresses.size() && !known; ++i) {
            const InterfaceAddress& current = ipAddresses[i];
            if (current.family == found.family && current.text == found.text &&
                current.prefixLength == found.prefixLength) {
                // The match may be an address added earlier in this pass, when libpcap
                // lists one address twice (once per point-to-point peer): pending
                // covers only the addresses from before the pass.
                if (i < pending.size())
                    pending[i] = false;
                known = true;
            }
        }
        if (known)
            continue;
        if (!silent)
            qlog().debug("New address %s found for network interface %s", found.textWithPrefix().c_str(),
                         name.c_str());
        // Appending keeps the older addresses at their positions, which the indices of pending
        // rely on.
        ipAddresses.push_back(std::move(found));
        result = changeAddresses;
    }
    // Without a link-layer entry ask the kernel: an IPv6 scope id is 0 for global
    // addresses and names no interface.
    if (index == -1) {
        // if_nametoindex returns 0 when no interface has this name; index then stays -1.
        const unsigned kernelIndex = if_nametoindex(name.c_str());
        if (kernelIndex != 0)
            index = static_cast<std::int32_t>(kernelIndex);
    }

    // Goes from the back so that an erase moves only entries already handled. With marks true,
    // false, true, position 2 is erased first and position 0 still means the same address.
    for (std::size_t i = pending.size(); i-- > 0;) {
        if (!pending[i])
            continue;
        if (!silent)
            qlog().debug("Address %s removed from network interface %s", ipAddresses[i].textWithPrefix().c_str(),
                         name.c_str());
        ipAddresses.erase(ipAddresses.begin() + static_cast<std::ptrdiff_t>(i));
        result = changeAddresses;
    }

    // Up and running, and connected or "not applicable" (which includes the connected bit).
    const bool up = (entry.flags & (PCAP_IF_UP | PCAP_IF_RUNNING)) == (PCAP_IF_UP | PCAP_IF_RUNNING) &&
                    (entry.flags & PCAP_IF_CONNECTION_STATUS_CONNECTED) != 0;
    // This step comes after the address steps so that its code overwrites theirs. Only a
    // transition counts: a link that stays up or stays down leaves the result alone.
    if (linkUp && !up) {
        linkUp = false;
        if (!silent)
            qlog().debug("State of network interface %s changed to down", name.c_str());
        result = changeLinkDown;
    } else if (!linkUp && up) {
        linkUp = true;
        if (!silent)
            qlog().debug("State of network interface %s changed to up", name.c_str());
        result = changeLinkUp;
    }
    return result;
}

bool NetworkInterface::hasIPv4() const
{
    for (const InterfaceAddress& address : ipAddresses)
        if (address.family == AF_INET)
            return true;
    return false;
}

std::string NetworkInterface::describe(int& lineCount) const
{
    std::string text;
    // Each line passes through here, so lineCount grows by the number of newlines written,
    // provided that an item contains none itself.
    const auto line = [&](const std::string& item) {
        text += item;
        text += '\n';
        ++lineCount;
    };
    line("Interface: " + name);
    if (friendlyName != name)
        line("Friendly Name: " + friendlyName);
    if (!description.empty())
        line("Description: " + description);
    // The family is AF_PACKET only after refresh met a link-layer entry with a six-byte address;
    // otherwise the line is left out.
    if (macAddress.family == AF_PACKET)
        line("MAC Address: " + macAddress.text);
    line("IP Addresses:");
    for (const InterfaceAddress& address : ipAddresses) {
        // Appended, not "\t" + text: GCC 12 warns wrongly (-Wrestrict) on that form at -O3.
        std::string entry = "\t";
        line(entry += address.textWithPrefix());
    }
    line(std::string("Link State: ") + (linkUp ? "up" : "down"));
    line("Timestamp Types:");
    // The wizard shows the four classic types (host to adapter); whether the adapter's
    // unsynchronised clock is offered shows in hardwareTimestamps of the JSON form.
    for (int type = PCAP_TSTAMP_HOST; type <= PCAP_TSTAMP_ADAPTER; ++type)
        if (timestampTypes & (1u << type))
            line("\t" + timestampTypeName(type));
    return text;
}

// Friendly name, description and MAC are left out when they have nothing to tell, so a reader must
// expect missing keys. ipAddresses is present even when empty, and timestampTypes is the raw bit
// mask.
nlohmann::json NetworkInterface::toJson() const
{
    nlohmann::json result = nlohmann::json::object();
    result["name"] = name;
    if (friendlyName != name)
        result["friendlyName"] = friendlyName;
    if (!description.empty())
        result["description"] = description;
    result["index"] = index;
    if (macAddress.family == AF_PACKET)
        result["macAddress"] = macAddress.text;
    nlohmann::json addresses = nlohmann::json::array();
    for (const InterfaceAddress& address : ipAddresses)
        addresses.push_back(address.textWithPrefix());
    result["ipAddresses"] = std::move(addresses);
    result["linkState"] = linkUp ? "up" : "down";
    result["timestampTypes"] = timestampTypes;
    // Either adapter clock is enough. The adapter types are 3 and 4, so a mask of 9 (bits 0 and 3)
    // gives true and a mask of 1 gives false.
    result["hardwareTimestamps"] = (timestampTypes & (adapterTimestamps | adapterUnsyncedTimestamps)) != 0;
    return result;
}

} // namespace qv2::net
