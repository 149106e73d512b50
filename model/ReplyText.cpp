/*
 * Builds a long text as a list of pieces that point into shared strings, and reads it back in
 * parts, joined or for comparison. Appending stores a string in holders or copies into the current
 * block, then addPiece records the range. Pieces name their holder by index, so holders only grow
 * at the end while pieces refer to them.
 */
#include "model/ReplyText.h"

#include <algorithm>
#include <cstring>

namespace qv2::model {

namespace {

// Below the allocator's threshold for mapping fresh pages: freed blocks are reused.
constexpr std::size_t replyBlockSize = 32 * 1024;

} // namespace

// Text that continues the last piece in the same holder only lengthens it, so small copies made in
// a row into one block stay one piece. Otherwise end is the old total plus the size: sizes 10 and
// 5 give ends 10 and 15.
void ReplyText::addPiece(std::uint32_t holder, std::size_t from, std::size_t size)
{
    if (size == 0)
        return;
    if (!pieces.empty()) {
        Piece& last = pieces.back();
        if (last.holder == holder && last.from + last.size == from) {
            last.size += size;
            last.end += size;
            return;
        }
    }
    pieces.push_back({holder, from, size, this->size() + size});
}

void ReplyText::reserve(std::size_t pieceCount, std::size_t textCount)
{
    pieces.reserve(pieceCount);
    holders.reserve(textCount);
}

void ReplyText::append(std::shared_ptr<const std::string> text, std::size_t from)
{
    if (!text || from >= text->size())
        return;
    const std::size_t size = text->size() - from;
    holders.push_back(std::move(text));
    addPiece(static_cast<std::uint32_t>(holders.size() - 1), from, size);
}

void ReplyText::append(std::string_view text)
{
    while (!text.empty()) {
        // A full block stays in holders and a new one is started, so one text can span blocks:
        // with 100 bytes free, 150 bytes become pieces of 100 and 50.
        if (!block || block->size() == block->capacity()) {
            auto fresh = std::make_shared<std::string>();
            fresh->reserve(replyBlockSize);
            block = fresh.get();
            blockHolder = static_cast<std::uint32_t>(holders.size());
            holders.push_back(std::move(fresh));
        }
        const std::size_t taken = std::min(text.size(), block->capacity() - block->size());
        const std::size_t from = block->size();
        block->append(text.substr(0, taken));  // within the capacity: the bytes stay put
        addPiece(blockHolder, from, taken);
        text.remove_prefix(taken);
    }
}

void ReplyText::adopt(std::string&& text)
{
    if (!text.empty())
        append(std::make_shared<const std::string>(std::move(text)));
}

void ReplyText::append(ReplyText&& other)
{
    // Holder indexes from other shift by the count already here: with 3 holders, its holder 0
    // becomes 3.
    const auto first = static_cast<std::uint32_t>(holders.size());
    for (auto& holder : other.holders)
        holders.push_back(std::move(holder));
    for (const Piece& piece : other.pieces)
        addPiece(first + piece.holder, piece.from, piece.size);
    // This also clears other's block pointer, so later appends to it cannot write into a string
    // now held here.
    other = ReplyText();
}

std::size_t ReplyText::copy(std::size_t offset, char* out, std::size_t length) const
{
    // Finds the first piece that ends after offset. With ends 10 and 15, offset 12 picks the
    // second: start 10, within 2. An offset at or past the total finds none, and 0 is returned.
    auto piece = std::upper_bound(pieces.begin(), pieces.end(), offset,
                                  [](std::size_t at, const Piece& p) { return at < p.end; });
    std::size_t copied = 0;
    for (; piece != pieces.end() && copied < length; ++piece) {
        const std::size_t start = piece->end - piece->size;
        const std::size_t within = offset + copied - start;
        const std::size_t n = std::min(piece->size - within, length - copied);
        std::memcpy(out + copied, holders[piece->holder]->data() + piece->from + within, n);
        copied += n;
    }
    return copied;
}

std::string ReplyText::str() const
{
    std::string text;
    appendTo(text);
    return text;
}

void ReplyText::appendTo(std::string& out) const
{
    // Appended, not copied over a zeroed string: filling megabytes first costs as much
    // as the copy.
    out.reserve(out.size() + size());
    for (const Piece& piece : pieces)
        out.append(holders[piece.holder]->data() + piece.from, piece.size);
}

bool ReplyText::equals(std::string_view text) const
{
    // With equal sizes, the range of each piece lies inside text, which the memcmp below needs.
    if (text.size() != size())
        return false;
    for (const Piece& piece : pieces)
        if (std::memcmp(holders[piece.holder]->data() + piece.from, text.data() + (piece.end - piece.size),
                        piece.size) != 0)
            return false;
    return true;
}

} // namespace qv2::model
