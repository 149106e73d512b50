// What a connection holds of its client's bytes and of its replies.
//
// Input is read straight into one buffer, sized when the first bytes come and grown at most
// once, to what one request may gather: no byte is copied as the buffer fills.
//
// Output is a queue of pieces: bytes of its own (a reply's head and small writes, gathered
// so that they leave in one send), bytes that lie elsewhere for as long as a keeper lives
// (a shared list, a built-in web file, a large body), and spans of open files. Only the
// first kind is a copy.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>

namespace qv2::api {

class InputBuffer {
public:
    // The bytes received and not yet consumed.
    char* data() { return bytes.get() + begin; }
    const char* data() const { return bytes.get() + begin; }
    std::size_t size() const { return end - begin; }
    bool empty() const { return begin == end; }
    std::size_t capacity() const { return room; }

    // Where the next bytes go, and how many fit (0 when the buffer is at its most and
    // full, or may not grow further: outgrown). Sized, or grown once, as needed; what is
    // consumed makes room first.
    char* space(std::size_t& fits);
    // Whether it may be sized or grown to capacity now; when not, it is outgrown.
    bool mayGrowTo(std::size_t capacity);
    // What it may grow by from here, in bytes of capacity, until the next call (unbounded
    // when never called): the share its holder leaves it. outgrown: a growth was wanted
    // past it since.
    void limitGrowth(std::size_t bytes);
    bool outgrown() const { return starved; }
    // The capacity the next growth adds (0 when it grows no further).
    std::size_t nextGrowth() const;
    void added(std::size_t n) { end += n; }
    void consume(std::size_t n);
    // Grown to the most at once: for a body read on a worker.
    void growToMost();
    // Lets it grow past the most, as bytes come, to hold total bytes: a body gathered in
    // the waiting room. Until trim.
    void allow(std::size_t total);
    // Takes n bytes at offset at of the unread ones out.
    void erase(std::size_t at, std::size_t n);
    void clear() { begin = end = 0; }
    // Once a request has been served: a grown buffer is given back when what is left fits
    // a first one, and an empty one altogether.
    void trim();
    void release();

private:
    void resize(std::size_t capacity);

    // The capacity one more growth takes: first sized, to the most, or doubling past it.
    std::size_t grown() const;

    std::unique_ptr<char[]> bytes;
    std::size_t allowed = 0;  // past the most one request gathers (allow)
    std::size_t growth = SIZE_MAX;  // left to grow by (limitGrowth)
    bool starved = false;
    std::size_t room = 0;
    std::size_t begin = 0;
    std::size_t end = 0;
};

struct OutputPiece {
    enum class Kind { none, own, borrowed, file };
    Kind kind = Kind::none;
    std::string own;                     // own bytes; for a file, those read and not yet sent
    std::shared_ptr<const void> keeper;  // keeps borrowed bytes, or the file, where they are
    const char* data = nullptr;          // borrowed
    int fd = -1;                         // file
    std::uint64_t offset = 0;            // file: where the bytes not yet read begin
    std::size_t size = 0;                // own, borrowed: not yet sent; file: not yet read
    std::size_t staged = 0;              // file: bytes of own sent already
    std::size_t kept = 0;                // borrowed: what keeper holds in all, for the count

    // The next bytes to send from memory, and how many there are.
    const char* bytes() const;
    std::size_t pending() const;
    bool done() const { return pending() == 0 && (kind != Kind::file || size == 0); }
};

class OutputQueue {
public:
    // Copied, gathered with the own bytes written just before.
    void append(const char* data, std::size_t size);
    // Sent from where it lies while keeper lives (keeper may be null for static bytes),
    // which holds kept bytes in all; joined to the piece before when it continues it.
    void borrow(std::shared_ptr<const void> keeper, const char* data, std::size_t size, std::size_t kept);
    void add(OutputPiece piece);
    bool empty() const { return pieces.empty(); }
    void clear();

    OutputPiece& front() { return pieces.front(); }
    const std::deque<OutputPiece>& all() const { return pieces; }
    // n bytes of the first piece have gone; drops it once it is done.
    void sent(std::size_t n);
    // Lets edit change the first piece's own bytes when nothing of it has gone yet (a
    // reply's head).
    template <class Edit>
    void editHead(Edit edit)
    {
        if (pieces.empty() || pieces.front().kind != OutputPiece::Kind::own)
            return;
        OutputPiece& head = pieces.front();
        if (head.size != head.own.size())
            return;
        copies -= head.size;
        edit(head.own);
        head.size = head.own.size();
        copies += head.size;
    }

    // Copies held, in bytes.
    std::size_t ownBytes() const { return copies; }
    // The first shared piece's keeper (identifying it) and what that keeper holds.
    const void* sharedKeeper() const;
    std::size_t sharedBytes() const;
    // What is left to send in all.
    std::size_t left() const;

private:
    std::deque<OutputPiece> pieces;
    std::size_t copies = 0;
};

} // namespace qv2::api
