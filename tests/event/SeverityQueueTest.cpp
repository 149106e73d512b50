// The bounded list of waiting events: arrival order out, and when it is full the lowest
// severity goes first, the oldest first within a severity.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "event/SeverityQueue.h"

namespace qv2::test {
namespace {

using event::EventSnapshot;
using event::SeverityQueue;

// Events named by their severity digit and a letter, "2a": severity 2, "-x": none.
SeverityQueue::Shared make(const std::string& name)
{
    auto event = std::make_shared<EventSnapshot>();
    event->severity = name[0] == '-' ? -1 : name[0] - '0';
    event->brief = name;
    return event;
}

TEST(SeverityQueue, DropsTheLowestSeverityOldestFirst)
{
    const struct {
        const char* what;
        std::size_t capacity;
        std::vector<std::string> pushed;
        std::vector<std::string> dropped; // in the order they went
        std::vector<std::string> left;    // in the order pop gives them
    } cases[] = {
        {"room for all", 4, {"2a", "0b", "4c"}, {}, {"2a", "0b", "4c"}},
        {"same severity: the oldest", 2, {"2a", "2b", "2c", "2d"}, {"2a", "2b"}, {"2c", "2d"}},
        {"errors before infos survive", 3, {"0a", "0b", "2c", "2d", "2e"}, {"2c", "2d"}, {"0a", "0b", "2e"}},
        {"the newest goes when it is the lowest", 2, {"1a", "1b", "3c"}, {"3c"}, {"1a", "1b"}},
        {"trace, then debug, then info", 3, {"2a", "3b", "4c", "0d", "1e", "0f"}, {"4c", "3b", "2a"},
         {"0d", "1e", "0f"}},
        {"no severity below trace", 2, {"-a", "4b", "-c"}, {"-a"}, {"4b", "-c"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        SeverityQueue queue(c.capacity);
        std::vector<std::string> dropped;
        for (const std::string& name : c.pushed)
            if (auto gone = queue.push(make(name)))
                dropped.push_back(gone->brief);
        EXPECT_EQ(dropped, c.dropped);
        EXPECT_EQ(queue.size(), c.left.size());
        std::vector<std::string> left;
        while (auto event = queue.pop())
            left.push_back(event->brief);
        EXPECT_EQ(left, c.left);
        EXPECT_TRUE(queue.empty());
    }
}

} // namespace
} // namespace qv2::test
