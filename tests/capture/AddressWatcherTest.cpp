// Address notices decoded from rtnetlink messages built byte by byte, as the kernel lays
// them out, including truncated and overlong ones; and the kernel's own listing.
#include "capture/AddressWatcher.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <linux/if_addr.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>

#include <cstring>
#include <vector>

#include "capture/NetlinkMessages.h"

namespace qv2::net {
namespace {

using test::Attribute;

// An address of interface 7, with the family's usual prefix length.
std::vector<std::uint8_t> addressMessage(std::uint16_t type, std::uint8_t family, std::uint8_t flags,
                                         std::uint8_t scope, const std::vector<Attribute>& attributes)
{
    // The fields go in the kernel's order: family, prefix length, flags, scope, interface index.
    // The flags field is one byte wide, so larger flag values need the attribute that
    // flagsAttribute builds.
    const ifaddrmsg info{family, static_cast<std::uint8_t>(family == AF_INET ? 24 : 64), flags, scope, 7};
    return test::netlinkMessage(type, info, attributes);
}

// The text alone decides the length: 16 bytes with a colon, 4 without, in network byte order as
// inet_pton writes them. It is not tied to the message's family, which lets a row put a 4-byte
// address into an AF_INET6 message.
Attribute ip(std::uint16_t type, const char* text)
{
    std::uint8_t bytes[16];
    const bool v6 = std::strchr(text, ':') != nullptr;
    inet_pton(v6 ? AF_INET6 : AF_INET, text, bytes);
    return {type, std::vector<std::uint8_t>(bytes, bytes + (v6 ? 16 : 4))};
}

// IFA_FLAGS carries 32 bits in host byte order, hence the plain memcpy. IFA_F_NOPREFIXROUTE is
// 0x200 and would not fit the header's one-byte field.
Attribute flagsAttribute(std::uint32_t flags)
{
    std::vector<std::uint8_t> value(4);
    std::memcpy(value.data(), &flags, 4);
    return {IFA_FLAGS, value};
}

// Lays messages end to end without adding padding, as one read from a netlink socket can deliver
// several.
std::vector<std::uint8_t> joined(const std::vector<std::vector<std::uint8_t>>& messages)
{
    std::vector<std::uint8_t> all;
    for (const auto& m : messages)
        all.insert(all.end(), m.begin(), m.end());
    return all;
}

TEST(AddressWatcher, NoticesFromMessages)
{
    // What one notice must say. In the rows scopeId is -1 for IPv4, 0 for a global IPv6 address
    // and the interface index, 7, for the link-local one.
    struct Expected {
        std::string text;
        bool present;
        bool tentative;
        int prefixLength;
        int scopeId;
    };
    struct Row {
        const char* what;
        std::vector<std::uint8_t> bytes;
        std::vector<Expected> notices;
    };
    // Each row is one buffer with the notices it must yield, in order; an empty list means the
    // message is passed over. IFA_LOCAL comes before IFA_ADDRESS for IPv4 because on a
    // point-to-point link the latter holds the peer's address.
    const Row rows[] = {
        {"IPv4 added", addressMessage(RTM_NEWADDR, AF_INET, 0, RT_SCOPE_UNIVERSE,
                                      {ip(IFA_ADDRESS, "192.0.2.64"), ip(IFA_LOCAL, "192.0.2.64")}),
         {{"192.0.2.64", true, false, 24, -1}}},
        {"point-to-point: ours is the local one", addressMessage(RTM_NEWADDR, AF_INET, 0, RT_SCOPE_UNIVERSE,
                                      {ip(IFA_ADDRESS, "192.0.2.1"), ip(IFA_LOCAL, "192.0.2.64")}),
         {{"192.0.2.64", true, false, 24, -1}}},
        {"IPv4 removed", addressMessage(RTM_DELADDR, AF_INET, 0, RT_SCOPE_UNIVERSE, {ip(IFA_LOCAL, "192.0.2.64")}),
         {{"192.0.2.64", false, false, 24, -1}}},
        {"IPv6 global, tentative", addressMessage(RTM_NEWADDR, AF_INET6, IFA_F_TENTATIVE, RT_SCOPE_UNIVERSE,
                                                  {ip(IFA_ADDRESS, "2001:db8::64")}),
         {{"2001:db8::64", true, true, 64, 0}}},
        {"IPv6 link-local gets the interface as scope",
         addressMessage(RTM_NEWADDR, AF_INET6, IFA_F_PERMANENT, RT_SCOPE_LINK, {ip(IFA_ADDRESS, "fe80::1")}),
         {{"fe80::1", true, false, 64, 7}}},
        {"the full flags attribute wins over the short field",
         addressMessage(RTM_NEWADDR, AF_INET6, IFA_F_TENTATIVE, RT_SCOPE_UNIVERSE,
                        {ip(IFA_ADDRESS, "2001:db8::64"), flagsAttribute(IFA_F_PERMANENT | IFA_F_NOPREFIXROUTE)}),
         {{"2001:db8::64", true, false, 64, 0}}},
        {"duplicate address detection failed", addressMessage(RTM_NEWADDR, AF_INET6, 0, RT_SCOPE_UNIVERSE,
                                                              {ip(IFA_ADDRESS, "2001:db8::64"),
                                                               flagsAttribute(IFA_F_DADFAILED | IFA_F_TENTATIVE)}),
         {{"2001:db8::64", true, true, 64, 0}}},
        {"no address attribute", addressMessage(RTM_NEWADDR, AF_INET, 0, RT_SCOPE_UNIVERSE, {flagsAttribute(0)}), {}},
        {"address shorter than its family's",
         addressMessage(RTM_NEWADDR, AF_INET6, 0, RT_SCOPE_UNIVERSE, {ip(IFA_ADDRESS, "192.0.2.64")}), {}},
        {"another family", addressMessage(RTM_NEWADDR, AF_PACKET, 0, 0, {ip(IFA_ADDRESS, "192.0.2.64")}), {}},
        {"a link message", addressMessage(RTM_NEWLINK, AF_INET, 0, 0, {ip(IFA_ADDRESS, "192.0.2.64")}), {}},
        {"removed and added again, in order",
         joined({addressMessage(RTM_DELADDR, AF_INET6, 0, RT_SCOPE_UNIVERSE, {ip(IFA_ADDRESS, "2001:db8::64")}),
                 addressMessage(RTM_NEWADDR, AF_INET6, IFA_F_TENTATIVE, RT_SCOPE_UNIVERSE,
                                {ip(IFA_ADDRESS, "2001:db8::64")})}),
         {{"2001:db8::64", false, false, 64, 0}, {"2001:db8::64", true, true, 64, 0}}},
    };
    for (const Row& row : rows) {
        const std::vector<AddressNotice> got = parseAddressMessages(row.bytes.data(), row.bytes.size());
        // This has to stop the test on a mismatch: the loop below indexes row.notices by got's
        // size and would read past its end if there were too many notices.
        ASSERT_EQ(got.size(), row.notices.size()) << row.what;
        for (std::size_t i = 0; i < got.size(); ++i) {
            const Expected& e = row.notices[i];
            // The index addressMessage puts into every header.
            EXPECT_EQ(got[i].index, 7) << row.what;
            EXPECT_EQ(got[i].address.text, e.text) << row.what;
            EXPECT_EQ(got[i].address.family, e.text.find(':') == std::string::npos ? AF_INET : AF_INET6) << row.what;
            EXPECT_EQ(got[i].present, e.present) << row.what;
            EXPECT_EQ(got[i].tentative, e.tentative) << row.what;
            EXPECT_EQ(got[i].address.prefixLength, e.prefixLength) << row.what;
            EXPECT_EQ(got[i].address.scopeId, e.scopeId) << row.what;
        }
    }
}

TEST(AddressWatcher, BufferWalkIsBoundedAndListingEnds)
{
    const auto one = addressMessage(RTM_NEWADDR, AF_INET, 0, 0, {ip(IFA_LOCAL, "192.0.2.1")});
    // By the netlink layout each message takes 32 bytes: header 16, ifaddrmsg 8, attribute 4 + 4.
    // The buffer is thus 64 bytes, and cutting 3 leaves the second message 29 of its 32.
    const auto two = joined({one, addressMessage(RTM_NEWADDR, AF_INET, 0, 0, {ip(IFA_LOCAL, "192.0.2.2")})});
    ASSERT_EQ(parseAddressMessages(two.data(), two.size()).size(), 2u);
    // The second message cut short: the first still counts, the walk ends there.
    EXPECT_EQ(parseAddressMessages(two.data(), two.size() - 3).size(), 1u);
    std::vector<std::uint8_t> overlong = one;
    // The message length is the header's first field, so on a little-endian machine this makes it
    // 255, far more than the 32 bytes present.
    overlong[0] = 0xFF;
    EXPECT_TRUE(parseAddressMessages(overlong.data(), overlong.size()).empty());
    // An attribute claiming more than its message ends the walk of that message.
    std::vector<std::uint8_t> badAttribute = one;
    // Offset 16 + 8 = 24 is the low byte of the attribute's length on a little-endian machine. It
    // now claims 240 bytes where 8 remain, so no address is read and the message gives no notice.
    badAttribute[NLMSG_HDRLEN + NLMSG_ALIGN(sizeof(ifaddrmsg))] = 0xF0;
    EXPECT_TRUE(parseAddressMessages(badAttribute.data(), badAttribute.size()).empty());
    // A null buffer gives no notices even when the size claims 100 bytes.
    EXPECT_TRUE(parseAddressMessages(nullptr, 100).empty());

    bool done = false;
    parseAddressMessages(two.data(), two.size(), &done);
    // Address messages alone do not end a listing, so a reader that depends on this flag knows
    // more may follow.
    EXPECT_FALSE(done);
    // The kernel's end message carries a 4-byte status after its header; it stays zero here, since
    // only the header is copied in.
    std::vector<std::uint8_t> end(NLMSG_HDRLEN + 4);
    nlmsghdr header{static_cast<std::uint32_t>(end.size()), NLMSG_DONE, NLM_F_MULTI, 1, 0};
    std::memcpy(end.data(), &header, sizeof(header));
    const auto listing = joined({two, end});
    // The end message sets the flag without adding a notice, and the two addresses ahead of it in
    // the same buffer still count.
    EXPECT_EQ(parseAddressMessages(listing.data(), listing.size(), &done).size(), 2u);
    EXPECT_TRUE(done);
}

TEST(AddressWatcher, KernelListsTheLoopbackAddress)
{
    std::vector<AddressNotice> addresses;
    ASSERT_TRUE(listAddresses(1, addresses));
    bool found = false;
    for (const AddressNotice& a : addresses) {
        EXPECT_EQ(a.index, 1);
        EXPECT_TRUE(a.present);
        // Keeps an earlier match, since other addresses such as ::1 may follow in the listing.
        found = found || a.address.text == "127.0.0.1";
    }
    EXPECT_TRUE(found);
}

} // namespace
} // namespace qv2::net
