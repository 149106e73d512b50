// Long list replies that requests waiting for the locks together share: while the model
// changes under a crowd of clients, no reply shows it as it was before its request was
// sent, every reply is the one its own path names, and the texts' charges all go back.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "support/ApiService.h"
#include "support/VethLink.h"
#include "api/HttpLibrary.h"
#include "core/Quorvane.h"
#include "event/Event.h"
#include "foundation/TransientMemory.h"

namespace sharedListReplies {

using nlohmann::json;

TEST(SharedListRepliesConcurrency, NoReplyPredatesItsRequestNorAnswersAnotherPath)
{
    const int port = qv2::test::freePort();
    qv2::test::ApiService api(json{{"http", {{"enabled", true}, {"port", port}}}});
    qv2::Quorvane& service = *api.service;
    {
        std::lock_guard data(service.dataMutex);
        service.initFinished = true;
    }
    // The whole list, and a range of it that a shared whole list must never answer.
    struct Asked {
        const char* path;
        bool whole;
    };
    const Asked asked[] = {{"/api/events", true}, {"/api/events/%5B0,3%5D", false}};
    const auto addEvent = [&] {
        service.addEvent(new qv2::event::Event(qv2::EventKind::testEvent, qv2::EventSeverity::info, nullptr, nullptr,
                                               nullptr, 0xFFFF, nullptr),
                         false);
    };
    // Each path once before the crowd, on a list that is not empty: the HTTP library fills
    // caches of its own on first use.
    addEvent();
    for (const Asked& first : asked) {
        httplib::Client client("127.0.0.1", port);
        client.set_basic_auth("reader", "read");
        // As long as the crowd's: the library's 5 s pass on a busy machine under a sanitizer.
        client.set_read_timeout(30, 0);
        const auto reply = client.Get(first.path);
        ASSERT_TRUE(reply && reply->status == 200) << first.path;
    }
    // Events added and done: a request sent afterwards must see at least this many.
    std::atomic<int> added{0};
    constexpr int eventCount = 400;  // below the list's bound of 4096
    std::atomic<int> stale{0}, wrongShape{0}, failed{0}, answered{0};
    // One event per answer or so: the model changes while replies are shared.
    std::thread adder([&] {
        for (int i = 0; i < eventCount; ++i) {
            addEvent();
            const int seen = answered.load();
            added.fetch_add(1);
            while (answered.load() == seen && failed.load() == 0)
                std::this_thread::yield();
        }
    });
    std::vector<std::thread> clients;
    for (int c = 0; c < 8; ++c)
        clients.emplace_back([&, c] {
            const Asked& mine = asked[c % 2];
            httplib::Client client("127.0.0.1", port);
            client.set_basic_auth("reader", "read");
            client.set_read_timeout(30, 0);
            while (added.load() < eventCount) {
                const int before = added.load();
                const auto reply = client.Get(mine.path);
                if (!reply || reply->status != 200) {
                    ++failed;
                    return;
                }
                const json list = json::parse(reply->body, nullptr, false);
                if (!list.is_array()) {
                    ++wrongShape;
                    continue;
                }
                const int size = static_cast<int>(list.size());
                if (mine.whole ? size < before : size > 3)
                    ++(mine.whole ? stale : wrongShape);
                if (!list.empty() && list[0]["_index"] != 0)
                    ++wrongShape;
                ++answered;
            }
        });
    adder.join();
    for (auto& client : clients)
        client.join();
    EXPECT_EQ(stale, 0);
    EXPECT_EQ(wrongShape, 0);
    EXPECT_EQ(failed, 0);
    EXPECT_GT(answered, 0);
    // Every text the crowd made is let go, and its charge with it.
    EXPECT_TRUE(qv2::test::waitFor([] { return qv2::transientBytes() == 0; }, std::chrono::seconds(30)))
        << qv2::transientBytes();
}

} // namespace sharedListReplies
