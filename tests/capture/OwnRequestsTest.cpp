// Which management answers answer a cycle this capture sent: its exact identity (not just
// the pattern every monitor of this make uses) and one of its recent sequence ids.
#include "capture/OwnRequests.h"

#include <gtest/gtest.h>

namespace qv2::capture {
namespace {

using Target = std::array<std::uint8_t, 10>;

TEST(OwnRequests, OnlyOurIdentityAndRecentSequenceIdsAnswerOurCycles)
{
    const std::array<std::uint8_t, 8> clock = {0x02, 0x51, 0x00, 0x29, 0x03, 0x00, 0x00, 0x07};
    const Target ours = {0x02, 0x51, 0x00, 0x29, 0x03, 0x00, 0x00, 0x07, 0xFF, 0x80};
    const struct {
        const char* what;
        Target target;
        std::uint16_t sequence;
        bool answers;
    } rows[] = {
        {"the newest cycle", ours, 0x0001, true},
        {"a cycle seven back, across the wrap", ours, 0xFFFA, true},
        {"eight back: too old", ours, 0xFFF9, false},
        {"a cycle not sent yet", ours, 0x0002, false},
        {"a second monitor of this make (another MAC)",
         {0x02, 0x51, 0x00, 0x29, 0x03, 0x00, 0x00, 0x08, 0xFF, 0x80}, 0x0001, false},
        {"our clock, another interface's port", {0x02, 0x51, 0x00, 0x29, 0x03, 0x00, 0x00, 0x07, 0xFF, 0x81}, 0x0001,
         false},
        {"another tool", {0x00, 0x11, 0x22, 0xFF, 0xFE, 0x33, 0x44, 0x66, 0x00, 0x01}, 0x0001, false},
    };
    OwnRequests requests;
    EXPECT_FALSE(requests.answers(ours.data(), 0x0001)) << "before any cycle";
    requests.identify(clock, 0xFF80);
    EXPECT_FALSE(requests.answers(ours.data(), 0x0001)) << "identified, no cycle sent";
    requests.sent(0xFFFA);
    requests.sent(0x0001);
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        EXPECT_EQ(requests.answers(row.target.data(), row.sequence), row.answers);
    }
}

} // namespace
} // namespace qv2::capture
