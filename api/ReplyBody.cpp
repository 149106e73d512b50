#include "api/ReplyBody.h"

#include <algorithm>
#include <limits>

#include "api/RequestLimits.h"
#include "foundation/TransientMemory.h"

namespace qv2::api {

namespace {

// Admits size more bytes when they fit the bound, or when the others hold so little that
// one large text may go.
bool admit(std::uint64_t size, std::uint64_t bound)
{
    const std::uint64_t fits = size <= bound ? bound - size : 0;
    return chargeTransient(size, std::max(fits, bound / oversizeRoomShare));
}

} // namespace

std::uint64_t replyBound(std::uint64_t maxBytes)
{
    return maxBytes == 0 ? std::numeric_limits<std::uint64_t>::max() : maxBytes / replyMemoryShare;
}

bool ReplyBody::full(std::uint64_t bound)
{
    return transientBytes() >= bound;
}

std::shared_ptr<const ReplyBody> ReplyBody::make(const model::ReplyText& pieces, std::uint64_t bound)
{
    const std::size_t size = pieces.size();
    if (!admit(size, bound))
        return nullptr;
    // Charged first: the room is taken only once it is counted.
    std::shared_ptr<ReplyBody> body(new ReplyBody(size));
    pieces.appendTo(body->text_);
    return body;
}

ReplyBody::~ReplyBody()
{
    unchargeTransient(charged);
}

} // namespace qv2::api
