// Replies of a large model copied in slices, the service locks given back between them,
// while the model changes under them: scopes with all their clocks go and come in one hold,
// so a list that mixed two moments would show a scope in part, or scopes that never lived
// side by side. Every reply is the list of one moment, and /api/info from another address
// is answered meanwhile, never with 504.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <thread>
#include <vector>

#include "support/ApiService.h"
#include "api/HttpLibrary.h"
#include "capture/Packet.h"
#include "capture/PacketFrames.h"
#include "core/Quorvane.h"
#include "model/Dataset.h"

namespace slicedModelReplies {

using nlohmann::json;

// At most 128 scopes (one a domain). A turn's hold grows with clocksPerScope times the
// clocks: kept short, so that only the readers' holds stand between a probe and the locks.
// Sanitizers and unoptimised builds copy many times slower: there the model is a twelfth
// of the size, so that a copy that started over thrice, and is then taken in one hold,
// stays well within the bound of the handlers waiting behind it.
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__) || !defined(NDEBUG)
constexpr int scopeCount = 10;
constexpr int readers = 4;
#else
constexpr int scopeCount = 120;
constexpr int readers = 8;
#endif
constexpr int clocksPerScope = 25;
constexpr int turns = 30;  // scopes replaced while the readers read

// One announce of a clock on a domain, as the capture makes it.
qv2::Packet* announcePacket(int clock, std::uint8_t domain, std::uint16_t sequence)
{
    qv2::test::FrameSpec spec;
    spec.messageType = 0x0B;
    spec.domain = domain;
    spec.sequenceId = sequence;
    spec.clockIdentity = {0x00, 0x1B, 0x21, 0xFF, 0xFE, static_cast<std::uint8_t>(clock >> 16),
                          static_cast<std::uint8_t>(clock >> 8), static_cast<std::uint8_t>(clock)};
    const std::vector<std::uint8_t> frame = qv2::test::buildFrame(spec);
    pcap_pkthdr header{};
    header.ts.tv_sec = 1700000000;
    header.caplen = header.len = static_cast<std::uint32_t>(frame.size());
    return qv2::Packet::create("eth0", 0xFFFF, header, frame.data(), 0);
}

// Files it into the model. Caller holds the data lock.
void announce(qv2::model::Dataset& current, int clock, std::uint8_t domain, std::uint16_t sequence)
{
    auto* packet = announcePacket(clock, domain, sequence);
    packet->id = static_cast<std::int64_t>(qv2::Packet::assignId());
    current.processPacket(packet);
}

// What is wrong with an instance list that should hold whole scopes, scopeCount of them
// with consecutive ids, in list order; empty when nothing.
std::string listFault(const json& list)
{
    if (!list.is_array())
        return "not a list";
    std::map<std::int64_t, int> perScope;
    std::int64_t lastId = -1;
    for (std::size_t i = 0; i < list.size(); ++i) {
        const json& element = list[i];
        if (!element.is_object() || element.value("_index", -1) != static_cast<std::int64_t>(i))
            return "element " + std::to_string(i) + " out of place";
        const std::int64_t id = element.value("id", -1);
        if (id <= lastId)
            return "ids not ascending at " + std::to_string(i);
        lastId = id;
        ++perScope[element.value("scope", -1)];
    }
    if (static_cast<int>(perScope.size()) != scopeCount)
        return std::to_string(perScope.size()) + " scopes";
    if (perScope.rbegin()->first - perScope.begin()->first != scopeCount - 1)
        return "scopes that never lived side by side";
    for (const auto& [scope, count] : perScope)
        if (count != clocksPerScope)
            return "scope " + std::to_string(scope) + " with " + std::to_string(count) + " clocks";
    return {};
}

