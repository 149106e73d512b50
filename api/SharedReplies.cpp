#include "api/SharedReplies.h"

#include <semaphore>

#include "api/HttpLibrary.h"
#include "api/RequestLimits.h"
#include "foundation/TransientMemory.h"

namespace qv2::api {

namespace {

// Paths remembered at once, past which those no request holds any more are forgotten.
constexpr std::size_t keptPaths = 16;

// What making a text holds besides the text (its pieces) is bounded by how many are made at
// once. Making is work for a core, not a wait on a client: the others wait their turn.
std::counting_semaphore<replyMakersAtOnce>& makers()
{
    static std::counting_semaphore<replyMakersAtOnce> slots(replyMakersAtOnce);
    return slots;
}

struct MakerSlot {
    MakerSlot() = default;
    MakerSlot(const MakerSlot&) = delete;
    MakerSlot& operator=(const MakerSlot&) = delete;
    ~MakerSlot() { makers().release(); }
};

} // namespace

std::shared_ptr<const ReplyBody> NewestBodies::find(const std::string& key)
{
    std::lock_guard lock(mutex);
    const auto found = byKey.find(key);
    return found == byKey.end() ? nullptr : found->second.lock();
}

std::shared_ptr<const ReplyBody> NewestBodies::obtain(const std::string& key, const model::ReplyText& pieces,
                                                     std::uint64_t bound)
{
    std::lock_guard lock(mutex);
    std::weak_ptr<const ReplyBody>& newest = byKey[key];
    if (auto same = newest.lock(); same && pieces.equals(same->text()))
        return same;
    auto made = ReplyBody::make(pieces, bound);
    if (made)
        newest = made;
    if (byKey.size() > keptPaths)
        std::erase_if(byKey, [](const auto& entry) { return entry.second.expired(); });
    return made;
}

void SharedReply::fill(model::DeferredJson reply)
{
    {
        std::lock_guard lock(mutex);
        if (!beingTaken)
            return;
        if (reply.isNull())
            status = 404;
        else if (reply.isTooLarge())
            status = 413;
        else
            taken = std::move(reply);
        beingTaken = false;
    }
    takenOrFailed.notify_all();
}

void SharedReply::fail(int failure)
{
    {
        std::lock_guard lock(mutex);
        if (!beingTaken)
            return;
        status = failure;
        beingTaken = false;
    }
    takenOrFailed.notify_all();
}

void SharedReply::awaitTaken()
{
    std::unique_lock lock(mutex);
    takenOrFailed.wait(lock, [this] { return !beingTaken; });
}

std::shared_ptr<const ReplyBody> SharedReply::body(int& failure)
{
    std::unique_lock lock(mutex);
    takenOrFailed.wait(lock, [this] { return !beingTaken; });
    if (made || status != 0) {
        failure = text ? 0 : status;
        return text;
    }
    made = true;
    status = 503;  // unless a text is made
    failure = status;
    if (!makers().try_acquire_for(replyMakingWait)) {
        taken = model::DeferredJson();
        return text;
    }
    const MakerSlot slot;  // given back once the pieces are gone
    const model::ReplyText pieces = taken.replyText();
    taken = model::DeferredJson();
    noteTransientChurn(pieces.size());
    text = newest->obtain(key, pieces, bound);
    if (text)
        failure = status = 0;
    return text;
}

std::string SharedReplies::key(const httplib::Request& request, const std::string& subPath)
{
    std::string text = subPath;
    for (const char* parameter : {"scopeFilter", "messageFilter", "instanceFilter"}) {
        const std::size_t count = request.get_param_value_count(parameter);
        // '\n' never occurs in a decoded path: the parts cannot run into each other.
        text += '\n';
        if (count > 0) {
            text += '=';
            text += request.get_param_value(parameter, count - 1);
        }
    }
    return text;
}

std::shared_ptr<SharedReply> SharedReplies::find(const std::string& key, std::uint64_t arrival)
{
    const auto found = kept.find(key);
    if (found == kept.end())
        return nullptr;
    if (auto next = found->second.next.lock(); next && next->taking())
        return next;
    if (found->second.stamp <= arrival)
        return nullptr;
    return found->second.reply.lock();
}

std::shared_ptr<SharedReply> SharedReplies::keep(const std::string& key, std::uint64_t bound,
                                                 std::shared_ptr<SharedReply>& before)
{
    if (kept.size() >= keptPaths)
        std::erase_if(kept, [](const auto& entry) {
            return entry.second.reply.expired() && entry.second.next.expired();
        });
    auto reply = std::make_shared<SharedReply>(key, bound, newest);
    Kept& entry = kept[key];
    if (auto newestReply = entry.reply.lock(); newestReply && newestReply->taking()) {
        before = std::move(newestReply);
        entry.next = reply;
        return reply;
    }
    // Read in this hold: every request that counted before it arrived before this copy.
    entry.reply = reply;
    entry.stamp = clock.load(std::memory_order_seq_cst);
    return reply;
}

void SharedReplies::begin(const std::string& key, const std::shared_ptr<SharedReply>& reply)
{
    Kept& entry = kept[key];
    if (entry.next.lock() == reply)
        entry.next.reset();
    entry.reply = reply;
    entry.stamp = clock.load(std::memory_order_seq_cst);
}

} // namespace qv2::api
