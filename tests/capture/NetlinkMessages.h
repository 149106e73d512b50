// rtnetlink messages built byte by byte, as the kernel lays them out, for the tests of the
// link and address notice readers.
#pragma once

#include <linux/netlink.h>
#include <linux/rtnetlink.h>

#include <cstdint>
#include <cstring>
#include <vector>

namespace qv2::net::test {

struct Attribute {
    std::uint16_t type;
    std::vector<std::uint8_t> value;
};

// Header, the fixed part (ifinfomsg, ifaddrmsg ...), attributes, each padded to 4 bytes.
template <typename Fixed>
std::vector<std::uint8_t> netlinkMessage(std::uint16_t type, const Fixed& fixed, const std::vector<Attribute>& attributes)
{
    std::vector<std::uint8_t> message(NLMSG_HDRLEN + NLMSG_ALIGN(sizeof(Fixed)));
    std::memcpy(&message[NLMSG_HDRLEN], &fixed, sizeof(Fixed));
    for (const Attribute& a : attributes) {
        rtattr header{static_cast<unsigned short>(RTA_LENGTH(a.value.size())), a.type};
        const std::size_t at = message.size();
        message.resize(at + RTA_SPACE(a.value.size()));
        std::memcpy(&message[at], &header, sizeof(header));
        std::memcpy(&message[at + RTA_LENGTH(0)], a.value.data(), a.value.size());
    }
    nlmsghdr header{static_cast<std::uint32_t>(message.size()), type, 0, 0, 0};
    std::memcpy(message.data(), &header, sizeof(header));
    return message;
}

} // namespace qv2::net::test