TEST(SlicedModelRepliesConcurrency, EveryReplyIsTheListOfOneMomentAndOthersAreAnswered)
{
    const int port = qv2::test::freePort();
    qv2::test::ApiService api(json{{"http", {{"enabled", true}, {"port", port}}}});
    qv2::Quorvane& service = *api.service;
    qv2::model::Dataset& current = service.current;
    int nextClock = 0;
    std::vector<std::uint64_t> scopes;  // oldest first
    // The n-th scope made is the one of domain n % 128: its clocks are n * clocksPerScope on.
    const auto domainOf = [](int clock) { return static_cast<std::uint8_t>(clock / clocksPerScope % 128); };
    // One scope with all its clocks, in one hold of both locks.
    const auto addScope = [&] {
        for (int c = 0; c < clocksPerScope; ++c, ++nextClock)
            announce(current, nextClock, domainOf(nextClock), 0);
        scopes.push_back(static_cast<std::uint64_t>(current.scopes.at(current.scopes.size() - 1)->id));
    };
    {
        std::lock_guard state(service.stateMutex);
        std::lock_guard data(service.dataMutex);
        service.initFinished = true;
        for (int s = 0; s < scopeCount; ++s)
            addScope();
    }

    std::atomic<bool> done{false};
    std::atomic<int> faults{0}, failed{0}, answered{0}, probes{0}, probesTimedOut{0};
    std::vector<std::thread> threads;
    // The oldest scope and its clocks go, a new one comes, in one hold; and between turns
    // clocks announce again, so their views change.
    threads.emplace_back([&] {
        std::uint16_t sequence = 1;
        for (int turn = 0; turn < turns && failed == 0; ++turn) {
            {
                std::lock_guard state(service.stateMutex);
                std::lock_guard data(service.dataMutex);
                current.removeScope(scopes.front());
                scopes.erase(scopes.begin());
                addScope();
            }
            // Back to back, as a capture that is behind hands frames to the model: a hold of
            // the data lock each, with hardly a gap between them.
            std::vector<qv2::Packet*> frames;
            for (int c = nextClock - scopeCount * clocksPerScope; c < nextClock; c += 7)
                frames.push_back(announcePacket(c, domainOf(c), sequence));
            for (qv2::Packet* frame : frames)
                service.onPacket(frame);
            ++sequence;
            // Some replies between turns: copies begin while nothing changes, too.
            const int seen = answered.load();
            while (answered.load() < seen + 2 && failed == 0)
                std::this_thread::yield();
        }
        done = true;
    });
    for (int r = 0; r < readers; ++r)
        threads.emplace_back([&, r] {
            httplib::Client client("127.0.0.1", port);
            client.set_basic_auth("reader", "read");
            client.set_read_timeout(60, 0);
            const bool whole = r % 2 == 1;
            while (!done) {
                const auto reply = client.Get(whole ? "/api/current" : "/api/current/instances");
                // Texts of replies in progress at their bound: the client is asked to come again.
                if (reply && reply->status == 503) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(50));
                    continue;
                }
                if (!reply || reply->status != 200) {
                    ADD_FAILURE() << (reply ? std::to_string(reply->status) : httplib::to_string(reply.error()));
                    ++failed;
                    return;
                }
                const json body = json::parse(reply->body, nullptr, false);
                const std::string fault = listFault(whole && body.is_object() ? body["instances"] : body);
                if (!fault.empty()) {
                    ADD_FAILURE() << fault;
                    ++faults;
                }
                ++answered;
            }
        });
    // From another address, as an operator's browser beside the readers.
    threads.emplace_back([&] {
        httplib::Client client("127.0.0.2", port);
        client.set_basic_auth("reader", "read");
        client.set_read_timeout(60, 0);
        while (!done) {
            const auto reply = client.Get("/api/info");
            ++probes;
            if (!reply)
                ++probesTimedOut;
            else if (reply->status != 200)
                ADD_FAILURE() << "/api/info answered " << reply->status;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    });
    for (auto& thread : threads)
        thread.join();
    EXPECT_EQ(faults, 0);
    EXPECT_EQ(failed, 0);
    EXPECT_EQ(probesTimedOut, 0);
    EXPECT_GT(answered, turns);
    EXPECT_GT(probes, 0);
}

} // namespace slicedModelReplies
