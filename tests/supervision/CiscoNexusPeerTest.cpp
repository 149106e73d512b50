// A Cisco Nexus through the appliance peer: the first update learns the interfaces and
// asks again at once with their port commands under the same Sequence-ID, as one query;
// an interface whose port command fails ("Po1") loses only its own port, update after
// update, while the supervision thread keeps polling.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "core/ConfigVocabulary.h"
#include "supervision/Supervisor.h"
#include "support/AppliancePeer.h"
#include "support/SupervisionRecordDump.h"
#include "support/TestSupport.h"

namespace cisco_nexus_peer_test {

using namespace qv2::test;
using namespace qv2::supervision;
using nlohmann::json;

// The Nexus fixture with the interface list rows given, written to dir.
std::string nexusFixtureWithRows(const TempDir& dir, const json& rows)
{
    json fixture = loadSupervisionFixture("cisco-nexus");
    fixture["show ptp detail"]["TABLE_ptp"]["ROW_ptp"] = rows;
    fixture["show ptp brief"]["TABLE_ptp"]["ROW_ptp"] = rows;
    const std::string path = dir.file("nexus.json");
    writeFile(path, fixture.dump());
    return path;
}

json nexusEntry(int port)
{
    return {{"type", "Cisco Nexus"},
            {"address", "127.0.0.1"},
            {"interval", 1},
            {"interface", {{"type", "JSON-RPC"}, {"config", {{"https", false}, {"port", port}, {"authType", "Disabled"}}}}}};
}

// The command batches the peer received: per request, the ids of its calls.
std::vector<std::vector<std::uint64_t>> nexusBatches(const AppliancePeer& peer)
{
    std::vector<std::vector<std::uint64_t>> batches;
    for (const std::string& line : peer.loggedRequests()) {
        const json body = json::parse(json::parse(line)["body"].get<std::string>());
        std::vector<std::uint64_t> ids;
        for (const json& call : body)
            ids.push_back(call["id"].get<std::uint64_t>());
        batches.push_back(ids);
    }
    return batches;
}

const json ethernetRows = {{{"ptp-ifindex", "Eth1/1"}, {"transport", "ipv4"}},
                           {{"ptp-ifindex", "Eth1/2"}, {"transport", "ipv6"}}};

TEST(CiscoNexusPeer, FirstUpdateAsksAgainWithThePortCommands)
{
    TempDir dir;
    AppliancePeer::Options options;
    options.fixture = nexusFixtureWithRows(dir, ethernetRows);
    options.log = dir.file("peer.jsonl");
    AppliancePeer peer(options);
    ASSERT_NE(peer.port(), 0);
    Appliance nexus(0, nexusEntry(peer.port()));
    ASSERT_TRUE(nexus.usable());

    EXPECT_TRUE(nexus.update(41));
    const auto batches = nexusBatches(peer);
    ASSERT_EQ(batches.size(), 2u);
    EXPECT_EQ(batches[0], (std::vector<std::uint64_t>{41, 42, 43, 44, 45}));
    EXPECT_EQ(batches[1], (std::vector<std::uint64_t>{41, 42, 43, 44, 45, 46, 47}));
    const Appliance::Status status = nexus.status();
    EXPECT_EQ(status.countTotal, 1u);
    EXPECT_EQ(status.countSuccess, 1u);
    EXPECT_EQ(status.lastError, "");
    ASSERT_TRUE(status.lastResponse);
    EXPECT_EQ(status.lastResponse->toJson()["countInstances"], 2);
    ASSERT_EQ(nexus.portConfigs.size(), 2u);
    EXPECT_EQ(nexus.portConfigs[1].name, "Eth1/2");

    // The list is known now: the next update asks once.
    EXPECT_TRUE(nexus.update(42));
    EXPECT_EQ(nexusBatches(peer).size(), 3u);
}

TEST(CiscoNexusPeer, PortChannelWithoutPortAnswerKeepsTheClockAndItsGoodPorts)
{
    TempDir dir;
    json rows = ethernetRows;
    rows.push_back({{"ptp-ifindex", "Po1"}, {"transport", "ipv4"}});
    AppliancePeer::Options options;
    options.fixture = nexusFixtureWithRows(dir, rows);
    options.log = dir.file("peer.jsonl");
    AppliancePeer peer(options);
    ASSERT_NE(peer.port(), 0);

    Supervisor supervisor(json({{"appliances", {nexusEntry(peer.port())}}}));
    ASSERT_EQ(supervisor.appliances.size(), 1u);
    Appliance& nexus = *supervisor.appliances.at(0);
    supervisor.start();
    // Wait for three updates, each one a pass of the thread.
    for (int i = 0; i < 200 && nexus.status().countTotal < 3; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    supervisor.stop();

    const Appliance::Status status = nexus.status();
    ASSERT_GE(status.countTotal, 3u);
    EXPECT_EQ(status.countSuccess, status.countTotal);
    EXPECT_EQ(status.lastError, "");
    // The failed port command keeps its place as null; the clock and the two Ethernet
    // ports are there.
    ASSERT_TRUE(status.lastResponse);
    const json data = status.lastResponse->data;
    ASSERT_EQ(data.size(), 8u);
    EXPECT_TRUE(data[5].is_object());
    EXPECT_TRUE(data[6].is_object());
    EXPECT_TRUE(data[7].is_null());
    ASSERT_EQ(status.lastResponse->clocks.size(), 1u);
    EXPECT_EQ(status.lastResponse->toJson()["countInstances"], 2);
    ASSERT_EQ(nexus.portConfigs.size(), 3u);
    EXPECT_EQ(nexus.portConfigs[2].name, "Po1");
    // The first update asks twice (the interface list is new), every later one once with
    // the three port commands. (A query cut short by the stop is not recorded.)
    const auto batches = nexusBatches(peer);
    ASSERT_GE(batches.size(), status.countTotal + 1);
    ASSERT_LE(batches.size(), status.countTotal + 2);
    EXPECT_EQ(batches[0].size(), 5u);
    for (std::size_t update = 0; update < status.countTotal; ++update) {
        EXPECT_EQ(batches[update + 1].size(), 8u);
        EXPECT_EQ(batches[update + 1].front(), update + 1);
    }
    const std::string portChannelCommand = "show ptp port interface ethernet -1/-1";
    EXPECT_NE(peer.loggedRequests()[1].find(portChannelCommand), std::string::npos);
}

} // namespace cisco_nexus_peer_test
