// The text of a large reply as a row of pieces of shared texts, sent without being joined:
// an instance list is mostly texts kept between replies, and joining megabytes for every
// reply costs fresh pages and copies that the socket's own copy makes needless. Small
// texts go into blocks of a size the allocator reuses.
// A plain value: one thread at a time; the shared texts it refers to are never changed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace qv2::model {

class ReplyText {
public:
    ReplyText() = default;
    ReplyText(ReplyText&&) = default;  // not copied: the copy would write into the same block
    ReplyText& operator=(ReplyText&&) = default;

    // Room for this many pieces and shared texts, so that a long list grows no vector.
    void reserve(std::size_t pieceCount, std::size_t textCount);
    // Appends text from position from to its end; the text is kept while this lives.
    void append(std::shared_ptr<const std::string> text, std::size_t from = 0);
    // Appends a copy of text.
    void append(std::string_view text);
    // Appends text, kept as it is rather than copied.
    void adopt(std::string&& text);
    // Appends other's pieces, keeping what they refer to.
    void append(ReplyText&& other);

    std::size_t size() const { return pieces.empty() ? 0 : pieces.back().end; }
    // Copies up to length bytes from position offset to out; gives how many it copied.
    std::size_t copy(std::size_t offset, char* out, std::size_t length) const;
    // The whole text joined.
    std::string str() const;
    // The same appended to out.
    void appendTo(std::string& out) const;
    // Whether the whole text is text, compared piece by piece.
    bool equals(std::string_view text) const;

private:
    struct Piece {
        std::uint32_t holder = 0;  // in holders
        std::size_t from = 0;
        std::size_t size = 0;
        std::size_t end = 0;  // position after this piece in the whole text
    };
    void addPiece(std::uint32_t holder, std::size_t from, std::size_t size);

    std::vector<std::shared_ptr<const std::string>> holders;
    std::vector<Piece> pieces;
    std::string* block = nullptr;  // the block copies go to; null before the first
    std::uint32_t blockHolder = 0;  // its place in holders
};

} // namespace qv2::model
