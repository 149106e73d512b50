// A Cisco Nexus through the appliance peer: the first update learns the interfaces and
// asks again at once with their port commands under the same Sequence-ID, as one query;
// an interface whose port command fails ("Po1") makes the answer incomplete, once per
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

const char* const incompleteAnswer = "Incomplete response (missing mandatory PTP information)";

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

TEST(CiscoNexusPeer, PortChannelWithoutPortAnswerIsIncompleteAndPollingGoesOn)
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
    EXPECT_EQ(status.countSuccess, 0u);
    EXPECT_EQ(status.lastError, incompleteAnswer);
    // Every update: five commands, then once more with the three port commands under the
    // same Sequence-ID; the failed one is left out of the answer, which then fits nothing.
    // (A query cut short by the stop is not recorded.)
    const auto batches = nexusBatches(peer);
    ASSERT_GE(batches.size(), 2 * status.countTotal);
    ASSERT_LE(batches.size(), 2 * status.countTotal + 2);
    for (std::size_t update = 0; update < status.countTotal; ++update) {
        const std::uint64_t sequence = update + 1;
        EXPECT_EQ(batches[2 * update].size(), 5u);
        EXPECT_EQ(batches[2 * update + 1].size(), 8u);
        EXPECT_EQ(batches[2 * update].front(), sequence);
        EXPECT_EQ(batches[2 * update + 1].front(), sequence);
    }
    const std::string portChannelCommand = "show ptp port interface ethernet -1/-1";
    EXPECT_NE(peer.loggedRequests()[1].find(portChannelCommand), std::string::npos);
}

} // namespace cisco_nexus_peer_test
