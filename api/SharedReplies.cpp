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

std::shared_ptr<const ReplyBody> SharedReply::body()
{
    std::lock_guard lock(mutex);
    if (made)
        return text;
    made = true;
    if (!makers().try_acquire_for(replyMakingWait)) {
        taken = model::DeferredJson();
        return text;
    }
    const MakerSlot slot;  // given back once the pieces are gone
    const model::ReplyText pieces = taken.replyText();
    taken = model::DeferredJson();
    noteTransientChurn(pieces.size());
    text = newest->obtain(key, pieces, bound);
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
    if (found == kept.end() || found->second.stamp <= arrival)
        return nullptr;
    return found->second.reply.lock();
}

std::shared_ptr<SharedReply> SharedReplies::keep(const std::string& key, model::DeferredJson taken,
                                                 std::uint64_t bound)
{
    if (kept.size() >= keptPaths)
        std::erase_if(kept, [](const auto& entry) { return entry.second.reply.expired(); });
    auto reply = std::make_shared<SharedReply>(key, std::move(taken), bound, newest);
    // Read in this hold: every request that counted before it arrived before this copy.
    kept[key] = Kept{reply, clock.load(std::memory_order_seq_cst)};
    return reply;
}

} // namespace qv2::api
