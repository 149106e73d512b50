// The texts of the model's replies: counted in the memory accounting while they are held,
// bounded by a share of the memory setting (503 with Retry-After past it, a text larger
// than the whole bound while the others hold little), and one text for copies that come
// out equal.
#include <gtest/gtest.h>

#include <limits>
#include <mutex>

#include "support/ApiService.h"
#include "support/VethLink.h"
#include "api/ReplyBody.h"
#include "api/RequestLimits.h"
#include "api/SharedReplies.h"
#include "core/Quorvane.h"
#include "event/Event.h"
#include "foundation/TransientMemory.h"
#include "foundation/MemoryStore.h"

namespace replyMemory {

using nlohmann::json;
using qv2::api::ReplyBody;
using qv2::test::ApiService;
using qv2::test::curl;

constexpr std::uint64_t unbounded = std::numeric_limits<std::uint64_t>::max();

// A held text of size bytes, as a reply to a client still reading would hold it.
std::shared_ptr<const ReplyBody> holdText(std::size_t size)
{
    if (size == 0)
        return nullptr;
    qv2::model::ReplyText text;
    text.adopt(std::string(size, 'x'));
    return ReplyBody::make(text, unbounded);
}

std::uint64_t held()
{
    return qv2::transientBytes();
}

TEST(ReplyMemory, ModelRepliesPastTheBoundAreRefusedAndHeldTextsCounted)
{
    ApiService api(json{{"http", {{"enabled", true}, {"port", qv2::test::freePort()}}}});
    qv2::Quorvane& service = *api.service;
    constexpr std::uint64_t bound = 2048;
    {
        std::lock_guard data(service.dataMutex);
        service.initFinished = true;
        service.memoryStore->maxBytes = bound * qv2::api::replyMemoryShare;
    }
    for (int i = 0; i < 16; ++i)
        service.addEvent(new qv2::event::Event(qv2::EventKind::testEvent, qv2::EventSeverity::info, nullptr, nullptr,
                                               nullptr, 0xFFFF, nullptr),
                         false);
    const std::string reader = qv2::test::basicHeader("reader:read");
    const auto get = [&](const std::string& path) { return curl("-g " + reader + " '" + api.url(path) + "'"); };
    ASSERT_GT(get("/api/events").body.size(), bound);  // larger than the whole bound
    constexpr std::uint64_t room = bound / qv2::api::oversizeRoomShare;
    struct Case {
        std::size_t held;
        const char* path;
        int status;
    };
    const Case cases[] = {
        {0, "/api/events", 200},                // larger than the bound, nothing else held
        {room, "/api/events", 200},             // ... while the others hold little
        {room + 1, "/api/events", 503},         // ... not while they hold more
        {room + 1, "/api/events/0/brief", 200},  // a small one fits
        {bound - 8, "/api/events/0/brief", 503},
        {bound, "/api/current/instances", 503},  // no room at all: refused before a copy
        {bound, "/api/info", 200},               // not a reply of the model
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.held) + " held, " + c.path);
        // The replies before have gone once their connections let go of them.
        ASSERT_TRUE(qv2::test::waitFor([] { return held() == 0; }, std::chrono::seconds(30)));
        const auto holding = holdText(c.held);
        const auto reply = get(c.path);
        EXPECT_EQ(reply.status, c.status) << reply.body;
        if (c.status == 503) {
            EXPECT_EQ(reply.headers.count("retry-after") ? reply.headers.at("retry-after") : "", "1");
            EXPECT_EQ(reply.json(), json({{"message", "Too many large replies at once; try again later"}}));
        }
    }
    // Held texts count in the model's share of the memory setting.
    ASSERT_TRUE(qv2::test::waitFor([] { return held() == 0; }, std::chrono::seconds(30)));
    // A reading waits until what the requests before it held is given back: a worker lets go
    // of its reply's text only after its client has had all of it, and on a busy machine a
    // reading may come first.
    const auto model = [&](std::uint64_t holding) {
        EXPECT_TRUE(qv2::test::waitFor([&] { return held() == holding; }, std::chrono::seconds(30)));
        return get("/api/memory").json()["used"]["model"].get<std::uint64_t>();
    };
    // The service may charge or give back other memory between two readings: read until
    // the model is the same before and after the reading with the text held.
    std::uint64_t before = 0, with = 0, after = 1;
    for (int attempt = 0; attempt < 10 && before != after; ++attempt) {
        before = model(0);
        {
            const auto holding = holdText(100000);
            with = model(100000);
        }
        after = model(0);
    }
    ASSERT_EQ(before, after);
    EXPECT_EQ(with, before + 100000);
}

TEST(ReplyMemory, CopiesThatComeOutEqualShareOneText)
{
    qv2::api::SharedReplies replies;
    const auto list = [](int last) { return qv2::model::DeferredJson::array(std::vector<json>{1, 2, last}); };
    const auto take = [&](const std::string& key, qv2::model::DeferredJson copy, std::uint64_t bound) {
        std::shared_ptr<qv2::api::SharedReply> inProgress;
        const auto reply = replies.keep(key, bound, inProgress);
        EXPECT_FALSE(inProgress);
        reply->fill(std::move(copy));
        int status = 0;
        return reply->body(status);
    };
    const std::uint64_t before = held();
    // Taken one after the other, as by requests that did not wait together.
    const auto first = take("instances", list(3), unbounded);
    const auto same = take("instances", list(3), unbounded);
    const auto changed = take("instances", list(4), unbounded);
    const auto otherPath = take("devices", list(3), unbounded);
    ASSERT_TRUE(first && same && changed && otherPath);
    EXPECT_EQ(first->text(), "[1,2,3]");
    EXPECT_EQ(first, same);
    EXPECT_EQ(changed->text(), "[1,2,4]");
    EXPECT_NE(otherPath, first);
    EXPECT_EQ(held(), before + 3 * first->text().size());
    // With the bound used up, a copy equal to a held text still gets it; another is refused.
    EXPECT_EQ(take("instances", list(4), held()), changed);
    EXPECT_EQ(take("instances", list(5), held()), nullptr);
}

} // namespace replyMemory
