/*
 * Checks how interface records are read from libpcap device lists, how repeated passes over such
 * lists turn into change codes, and how the inventory's thread and the service's change reports
 * behave around the state lock. The list tests build a FakeList from text, hand its head to a
 * NetworkInterface or to updateInterfaces, and compare the record, the returned changes or the
 * log. Where several passes run, the records vector carries the state from one to the next, so
 * their order matters. Tests that check log text set up a service with a file log first and read
 * the file after deleting the service.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <net/if.h>
#include <netpacket/packet.h>

#include <chrono>
#include <cstring>
#include <deque>
#include <thread>

#include "capture/Inventory.h"
#include "core/Quorvane.h"
#include "foundation/Memory.h"
#include "support/TestSupport.h"

namespace {

using qv2::net::InterfaceChange;
using qv2::net::NetworkInterface;

// Carries no connection-status bits, which libpcap defines as "status unknown" (value 0). The
// status is a small field and not a set of independent flags, so a test ORs exactly one status
// onto this.
constexpr unsigned upRunning = PCAP_IF_UP | PCAP_IF_RUNNING;
constexpr unsigned connected = upRunning | PCAP_IF_CONNECTION_STATUS_CONNECTED;

// Interface lists laid out as pcap_findalldevs gives them, built from text.
class FakeList {
public:
    FakeList() = default;
    FakeList(FakeList&&) = default;  // a deque keeps its elements in place when moved
    // A copy's entries would still point at the names and addresses of the source list.
    FakeList(const FakeList&) = delete;
    pcap_if_t* add(const std::string& name, unsigned flags)
    {
        names.push_back(name);
        pcap_if_t& entry = entries.emplace_back();
        entry = pcap_if_t{};
        // The entry borrows the characters of the stored string, so the string must not move or
        // change afterwards.
        entry.name = names.back().data();
        entry.flags = flags;
        // Links the previous entry to the new one, so the list order is the order of the add
        // calls.
        if (entries.size() > 1)
            entries[entries.size() - 2].next = &entry;
        return &entry;
    }
    // "10.0.0.1/24", "fd00::1/64%3" (scope id), or a MAC "aa:bb:cc:dd:ee:ff#7" (index).
    void address(pcap_if_t* entry, const std::string& text)
    {
        pcap_addr_t& item = addresses.emplace_back();
        item = pcap_addr_t{};
        sockaddr_storage& address = storage.emplace_back();
        address = sockaddr_storage{};
        item.addr = reinterpret_cast<sockaddr*>(&address);
        // The MAC form is tested first because it contains colons too and would otherwise be taken
        // for IPv6.
        if (text.find('#') != std::string::npos) {
            auto* link = reinterpret_cast<sockaddr_ll*>(&address);
            link->sll_family = AF_PACKET;
            unsigned b[6];
            // The %x conversion writes a whole unsigned int, so the six values go into b first and
            // are narrowed to bytes afterwards.
            std::sscanf(text.c_str(), "%x:%x:%x:%x:%x:%x", &b[0], &b[1], &b[2], &b[3], &b[4], &b[5]);
            for (int i = 0; i < 6; ++i)
                link->sll_addr[i] = static_cast<unsigned char>(b[i]);
            link->sll_halen = 6;
            // The number after '#' is the interface index that the record is expected to pick up.
            link->sll_ifindex = std::stoi(text.substr(text.find('#') + 1));
        } else {
            const auto slash = text.find('/');
            const auto percent = text.find('%');
            // A missing separator is npos, the largest value, so min picks whichever comes first:
            // "fd00::5/128" has its slash at 7 and no percent sign, giving "fd00::5". With neither
            // present the whole text is the host.
            const std::string host = text.substr(0, std::min(slash, percent));
            // stoi stops at the first character that is not a digit, so "64%3" gives 64. The -1
            // keeps "no prefix" apart from a real /0.
            const int prefix = slash == std::string::npos ? -1 : std::stoi(text.substr(slash + 1));
            if (host.find(':') != std::string::npos) {
                auto* v6 = reinterpret_cast<sockaddr_in6*>(&address);
                v6->sin6_family = AF_INET6;
                inet_pton(AF_INET6, host.c_str(), &v6->sin6_addr);
                if (percent != std::string::npos)
                    v6->sin6_scope_id = static_cast<std::uint32_t>(std::stoul(text.substr(percent + 1)));
            } else {
                auto* v4 = reinterpret_cast<sockaddr_in*>(&address);
                v4->sin_family = AF_INET;
                inet_pton(AF_INET, host.c_str(), &v4->sin_addr);
            }
            // Without a prefix the netmask stays null, while /0 gives a mask of zero bits. The
            // family was set through the IPv4 or IPv6 view of the same storage.
            if (prefix >= 0)
                item.netmask = mask(address.ss_family, prefix);
        }
        // Walks to the null pointer that ends the chain, which is the entry's own field for the
        // first address. Appending this way keeps the addresses in the order of the texts, which
        // the tests compare.
        pcap_addr_t** tail = &entry->addresses;
        while (*tail)
            tail = &(*tail)->next;
        *tail = &item;
    }
    // Builds a netmask with the first prefix bits set. The prefix must not exceed 32 for IPv4 or
    // 128 for IPv6, since the loop writes into the address bytes without a check.
    sockaddr* mask(int family, int prefix)
    {
        sockaddr_storage& mask = storage.emplace_back();
        mask = sockaddr_storage{};
        mask.ss_family = static_cast<sa_family_t>(family);
        // The address bytes begin at a different offset in the two structures, so the family
        // decides where the bits go.
        auto* bytes = family == AF_INET
                          ? reinterpret_cast<unsigned char*>(&reinterpret_cast<sockaddr_in*>(&mask)->sin_addr)
                          : reinterpret_cast<sockaddr_in6*>(&mask)->sin6_addr.s6_addr;
        // Bits are counted from the most significant one. For prefix 26, bits 0 to 23 fill three
        // bytes with 0xFF, and bits 24 and 25 add 0x80 and 0x40 to the fourth: 255.255.255.192.
        for (int bit = 0; bit < prefix; ++bit)
            bytes[bit / 8] = static_cast<unsigned char>(bytes[bit / 8] | (0x80 >> (bit % 8)));
        return reinterpret_cast<sockaddr*>(&mask);
    }
    // The pointer is valid only as long as this FakeList, or the one it was moved into, exists.
    const pcap_if_t* head() const { return entries.empty() ? nullptr : &entries.front(); }

private:
    // The pointers in the list lead into these deques. Appending to a deque leaves its elements
    // where they are; a vector could move them and break the name, next, address and netmask
    // pointers.
    std::deque<std::string> names;
    std::deque<pcap_if_t> entries;
    std::deque<pcap_addr_t> addresses;
    std::deque<sockaddr_storage> storage;
};

// A list with one interface "qvt0": flags and addresses.
FakeList oneInterface(unsigned flags, const std::vector<std::string>& texts)
{
    FakeList list;
    pcap_if_t* entry = list.add("qvt0", flags);
    // With no texts the interface is still in the list but has no address. The last step of
    // PassesReportChanges gets its changeRemoved that way.
    for (const std::string& text : texts)
        list.address(entry, text);
    return list;
}

TEST(NetworkInterface, PrefixLengthCountsLeadingOnes)
{
    FakeList list;
    // 26 and 7 end inside a byte, 64 on a byte boundary, and 0, 32 and 128 are the limits.
    struct Case {
        int family;
        int prefix;
    } cases[] = {{AF_INET, 26}, {AF_INET, 32}, {AF_INET, 0}, {AF_INET6, 64}, {AF_INET6, 128}, {AF_INET6, 7}};
    // A round trip: mask() writes the bits and prefixLength must count the same number back.
    for (const Case& c : cases)
        EXPECT_EQ(qv2::net::prefixLength(list.mask(c.family, c.prefix)), c.prefix) << c.family << "/" << c.prefix;
    // An address without a netmask has a null pointer here, as address() leaves it for a text
    // without a slash.
    EXPECT_EQ(qv2::net::prefixLength(nullptr), 0);
    // A mask with a hole counts only up to the hole; another family has no prefix.
    sockaddr_in holed{};
    holed.sin_family = AF_INET;
    // 16 bits are set in all, but the ninth is zero, so the count ends at 8.
    inet_pton(AF_INET, "255.0.255.0", &holed.sin_addr);
    EXPECT_EQ(qv2::net::prefixLength(reinterpret_cast<sockaddr*>(&holed)), 8);
    sockaddr_ll link{};
    link.sll_family = AF_PACKET;
    // The bytes are all ones so that a count that ignored the family would not give 0 by accident.
    std::memset(link.sll_addr, 0xFF, sizeof link.sll_addr);
    EXPECT_EQ(qv2::net::prefixLength(reinterpret_cast<sockaddr*>(&link)), 0);
}

TEST(NetworkInterface, RecordFromEntry)
{
    FakeList list;
    // pcap_if_t holds a non-const char pointer, so a string literal cannot be used directly.
    char description[] = "Test port";
    pcap_if_t* entry = list.add("qvt0", connected);
    entry->description = description;
    // The MAC stands between the IP addresses on purpose: it must supply the index and the MAC
    // text without taking a place among the IP addresses.
    for (const char* text : {"10.1.1.1/26", "aa:bb:cc:00:11:22#7", "fe80::1/64%7", "fd00::5/128"})
        list.address(entry, text);
    NetworkInterface record(*list.head());
    EXPECT_EQ(record.index, 7);
    EXPECT_TRUE(record.linkUp);
    EXPECT_TRUE(record.hasIPv4());
    // An ASSERT, because the next checks index into the vector. Four texts give three addresses,
    // as the MAC is not one of them.
    ASSERT_EQ(record.ipAddresses.size(), 3u);
    // fe80::1 is the third text but the second IP address. IPv4 has no scope, which the record
    // shows as -1.
    EXPECT_EQ(record.ipAddresses[1].scopeId, 7);
    EXPECT_EQ(record.ipAddresses[0].scopeId, -1);
    // Bit n stands for libpcap's time-stamp type n, so bit 0 is the plain host type.
    EXPECT_TRUE(record.timestampTypes & 1u);

    // Fixed by hand so that the expected JSON does not depend on the types the constructor found.
    record.timestampTypes = 1;
    const nlohmann::json expected = {
        {"name", "qvt0"},         {"description", "Test port"},
        {"index", 7},             {"macAddress", "aa:bb:cc:00:11:22"},
        {"linkState", "up"},      {"ipAddresses", {"10.1.1.1/26", "fe80::1/64", "fd00::5/128"}},
        {"timestampTypes", 1},    {"hardwareTimestamps", false},
    };
    // The whole object is compared, so an extra key would fail too: there is no friendlyName while
    // none is set, and the scope id stays out of the address text.
    EXPECT_EQ(record.toJson(), expected);

    // Adapter or unsynchronised adapter stamps mean hardware time stamps.
    for (std::uint32_t types : {1u | 1u << PCAP_TSTAMP_ADAPTER, 1u | 1u << PCAP_TSTAMP_ADAPTER_UNSYNCED}) {
        // The shift binds tighter than the OR, so the values are 9 (types 0 and 3) and 17 (types 0
        // and 4).
        record.timestampTypes = types;
        EXPECT_EQ(record.toJson()["hardwareTimestamps"], true) << types;
    }

    record.friendlyName = "Uplink";
    // Types 0 to 4 offered: the wizard lists 0 to 3 only.
    record.timestampTypes = 0x1Fu;
    // Starts above zero to show that describe adds its line count to the caller's and does not
    // overwrite it. The text below has 14 lines, so 2 becomes 16.
    int lines = 2;
    EXPECT_EQ(record.describe(lines), "Interface: qvt0\n"
                                      "Friendly Name: Uplink\n"
                                      "Description: Test port\n"
                                      "MAC Address: aa:bb:cc:00:11:22\n"
                                      "IP Addresses:\n"
                                      "\t10.1.1.1/26\n"
                                      "\tfe80::1/64\n"
                                      "\tfd00::5/128\n"
                                      "Link State: up\n"
                                      "Timestamp Types:\n"
                                      "\thost\n"
                                      "\thost_lowprec\n"
                                      "\thost_hiprec\n"
                                      "\tadapter\n");
    EXPECT_EQ(lines, 2 + 14);
    EXPECT_EQ(record.toJson()["friendlyName"], "Uplink");
}

TEST(NetworkInterface, IndexWithoutLinkLayerEntryComesFromKernel)
{
    // A global IPv6 address has scope id 0, which names no interface.
    FakeList list;
    list.address(list.add("lo", connected), "::1/128%0");
    NetworkInterface loopback(*list.head());
    EXPECT_EQ(loopback.index, static_cast<int>(if_nametoindex("lo")));
    // if_nametoindex returns 0 on failure, so the equality above alone could pass with no index
    // found.
    EXPECT_GT(loopback.index, 0);
    EXPECT_FALSE(loopback.toJson().contains("macAddress"));

    // No MAC gives an index here and the kernel should know no "qvt0". The expected -1 also shows
    // that the scope id 9 of a global address is not taken for an index.
    FakeList unknown = oneInterface(connected, {"fd00::1/64%9"});
    EXPECT_EQ(NetworkInterface(*unknown.head()).index, -1);
}

TEST(NetworkInterface, RepeatedAddressIsKeptOnce)
{
    // libpcap lists a local address once per point-to-point peer: the same text and
    // prefix twice for one interface, on creation and on later passes alike.
    struct Step {
        std::vector<std::string> addresses;
        std::vector<std::string> kept;
        // Not compared for the first step, which creates the record and has no refresh.
        int expected;
    } steps[] = {
        {{"10.0.0.1/32", "10.0.0.1/32"}, {"10.0.0.1/32"}, qv2::net::changeNone},
        {{"10.0.0.1/32", "10.0.0.1/32"}, {"10.0.0.1/32"}, qv2::net::changeNone},
        {{"10.0.0.1/32", "10.0.0.2/32", "10.0.0.2/32", "10.0.0.1/32"}, {"10.0.0.1/32", "10.0.0.2/32"},
         qv2::net::changeAddresses},
        {{"10.0.0.3/32", "10.0.0.3/32", "fd00::3/128", "fd00::3/128"}, {"10.0.0.3/32", "fd00::3/128"},
         qv2::net::changeAddresses},
        {{"10.0.0.3/32"}, {"10.0.0.3/32"}, qv2::net::changeAddresses},
    };
    std::vector<NetworkInterface> records;
    int number = 0;
    for (const Step& step : steps) {
        SCOPED_TRACE(number++);
        FakeList list = oneInterface(connected, step.addresses);
        if (records.empty()) {
            records.emplace_back(*list.head());
        } else {
            // The record still holds the previous step's addresses, so the code depends on both
            // steps. The second step repeats the first and must give changeNone despite the
            // duplicate.
            EXPECT_EQ(records[0].refresh(*list.head(), true), step.expected);
        }
        EXPECT_EQ(records[0].toJson()["ipAddresses"], step.kept);
    }
}

TEST(Inventory, PassesReportChanges)
{
    // One interface through a series of passes: the codes libpcap's flags and addresses
    // give. Link changes win over address changes in the same pass.
    struct Step {
        unsigned flags;
        std::vector<std::string> addresses;  // empty: the interface is not listed
        int expected;                        // -1: no change
    } steps[] = {
        {connected, {"10.0.0.1/24"}, qv2::net::changeAdded},
        {connected, {"10.0.0.1/24"}, -1},
        {upRunning | PCAP_IF_CONNECTION_STATUS_DISCONNECTED, {"10.0.0.1/24"}, qv2::net::changeLinkDown},
        {connected, {"10.0.0.1/24"}, qv2::net::changeLinkUp},
        {connected, {"10.0.0.2/24"}, qv2::net::changeAddresses},
        {connected, {"10.0.0.2/25"}, qv2::net::changeAddresses},
        {connected, {"10.0.0.2/25", "fd00::2/64"}, qv2::net::changeAddresses},
        {upRunning | PCAP_IF_CONNECTION_STATUS_UNKNOWN, {"10.0.0.3/24"}, qv2::net::changeLinkDown},
        {upRunning | PCAP_IF_CONNECTION_STATUS_NOT_APPLICABLE, {"10.0.0.3/24"}, qv2::net::changeLinkUp},
        {upRunning | PCAP_IF_CONNECTION_STATUS_NOT_APPLICABLE, {"10.0.0.3/24"}, -1},
        // No longer running, still listed: the link went down, the interface stays.
        {PCAP_IF_UP | PCAP_IF_CONNECTION_STATUS_NOT_APPLICABLE, {"10.0.0.3/24"}, qv2::net::changeLinkDown},
        {connected, {"10.0.0.3/24"}, qv2::net::changeLinkUp},
        {connected, {}, qv2::net::changeRemoved},
    };
    // Kept across all steps, so each expected code is the difference from the step before; moving
    // a step changes the codes after it.
    std::vector<NetworkInterface> records;
    int number = 0;
    for (const Step& step : steps) {
        FakeList list = oneInterface(step.flags, step.addresses);
        const auto changes = qv2::net::updateInterfaces(records, list.head(), true);
        SCOPED_TRACE(number++);
        if (step.expected == -1) {
            EXPECT_TRUE(changes.empty());
            continue;
        }
        ASSERT_EQ(changes.size(), 1u);
        EXPECT_EQ(changes[0].code, step.expected);
        EXPECT_EQ(changes[0].name, "qvt0");
        // The removal step leaves no record to look at. In the others the addresses must be up to
        // date even when only a link code was reported; otherwise the following pass would report
        // them late.
        if (!records.empty()) {
            EXPECT_EQ(records[0].toJson()["ipAddresses"].size(), step.addresses.size());
        }
    }
}

TEST(Inventory, ChangedAddressIsLoggedOnceEachWay)
{
    qv2::test::TempDir dir;
    // Created before the first pass so that the messages of updateInterfaces reach the log file.
    auto* service = new qv2::Quorvane(0, 0);
    service->configureLogging({{"file", {{"enabled", true}, {"severity", "debug"}, {"filename", dir.file("log")}}}});
    std::vector<NetworkInterface> records;
    FakeList before = oneInterface(connected, {"10.0.0.1/24", "fd00::1/64"});
    EXPECT_EQ(qv2::net::updateInterfaces(records, before.head(), false).size(), 1u);
    FakeList after = oneInterface(connected, {"10.0.0.2/24", "fd00::1/64"});
    const auto changes = qv2::net::updateInterfaces(records, after.head(), true);
    // Deleted ahead of the first ASSERT, which leaves the test at once when it fails and would
    // skip a later delete.
    delete service;

    ASSERT_EQ(changes.size(), 1u);
    EXPECT_EQ(changes[0].code, qv2::net::changeAddresses);
    EXPECT_EQ(records[0].toJson()["ipAddresses"], (std::vector<std::string>{"fd00::1/64", "10.0.0.2/24"}));
    const std::string log = qv2::test::readFile(dir.file("log"));
    const auto count = [&log](const std::string& part) {
        int n = 0;
        for (auto at = log.find(part); at != std::string::npos; at = log.find(part, at + 1))
            ++n;
        return n;
    };
    EXPECT_EQ(count("New address 10.0.0.2/24 found for network interface qvt0"), 1) << log;
    EXPECT_EQ(count("Address 10.0.0.1/24 removed from network interface qvt0"), 1) << log;
    // The record's creation is silent, and the kept address is not mentioned.
    EXPECT_EQ(count("New address"), 1) << log;
    EXPECT_EQ(count("removed from network interface"), 1) << log;
}

TEST(Inventory, LinkDownAndUpOfAnInterfaceThatStaysIsNoRemoval)
{
    // The kernel takes a link down two ways: the peer's end goes (up, no carrier) or the
    // interface is taken down (not up; its IPv6 addresses go with it). Either way libpcap
    // still lists the interface, and its record stays with its position.
    struct Case {
        const char* name;
        // Neither case has PCAP_IF_RUNNING, and "taken down" lacks PCAP_IF_UP too. Those flags are
        // needed to enter the inventory, not to stay in it.
        unsigned flags;
        std::vector<std::string> addresses;
    } cases[] = {
        {"carrier lost", PCAP_IF_UP | PCAP_IF_CONNECTION_STATUS_DISCONNECTED,
         {"aa:bb:cc:00:00:01#4", "10.0.0.1/24", "fd00::1/64"}},
        {"taken down", PCAP_IF_CONNECTION_STATUS_DISCONNECTED, {"aa:bb:cc:00:00:01#4", "10.0.0.1/24"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new directory for each case, so the counts of log messages below cover that case
        // alone.
        qv2::test::TempDir dir;
        auto* service = new qv2::Quorvane(0, 0);
        service->configureLogging({{"file", {{"enabled", true}, {"severity", "debug"}, {"filename", dir.file("log")}}}});
        std::vector<NetworkInterface> records;
        const std::vector<std::string> up = {"aa:bb:cc:00:00:01#4", "10.0.0.1/24", "fd00::1/64"};
        FakeList first = oneInterface(connected, up);
        qv2::net::updateInterfaces(records, first.head(), false);
        FakeList down = oneInterface(c.flags, c.addresses);
        const auto lost = qv2::net::updateInterfaces(records, down.head(), true);
        // Taken now because the next pass updates the same record. The size is tested first, so
        // records[0] is not touched when the vector is empty; index 4 comes from the "#4" of the
        // MAC.
        const bool keptDown = records.size() == 1 && !records[0].linkUp && records[0].index == 4;
        FakeList again = oneInterface(connected, up);
        const auto back = qv2::net::updateInterfaces(records, again.head(), true);
        delete service;

        ASSERT_EQ(lost.size(), 1u);
        EXPECT_EQ(lost[0].code, qv2::net::changeLinkDown);
        EXPECT_TRUE(keptDown);
        // In the "taken down" case fd00::1 also returns in this pass, but the link change is the
        // only one reported.
        ASSERT_EQ(back.size(), 1u);
        EXPECT_EQ(back[0].code, qv2::net::changeLinkUp);
        ASSERT_EQ(records.size(), 1u);
        EXPECT_TRUE(records[0].linkUp);
        const std::string log = qv2::test::readFile(dir.file("log"));
        EXPECT_EQ(qv2::test::occurrences(log, "State of network interface qvt0 changed to down"), 1u) << log;
        EXPECT_EQ(qv2::test::occurrences(log, "State of network interface qvt0 changed to up"), 1u) << log;
        EXPECT_EQ(log.find("has been removed"), std::string::npos) << log;
        EXPECT_EQ(log.find("has been added"), std::string::npos) << log;
    }
}

// Each entry but the last two fails a single condition: loopback, no address, not running, not up,
// or the name "any". The last two show the least that is enough to enter.
TEST(Inventory, OnlyUsableInterfacesEnter)
{
    FakeList list;
    list.address(list.add("lo", connected | PCAP_IF_LOOPBACK), "127.0.0.1/8");
    list.add("qvt1", connected);  // no address
    list.address(list.add("qvt2", PCAP_IF_UP), "10.0.2.1/24");
    list.address(list.add("qvt3", PCAP_IF_RUNNING), "10.0.3.1/24");
    // libpcap's pseudo-device for capturing on all interfaces. Its flags and address would
    // qualify, so only the name can keep it out.
    list.address(list.add("any", connected), "10.0.4.1/24");
    list.address(list.add("qvt5", connected), "aa:bb:cc:00:00:05#5");  // a MAC is an address
    list.address(list.add("qvt6", upRunning), "10.0.6.1/24");          // link state unknown
    std::vector<NetworkInterface> records;
    const auto changes = qv2::net::updateInterfaces(records, list.head(), false);
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].name, "qvt5");
    EXPECT_EQ(records[1].name, "qvt6");
    // An unknown link state does not keep an interface out, but the record counts it as down.
    EXPECT_FALSE(records[1].linkUp);
    ASSERT_EQ(changes.size(), 2u);
    EXPECT_EQ(changes[1].code, qv2::net::changeAdded);

    // Removal keeps the order of the others.
    FakeList later;
    // The other names are missing from this list too, but they never had a record, so qvt5 is the
    // only removal reported.
    later.address(later.add("qvt6", upRunning), "10.0.6.1/24");
    const auto second = qv2::net::updateInterfaces(records, later.head(), true);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].name, "qvt6");
    ASSERT_EQ(second.size(), 1u);
    EXPECT_EQ(second[0].code, qv2::net::changeRemoved);
    EXPECT_EQ(second[0].name, "qvt5");
}

// The main check is that the final delete returns: a thread that waited for the state lock without
// giving up could never be joined by a destructor that holds it.
TEST(Inventory, ServiceShutdownJoinsThread)
{
    auto* service = new qv2::Quorvane(0, 0);
    std::uint64_t before = 0;
    {
        auto lock = qv2::lockData();
        // Read before the inventory exists, as the base for the size check further down.
        before = service->fallbackMemory;
    }
    service->inventory = new qv2::net::Inventory();
    // Waits up to 30 seconds (300 times 100 ms) for the first pass, and ends as soon as it is
    // done.
    for (int i = 0; i < 300 && !service->inventory->isInitialised(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_TRUE(service->inventory->isInitialised());
    EXPECT_TRUE(service->inventory->isRunning());
    {
        // Held only for this block, because the service's destructor takes the lock itself.
        auto lock = qv2::lockData();
        EXPECT_EQ(service->fallbackMemory, before + sizeof(qv2::net::Inventory));
        // The number of interfaces depends on the machine, so the first position past the end is
        // taken from the inventory's own JSON.
        const int count = static_cast<int>(service->inventory->toJson()["interfaces"].size());
        EXPECT_EQ(service->inventory->at(count), nullptr);
        EXPECT_EQ(service->inventory->at(-1), nullptr);
    }
    // The destructor deletes the inventory while it holds the state lock.
    delete service;
}

TEST(Inventory, DeletedDuringFirstPass)
{
    auto* service = new qv2::Quorvane(0, 0);
    // Not handed to the service, so the test must delete it itself, and does so before the service
    // goes. There is no wait for isInitialised, and the test passes if both deletes return.
    auto* inventory = new qv2::net::Inventory();
    delete inventory;  // possibly during its first pass
    delete service;
}

TEST(NetworkChange, GivesUpWhileStateLockIsHeld)
{
    qv2::test::TempDir dir;
    auto* service = new qv2::Quorvane(0, 0);
    service->configureLogging({{"file", {{"enabled", true}, {"severity", "debug"}, {"filename", dir.file("log")}}}});
    {
        // Held by this thread while another one reports, since a thread cannot properly test a
        // lock against itself.
        std::lock_guard state(service->stateMutex);
        std::thread reporter([service] {
            service->onNetworkChange(qv2::net::changeAddresses, "qvt0");
            service->onNetworkChange(qv2::net::changeLinkDown, "qvt0");
        });
        // Joined with the lock still held: if a report waited for the lock, this would never
        // return.
        reporter.join();
    }
    // Free again: the change is taken.
    service->onNetworkChange(qv2::net::changeLinkUp, "qvt0");
    delete service;
    const std::string log = qv2::test::readFile(dir.file("log"));
    // The number in brackets is the change code. Reports are logged even when the lock cannot be
    // had.
    EXPECT_NE(log.find("Network interface qvt0 changed (5)"), std::string::npos) << log;
    EXPECT_NE(log.find("changed (4)"), std::string::npos) << log;
    // Only the link change tried the lock, and gave up.
    const auto busy = log.find("not handled");
    EXPECT_NE(busy, std::string::npos) << log;
    // Exactly one refusal among three reports, so the link-up report after the lock was released
    // was not refused.
    EXPECT_EQ(log.find("not handled", busy + 1), std::string::npos) << log;
}

} // namespace
