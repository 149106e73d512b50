// Link notices decoded from rtnetlink messages built byte by byte, as the kernel lays them
// out, including truncated and overlong ones.
#include "capture/LinkWatcher.h"

#include <gtest/gtest.h>

#include <linux/if.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>

#include <cstring>
#include <vector>

#include "capture/NetlinkMessages.h"

namespace qv2::net {
namespace {

using test::Attribute;

// The header carries nothing but the flags. Its other fields, the interface index among them, stay
// zero, so a parser can tell the link only by its name attribute.
std::vector<std::uint8_t> linkMessage(std::uint16_t type, unsigned flags, const std::vector<Attribute>& attributes)
{
    ifinfomsg info{};
    info.ifi_flags = flags;
    return test::netlinkMessage(type, info, attributes);
}

Attribute name(const char* text)
{
    // The + 1 takes the terminating NUL into the payload, as the kernel sends it: "eth0" gives
    // five bytes.
    return {IFLA_IFNAME, std::vector<std::uint8_t>(text, text + std::strlen(text) + 1)};
}

Attribute operstate(std::uint8_t state)
{
    return {IFLA_OPERSTATE, {state}};
}

TEST(LinkWatcher, NoticesFromMessages)
{
    // IFF_LOWER_UP lies above the low 16 bits, so the flags must stay an unsigned int all the way;
    // a short would lose it.
    const unsigned upRunning = IFF_UP | IFF_RUNNING | IFF_LOWER_UP;
    struct Row {
        const char* what;
        std::vector<std::uint8_t> bytes;
        std::vector<std::pair<std::string, bool>> notices;
    };
    // A link counts as running when its flags say so and no operational state contradicts them;
    // without that attribute the flags decide alone. A deletion is reported as not running even
    // with all flags set. The last row has 40 characters and no NUL, and the name must end at
    // IFNAMSIZ, 16.
    const Row rows[] = {
        {"up and running", linkMessage(RTM_NEWLINK, upRunning, {name("eth0"), operstate(IF_OPER_UP)}), {{"eth0", true}}},
        {"no operational state", linkMessage(RTM_NEWLINK, upRunning, {name("eth0")}), {{"eth0", true}}},
        {"taken down", linkMessage(RTM_NEWLINK, 0, {name("eth0"), operstate(IF_OPER_DOWN)}), {{"eth0", false}}},
        {"carrier lost", linkMessage(RTM_NEWLINK, IFF_UP, {name("eth0"), operstate(IF_OPER_DOWN)}), {{"eth0", false}}},
        {"flags up, lower layer down",
         linkMessage(RTM_NEWLINK, upRunning, {name("eth0"), operstate(IF_OPER_LOWERLAYERDOWN)}), {{"eth0", false}}},
        {"deleted", linkMessage(RTM_DELLINK, upRunning, {name("veth9")}), {{"veth9", false}}},
        {"address message", linkMessage(RTM_NEWADDR, upRunning, {name("eth0")}), {}},
        {"no name", linkMessage(RTM_NEWLINK, upRunning, {operstate(IF_OPER_UP)}), {}},
        {"name without its NUL, longer than any",
         linkMessage(RTM_NEWLINK, 0, {{IFLA_IFNAME, std::vector<std::uint8_t>(40, 'x')}}),
         {{std::string(IFNAMSIZ, 'x'), false}}},
    };
    for (const Row& row : rows) {
        // Plain pairs let one comparison cover the number of notices, their order and their
        // contents.
        std::vector<std::pair<std::string, bool>> got;
        for (const LinkNotice& notice : parseLinkMessages(row.bytes.data(), row.bytes.size()))
            got.emplace_back(notice.name, notice.running);
        EXPECT_EQ(got, row.notices) << row.what;
    }
}

TEST(LinkWatcher, BufferWalkIsBounded)
{
    const std::vector<std::uint8_t> first = linkMessage(RTM_NEWLINK, 0, {name("a0")});
    const std::vector<std::uint8_t> second = linkMessage(RTM_NEWLINK, IFF_UP | IFF_RUNNING, {name("b0")});
    std::vector<std::uint8_t> two(first.size() + second.size());
    std::memcpy(two.data(), first.data(), first.size());
    std::memcpy(two.data() + first.size(), second.data(), second.size());
    // An assertion, because the shortened walk below shows nothing unless both messages are
    // readable at full length.
    ASSERT_EQ(parseLinkMessages(two.data(), two.size()).size(), 2u);
    // The second message cut short: the first still counts, the walk ends there.
    EXPECT_EQ(parseLinkMessages(two.data(), two.size() - 3).size(), 1u);
    // A message claiming more than the buffer, and an attribute claiming more than its message.
    std::vector<std::uint8_t> overlong = linkMessage(RTM_NEWLINK, 0, {name("c0")});
    // On a little-endian host this is the low byte of the message length, which now claims 255
    // bytes.
    overlong[0] = 0xFF;
    EXPECT_TRUE(parseLinkMessages(overlong.data(), overlong.size()).empty());
    std::vector<std::uint8_t> badAttribute = linkMessage(RTM_NEWLINK, 0, {name("d0")});
    // The header and the ifinfomsg take 16 bytes each, so this is byte 32, the low byte of the
    // first attribute's length. It now claims 240 bytes, the name can't be read, and a link
    // without a name gives no notice.
    badAttribute[NLMSG_HDRLEN + NLMSG_ALIGN(sizeof(ifinfomsg))] = 0xF0;
    EXPECT_TRUE(parseLinkMessages(badAttribute.data(), badAttribute.size()).empty());
    EXPECT_TRUE(parseLinkMessages(nullptr, 100).empty());
    // Three bytes of a valid message are still less than its 16-byte header, so the length field
    // must not be read.
    EXPECT_TRUE(parseLinkMessages(two.data(), 3).empty());
}

TEST(LinkWatcher, LinkRunningNow)
{
    // This asks the running system, so the loopback must be up where the tests run. The other name
    // is short enough to be a legal one and fails only because no such link exists.
    EXPECT_TRUE(isLinkRunning("lo"));
    EXPECT_FALSE(isLinkRunning("qvnosuch0"));
}

} // namespace
} // namespace qv2::net
