// Long list replies shared between requests that ask the same at about the same time.
// Copying a list of thousands of elements is most of a GET's hold of the service locks, and
// the requests queued behind one copy all arrived before it was taken: the model it shows
// is a moment after each of their arrivals, as a copy of their own would be, so it answers
// them too, and its text is made once. A request that arrived after the newest copy of its
// list takes one of its own: no reply shows the model as it was before the request came.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "model/DeferredJson.h"

namespace httplib {
struct Request;
}

namespace qv2::api {

// Buffers of joined texts kept for the next lists: megabytes of fresh pages for every list
// cost as much again as the copy into them. Any thread.
class TextBuffers {
public:
    // An empty text, with the room of one given back when there is one.
    std::string take();
    void giveBack(std::string text);

private:
    std::mutex mutex;
    std::vector<std::string> spare;  // mutex
};

// One list as taken under the locks, and its text once some request asked for it. The
// text is joined once and sent from where it lies by every request that shares it.
class SharedReply {
public:
    SharedReply(model::DeferredJson taken, std::shared_ptr<TextBuffers> buffers)
        : taken(std::move(taken)), buffers(std::move(buffers))
    {
    }
    ~SharedReply();
    SharedReply(const SharedReply&) = delete;
    SharedReply& operator=(const SharedReply&) = delete;
    // The text, made by the first caller; the others wait for it. No service lock held.
    const std::string& text();

private:
    std::mutex mutex;
    bool made = false;          // mutex
    model::DeferredJson taken;  // mutex, until made
    std::string madeText;       // written once under mutex, read-only after
    std::shared_ptr<TextBuffers> buffers;
};

class SharedReplies {
public:
    // The request's place in time, taken as it begins. Any thread.
    std::uint64_t arrive() { return clock.fetch_add(1, std::memory_order_seq_cst); }
    // What a request names when it asks for a list: its path and the query parameters
    // the model reads.
    static std::string key(const httplib::Request& request, const std::string& subPath);
    // The newest copy of key's list when it was taken after arrival, else null. Caller
    // holds both service locks.
    std::shared_ptr<SharedReply> find(const std::string& key, std::uint64_t arrival);
    // Keeps taken, an array of copies taken in this hold, as key's newest. Caller holds both
    // service locks. The copies no longer kept go to dropped, to be let go after the locks.
    using Dropped = std::vector<std::shared_ptr<SharedReply>>;
    std::shared_ptr<SharedReply> keep(const std::string& key, model::DeferredJson taken, Dropped& dropped);

private:
    struct Kept {
        std::shared_ptr<SharedReply> reply;
        std::uint64_t stamp = 0;  // the clock when it was taken: requests before it may share
        std::chrono::steady_clock::time_point at;
    };
    void dropStale(std::chrono::steady_clock::time_point now, Dropped& dropped);

    std::atomic<std::uint64_t> clock{0};
    std::unordered_map<std::string, Kept> kept;  // both service locks
    std::shared_ptr<TextBuffers> buffers = std::make_shared<TextBuffers>();
};

} // namespace qv2::api
