// One network interface of the host as libpcap lists it: names, index, MAC, IP addresses,
// link state and time-stamping capabilities.
// Records live in the Inventory's list, guarded by the service's data lock: whoever reads
// or changes a record holds that lock.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <linux/ethtool.h>
#include <nlohmann/json.hpp>
#include <pcap/pcap.h>

struct sockaddr;

namespace qv2::net {

// Change codes of an interface, as reported to the service.
constexpr int changeNone = -1;
constexpr int changeAdded = 0;
constexpr int changeRemoved = 1;
constexpr int changeAddresses = 3;
constexpr int changeLinkUp = 4;
constexpr int changeLinkDown = 5;

// One address of an interface.
struct InterfaceAddress {
    std::int32_t family = 0;     // AF_INET, AF_INET6, AF_PACKET (MAC); 0 when unset
    std::string text;            // "Unknown" for any other family
    std::int32_t prefixLength = 0;
    std::int32_t scopeId = -1;   // IPv6 only

    // The text, then "/" and the prefix length when that is above 0.
    std::string textWithPrefix() const;
};

// Number of leading one bits of a netmask (IPv4 or IPv6); 0 for null or another family.
int prefixLength(const sockaddr* mask);
// Text of an IPv4, IPv6 or link-layer address; "Unknown" for any other family.
std::string addressText(const sockaddr* address);

class NetworkInterface {
public:
    // Builds the record from a libpcap entry, then reads the time-stamp types libpcap
    // offers and the kernel's time-stamping information. Logs what it cannot read.
    explicit NetworkInterface(const pcap_if_t& entry);

    // Updates the record from a newer entry of the same interface. Result: changeNone,
    // changeAddresses, or a link change (which wins over an address change); the link is
    // up while the interface is up, running and connected (or not applicable).
    // Logs every change at debug level unless silent.
    int refresh(const pcap_if_t& entry, bool silent);

    bool hasIPv4() const;
    // The block the configuration wizard shows, one item a line; adds the number of
    // lines written to lineCount.
    std::string describe(int& lineCount) const;
    nlohmann::json toJson() const;

    std::string name;
    std::string friendlyName;
    std::string description;
    std::int32_t index = -1;
    InterfaceAddress macAddress;
    std::vector<InterfaceAddress> ipAddresses;
    bool linkUp = false;
    std::uint32_t timestampTypes = 1;  // bit n: libpcap time-stamp type n is offered
    ethtool_ts_info tsInfo{};          // all zero when the kernel query failed

private:
    void readTimestampTypes();
    void readTimestampInfo();
};

} // namespace qv2::net
