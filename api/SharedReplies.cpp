#include "api/SharedReplies.h"

#include "api/HttpLibrary.h"

namespace qv2::api {

namespace {

// A kept copy is for the requests queued while it was taken; older ones only hold memory.
constexpr auto sharedReplyAge = std::chrono::seconds(1);
// Different lists kept at once, at most: each may hold megabytes.
constexpr std::size_t sharedReplyKeys = 16;
// Spare buffers of joined texts, and the largest one kept.
constexpr std::size_t spareTextBuffers = 4;
constexpr std::size_t largestSpareText = 64 * 1024 * 1024;

} // namespace

std::string TextBuffers::take()
{
    std::lock_guard lock(mutex);
    if (spare.empty())
        return {};
    std::string text = std::move(spare.back());
    spare.pop_back();
    return text;
}

void TextBuffers::giveBack(std::string text)
{
    if (text.capacity() > largestSpareText)
        return;
    text.clear();
    std::lock_guard lock(mutex);
    if (spare.size() < spareTextBuffers)
        spare.push_back(std::move(text));
}

SharedReply::~SharedReply()
{
    buffers->giveBack(std::move(madeText));
}

const std::string& SharedReply::text()
{
    std::lock_guard lock(mutex);
    if (!made) {
        const model::ReplyText pieces = taken.replyText();
        taken = model::DeferredJson();
        madeText = buffers->take();
        pieces.appendTo(madeText);
        made = true;
    }
    return madeText;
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

void SharedReplies::dropStale(std::chrono::steady_clock::time_point now, Dropped& dropped)
{
    for (auto it = kept.begin(); it != kept.end();) {
        if (now - it->second.at > sharedReplyAge) {
            dropped.push_back(std::move(it->second.reply));
            it = kept.erase(it);
        } else {
            ++it;
        }
    }
}

std::shared_ptr<SharedReply> SharedReplies::find(const std::string& key, std::uint64_t arrival)
{
    const auto found = kept.find(key);
    if (found == kept.end() || found->second.stamp <= arrival)
        return nullptr;
    return found->second.reply;
}

std::shared_ptr<SharedReply> SharedReplies::keep(const std::string& key, model::DeferredJson taken,
                                                 Dropped& dropped)
{
    const auto now = std::chrono::steady_clock::now();
    dropStale(now, dropped);
    if (kept.size() >= sharedReplyKeys && !kept.contains(key)) {
        auto oldest = kept.begin();
        for (auto it = kept.begin(); it != kept.end(); ++it)
            if (it->second.at < oldest->second.at)
                oldest = it;
        dropped.push_back(std::move(oldest->second.reply));
        kept.erase(oldest);
    }
    auto reply = std::make_shared<SharedReply>(std::move(taken), buffers);
    Kept& slot = kept[key];
    if (slot.reply)
        dropped.push_back(std::move(slot.reply));
    // Read in this hold: every request that counted before it arrived before this copy.
    slot = Kept{reply, clock.load(std::memory_order_seq_cst), now};
    return reply;
}

} // namespace qv2::api
