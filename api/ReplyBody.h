// The text of a large reply: made once, never changed, sent from where it lies by every
// request that shares it, and counted in the service's memory accounting (transient
// memory) until its last holder, a request or the connection of a client still reading
// it, lets go. What all of them hold together is bounded (RequestLimits.h).
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "model/ReplyText.h"

namespace qv2::api {

class ReplyBody {
public:
    // The joined text of pieces, charged before its room is taken; null when the bound
    // (bytes, see replyBound) leaves no room for it. Any thread, no lock.
    static std::shared_ptr<const ReplyBody> make(const model::ReplyText& pieces, std::uint64_t bound);
    // Whether replies hold all the bound allows: no text of any size is admitted now.
    static bool full(std::uint64_t bound);

    ~ReplyBody();
    ReplyBody(const ReplyBody&) = delete;
    ReplyBody& operator=(const ReplyBody&) = delete;

    const std::string& text() const { return text_; }

private:
    explicit ReplyBody(std::size_t charged) : charged(charged) {}

    std::string text_;
    std::size_t charged;
};

// The bound of what reply texts hold together, for a memory setting of maxBytes (no
// bound without a setting).
std::uint64_t replyBound(std::uint64_t maxBytes);

} // namespace qv2::api
