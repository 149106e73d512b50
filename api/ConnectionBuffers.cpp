/*
 * Holds unread input as the span from begin to end of one block of room bytes, and replies as a
 * queue of pieces sent from the front. Input arrives through space and added and leaves through
 * consume, its growth charged against a limit the holder sets. Output enters by append, borrow or
 * add; the sender then reports progress through sent, which keeps the count of copied bytes right.
 */
#include "api/ConnectionBuffers.h"

#include <algorithm>
#include <cstring>

#include "api/RequestLimits.h"

namespace qv2::api {

namespace {

// The most one request gathers before it takes a worker: its head and a small body.
constexpr std::size_t mostInput = maxHeaderBytes + maxGatheredBody;

} // namespace

std::size_t InputBuffer::grown() const
{
    if (room < mostInput)
        return room == 0 ? firstInput : mostInput;
    // With allowed at five times mostInput, the room goes from one to two, four and then five
    // times that size, and stops there.
    if (room < allowed)
        return std::min(room * 2, allowed);  // doubling: each byte copied about once more
    return room;
}

std::size_t InputBuffer::nextGrowth() const
{
    return grown() - room;
}

bool InputBuffer::mayGrowTo(std::size_t capacity)
{
    if (capacity <= room || capacity - room <= growth)
        return true;
    starved = true;
    return false;
}

void InputBuffer::limitGrowth(std::size_t bytes)
{
    growth = bytes;
    starved = false;
}

char* InputBuffer::space(std::size_t& fits)
{
    // A move leaves end below room, so one call either moves or grows. Pointers taken from data()
    // before are stale after both.
    if (end == room && begin > 0) {
        std::memmove(bytes.get(), bytes.get() + begin, end - begin);
        end -= begin;
        begin = 0;
    }
    if (const std::size_t next = grown(); end == room && next > room && mayGrowTo(next)) {
        growth -= next - room;
        resize(next);
    }
    fits = room - end;
    return bytes.get() + end;
}

void InputBuffer::growToMost()
{
    if (room < mostInput)
        resize(mostInput);
}

void InputBuffer::allow(std::size_t total)
{
    allowed = total;
}

void InputBuffer::consume(std::size_t n)
{
    begin += std::min(n, end - begin);
    if (begin == end)
        begin = end = 0;
}

void InputBuffer::erase(std::size_t at, std::size_t n)
{
    // at counts from the first unread byte, and at + n must not exceed size(), or the length to
    // move would wrap around.
    char* from = bytes.get() + begin + at;
    std::memmove(from, from + n, end - begin - at - n);
    end -= n;
}

void InputBuffer::trim()
{
    allowed = 0;
    // Unread bytes are kept whatever happens to the block, so the smallest capacity that holds
    // them is tried first.
    if (empty())
        release();
    else if (room > firstInput && size() <= firstInput)
        resize(firstInput);
    else if (room > mostInput && size() <= mostInput)
        resize(mostInput);
}

void InputBuffer::release()
{
    allowed = 0;
    bytes.reset();
    room = begin = end = 0;
}

void InputBuffer::resize(std::size_t capacity)
{
    // capacity must hold the unread bytes, which move to the start of the new block.
    std::unique_ptr<char[]> next(new char[capacity]);
    if (end > begin)
        std::memcpy(next.get(), bytes.get() + begin, end - begin);
    bytes = std::move(next);
    end -= begin;
    begin = 0;
    room = capacity;
}

const char* OutputPiece::bytes() const
{
    switch (kind) {
    // The unsent bytes are the last size ones: of 10 with 4 sent, size is 6 and sending goes on at
    // offset 4.
    case Kind::own: return own.data() + own.size() - size;
    case Kind::borrowed: return data;
    case Kind::file: return own.data() + staged;
    case Kind::none: break;
    }
    return nullptr;
}

std::size_t OutputPiece::pending() const
{
    return kind == Kind::file ? own.size() - staged : size;
}

void OutputQueue::append(const char* data, std::size_t size)
{
    if (size == 0)
        return;
    // Gathered with the own bytes before: their unsent ones stay at the end.
    if (pieces.empty() || pieces.back().kind != OutputPiece::Kind::own) {
        OutputPiece piece;
        piece.kind = OutputPiece::Kind::own;
        pieces.push_back(std::move(piece));
    }
    OutputPiece& back = pieces.back();
    back.own.append(data, size);
    back.size += size;
    copies += size;
}

void OutputQueue::borrow(std::shared_ptr<const void> keeper, const char* data, std::size_t size, std::size_t kept)
{
    if (size == 0)
        return;
    if (!pieces.empty()) {
        OutputPiece& back = pieces.back();
        // Joined only with the same keeper and an adjoining address, so that one span covers both;
        // kept stays as it is, since the keeper holds no more than before.
        if (back.kind == OutputPiece::Kind::borrowed && back.keeper == keeper && back.data + back.size == data) {
            back.size += size;
            return;
        }
    }
    OutputPiece piece;
    piece.kind = OutputPiece::Kind::borrowed;
    piece.keeper = std::move(keeper);
    piece.data = data;
    piece.size = size;
    piece.kept = kept;
    pieces.push_back(std::move(piece));
}

void OutputQueue::add(OutputPiece piece)
{
    // Own bytes go through append, so that copies counts them and they join an own piece before
    // them.
    if (piece.kind == OutputPiece::Kind::own) {
        append(piece.own.data(), piece.own.size());
        return;
    }
    if (piece.kind != OutputPiece::Kind::none && !piece.done())
        pieces.push_back(std::move(piece));
}

void OutputQueue::clear()
{
    pieces.clear();
    copies = 0;
}

// The queue must not be empty, and n is at most the first piece's pending(). n may be 0: sendFile
// passes that to drop a file piece it has sent to the end.
void OutputQueue::sent(std::size_t n)
{
    OutputPiece& piece = pieces.front();
    switch (piece.kind) {
    case OutputPiece::Kind::own:
        piece.size -= n;
        copies -= n;
        break;
    case OutputPiece::Kind::borrowed:
        piece.data += n;
        piece.size -= n;
        break;
    case OutputPiece::Kind::file:
        piece.staged += n;
        if (piece.staged == piece.own.size()) {
            piece.own.clear();
            piece.staged = 0;
        }
        break;
    case OutputPiece::Kind::none:
        break;
    }
    if (piece.done())
        pieces.pop_front();
}

const void* OutputQueue::sharedKeeper() const
{
    for (const OutputPiece& piece : pieces)
        if (piece.kind == OutputPiece::Kind::borrowed && piece.keeper)
            return piece.keeper.get();
    return nullptr;
}

std::size_t OutputQueue::sharedBytes() const
{
    for (const OutputPiece& piece : pieces)
        if (piece.kind == OutputPiece::Kind::borrowed && piece.keeper)
            return piece.kept;
    return 0;
}

std::size_t OutputQueue::left() const
{
    std::size_t n = 0;
    // Of a 40000-byte file with 16384 bytes staged and 6384 of these sent, 10000 are pending and
    // 23616 unread, so 33616 are left.
    for (const OutputPiece& piece : pieces)
        n += piece.pending() + (piece.kind == OutputPiece::Kind::file ? piece.size : 0);
    return n;
}

} // namespace qv2::api
