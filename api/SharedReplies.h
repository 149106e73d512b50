// Long replies shared between requests that ask the same at about the same time. Copying a
// list of thousands of elements is most of a GET's work under the service locks, and the
// requests queued behind one copy all arrived before it began: the model it shows is
// after each of their arrivals, as a copy of their own would be, so it answers them too
// (they wait for it while it is taken, in slices), and its text is made once. A request that arrived after the newest copy of its path
// takes one of its own: no reply shows the model as it was before the request came. A copy
// whose text comes out equal to the newest text of its path takes that text: readers of a
// model that did not change hold one text between them, however they arrived.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "api/ReplyBody.h"
#include "model/DeferredJson.h"

namespace httplib {
struct Request;
}

namespace qv2::api {

// The newest text made for each path, while some holder keeps it. Any thread.
class NewestBodies {
public:
    std::shared_ptr<const ReplyBody> find(const std::string& key);
    // The newest text of key when pieces are equal to it, else pieces' own text (null when
    // bound leaves no room for it), which becomes key's newest. One at a time: copies that
    // come out equal at once get one text.
    std::shared_ptr<const ReplyBody> obtain(const std::string& key, const model::ReplyText& pieces,
                                            std::uint64_t bound);

private:
    std::mutex mutex;
    std::unordered_map<std::string, std::weak_ptr<const ReplyBody>> byKey;  // mutex
};

// One reply, kept for sharing before it is taken under the locks (a copy in slices gives
// them back meanwhile), and its text once some request asked for it.
class SharedReply {
public:
    SharedReply(std::string key, std::uint64_t bound, std::shared_ptr<NewestBodies> newest)
        : key(std::move(key)), bound(bound), newest(std::move(newest))
    {
    }
    SharedReply(const SharedReply&) = delete;
    SharedReply& operator=(const SharedReply&) = delete;
    // What was taken; or failed, the status every sharer answers (504: the copy could not be
    // finished). The first call counts. Service locks held or not.
    void fill(model::DeferredJson taken);
    void fail(int status);
    // The text, made by the first caller once the reply is taken (the others wait for it);
    // else null with the status to answer: 404 for a path that names nothing, 413 for a
    // selection too large, 503 when the bound of what replies hold (bytes, replyBound)
    // leaves no room for it, or fail's. No service lock held.
    std::shared_ptr<const ReplyBody> body(int& status);
    // Whether it is still being taken; and the wait until it is not. No service lock held.
    bool taking() const { return beingTaken.load(); }
    void awaitTaken();

private:
    const std::string key;
    mutable std::mutex mutex;
    std::condition_variable takenOrFailed;
    std::atomic<bool> beingTaken{true};      // set under mutex: read without it under the service locks
    bool made = false;                       // mutex
    int status = 0;                          // mutex
    model::DeferredJson taken;               // mutex, until made
    std::shared_ptr<const ReplyBody> text;  // mutex
    const std::uint64_t bound;
    const std::shared_ptr<NewestBodies> newest;
};

class SharedReplies {
public:
    // The request's place in time, taken as it begins. Any thread.
    std::uint64_t arrive() { return clock.fetch_add(1, std::memory_order_seq_cst); }
    // What a request names when it asks for a reply: its path and the query parameters
    // the model reads.
    static std::string key(const httplib::Request& request, const std::string& subPath);
    // The next copy of key's reply, not begun yet; else the newest when it began after
    // arrival; either only while some request still holds it, else null. Caller holds both
    // service locks.
    std::shared_ptr<SharedReply> find(const std::string& key, std::uint64_t arrival);
    // Whether some holder keeps the newest text made for key: a copy that comes out equal
    // to it costs no text of its own. Any thread.
    bool holdsText(const std::string& key) { return newest->find(key) != nullptr; }
    // A reply for key to be filled by the caller; its text will be made within bound
    // (replyBound). Taken from this hold on, as key's newest; or, while key's newest is
    // still being taken (in slices), kept as the next one, which every request that comes
    // meanwhile shares: the caller waits for the one before it (given back with it), then
    // takes the locks again and calls begin. One copy of a path is taken at a time.
    // Caller holds both service locks.
    std::shared_ptr<SharedReply> keep(const std::string& key, std::uint64_t bound,
                                      std::shared_ptr<SharedReply>& before);
    // The next reply of key becomes its newest, taken from this hold on. Caller holds
    // both service locks.
    void begin(const std::string& key, const std::shared_ptr<SharedReply>& reply);

private:
    struct Kept {
        std::weak_ptr<SharedReply> reply;  // the requests that share it keep it
        std::uint64_t stamp = 0;           // the clock when it was taken: requests before it may share
        std::weak_ptr<SharedReply> next;   // not begun yet: any request may share it
    };

    std::atomic<std::uint64_t> clock{0};
    std::unordered_map<std::string, Kept> kept;  // both service locks
    std::shared_ptr<NewestBodies> newest = std::make_shared<NewestBodies>();
};

} // namespace qv2::api
