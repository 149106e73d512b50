// The per-packet line is a trace line: a log at "debug" gets none, one at "trace" gets one
// per packet.
#include <gtest/gtest.h>

#include <sstream>

#include "capture/Packet.h"
#include "core/Quorvane.h"
#include "support/PacketFiles.h"
#include "support/TestSupport.h"

namespace qv2::test {
namespace {

using nlohmann::json;

TEST(PacketLogLevel, ReceivedLineAtTrace)
{
    // Each row gets a service and log of its own, so the lines counted for one severity cannot
    // come from another.
    const struct {
        const char* severity;
        bool logged;
    } rows[] = {{"debug", false}, {"trace", true}, {"eleven", true}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.severity);
        TempDir dir;
        auto* service = new Quorvane(0, 0);
        service->setConfig({{"logging",
                             {{"standardStreams", {{"enabled", false}}},
                              {"syslog", {{"enabled", false}}},
                              {"file", {{"enabled", true}, {"severity", row.severity}, {"filename", dir.file("log")}}}}},
                            {"memory", {{"percentage", 2}}},
                            {"api", {{"http", {{"enabled", false}}}}}},
                           "");
        service->applyConfig(0);
        std::size_t packets = 0;
        // The packet is handed on to onPacket and not deleted here.
        forEachPacket(std::string(QV_SOURCE_DIR) + "/tests/fixtures/ptp-v1.pcap", "x", [&](Packet* p) {
            service->onPacket(p);
            ++packets;
        });
        // With no packets the expected count would be 0 in each row, and the rows that should log
        // would pass without a line.
        ASSERT_GT(packets, 0u);
        delete service;
        const std::string log = readFile(dir.file("log"));
        // The newline in the pattern ties the match to the end of a line, so a message with
        // "received" in its middle is not counted.
        EXPECT_EQ(occurrences(log, " received\n"), row.logged ? packets : 0u) << log.substr(0, 2000);
        // Every such line is written at trace.
        std::istringstream lines(log);
        for (std::string line; std::getline(lines, line);) {
            // getline has taken the newline off, so this picks the same lines as the count above.
            if (line.ends_with(" received")) {
                EXPECT_NE(line.find(" trace: "), std::string::npos) << line;
            }
        }
    }
}

} // namespace
} // namespace qv2::test
