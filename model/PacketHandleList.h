// The dataset's packets as the model files them: one owning list in arrival order, and the
// lists of scopes, instances and kinds that only refer to its packets. Those hold a 32-bit
// handle per packet instead of a pointer, resolved through the owning list, and keep it in
// about one byte (see PacketHandleList).
//
// A handle is the packet's arrival number in the owning list (counted from its first
// packet ever, modulo 2^32). Packets leave the owning list from the front, and on
// relocation also from the middle; the owning list keeps the runs of consecutive numbers
// among its packets, so that a number still finds its position. Numbers are never given
// twice while the list holds packets: one that left resolves to nothing.
//
// No locking of their own: the holders use them under the data lock.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <deque>
#include <iterator>
#include <optional>
#include <vector>

#include "capture/Packet.h"
#include "foundation/PointerList.h"

namespace qv2::model {

using PacketHandle = std::uint32_t;

// The owning list of a dataset's packets, with a handle for each. Read like any
// PointerDeque<Packet>; changed only through the operations below, which keep the handles.
class OwningPacketDeque : public PointerDeque<Packet> {
public:
    OwningPacketDeque() : PointerDeque<Packet>(true) {}
    // Numbers its packets from firstNumber instead of 0 (to see handles wrap past 2^32
    // without as many arrivals).
    explicit OwningPacketDeque(std::uint64_t firstNumber) : PointerDeque<Packet>(true), nextNumber_(firstNumber) {}

    const std::deque<Packet*>& items() const { return items_; }

    // Appends p. The caller makes room first when full().
    void pushBack(Packet* p);
    // Removes (and deletes) the packet at index; nothing when there is none.
    void erase(std::uint32_t index);
    void remove(const Packet* p) { erase(indexOf(p)); }
    void popFront() { erase(0); }
    void popBack()
    {
        if (!empty())
            erase(size() - 1);
    }
    void clear();
    // Would break the arrival order the handles count on.
    void insert(std::uint32_t, Packet*) = delete;
    void pushFront(Packet*) = delete;
    void swap(PointerDeque<Packet>&) = delete;

    // True when another packet would give a handle that the oldest one still holds: the
    // oldest packet must go first. Needs 2^32 - 1 arrivals while the oldest stays.
    bool full() const;

    // The handle of p, which the list holds (the newest is found at once); none when absent.
    std::optional<PacketHandle> handleOf(const Packet* p) const
    {
        if (!items_.empty() && items_.back() == p)
            return static_cast<PacketHandle>(backNumber_);
        return handleOfOlder(p);
    }
    // The packet of a handle; null when it has left the list.
    Packet* resolve(PacketHandle handle) const
    {
        // Nothing left the middle: positions follow the numbers.
        if (runs_.size() == 1) {
            const PacketHandle offset = handle - static_cast<PacketHandle>(runs_.front().number);
            return offset < items_.size() ? items_[offset] : nullptr;
        }
        return resolveAmongRuns(handle);
    }

    // Whether the packet of a handle is still in the list (resolve() would not be null).
    bool holds(PacketHandle handle) const
    {
        if (runs_.size() == 1)
            return handle - static_cast<PacketHandle>(runs_.front().number) < items_.size();
        return resolveAmongRuns(handle) != nullptr;
    }

    // Resolves handles walked from a list's back: each run search starts where the last
    // one ended, so a walk of ascending handles backwards finds each in a step or two. Any
    // order of handles gives what resolve() gives.
    class BackwardResolver {
    public:
        explicit BackwardResolver(const OwningPacketDeque& list)
            : list_(list), run_(list.runs_.empty() ? 0 : list.runs_.size() - 1)
        {
        }
        Packet* operator()(PacketHandle handle)
        {
            return list_.runs_.size() <= 1 ? list_.resolve(handle) : amongRuns(handle);
        }

    private:
        Packet* amongRuns(PacketHandle handle);
        const OwningPacketDeque& list_;
        std::size_t run_;
    };

private:
    // A run of packets with consecutive arrival numbers: its first one's position, counted
    // from the first packet the list ever held, and its number.
    struct Run {
        std::uint64_t position;
        std::uint64_t number;
    };
    std::optional<PacketHandle> handleOfOlder(const Packet* p) const;
    Packet* resolveAmongRuns(PacketHandle handle) const;
    std::uint64_t numberAt(std::uint32_t index) const;
    // The run holding absolute position a.
    std::size_t runAt(std::uint64_t a) const;
    std::uint64_t runEnd(std::size_t r) const;

    std::uint64_t removedFront_ = 0;  // absolute position of the front
    std::uint64_t nextNumber_ = 0;
    std::uint64_t backNumber_ = 0;    // the newest packet's number, while there is one
    std::deque<Run> runs_;            // empty when the list is; else runs_[0] starts at the front
};

// A list of packets held by handle (not owning), bound to its dataset's owning list.
// Positions are as in a PointerDeque<Packet>; an element reads as Packet*.
//
// The handles lie in blocks of 128. A block holds a base and a step, and per slot s the
// signed rest of its handle from base + s * step in the fewest bytes (1, 2 or 4) that hold
// the block's largest rest. A list's handles ascend in steps that mostly repeat (PTP
// messages are periodic), so most rests take one byte even where the steps are long. The
// newest block widens as it fills; once full, its step and width are chosen again.
// Every block but the first and the last is full, so a position finds its block at once.
// Blocks come from the block pool; the accounting is charged with their true size.
//
// Lists tested for duplicates (markDuplicate) also keep what the test needs of their
// newest packets, so that most of them are passed over without reading the packet.
class PacketHandleList {
public:
    explicit PacketHandleList(const OwningPacketDeque* packets = nullptr) : packets_(packets) {}
    ~PacketHandleList();
    PacketHandleList(const PacketHandleList&) = delete;
    PacketHandleList& operator=(const PacketHandleList&) = delete;

    // The owning list the handles resolve through; set while the list is empty.
    void bind(const OwningPacketDeque* packets) { packets_ = packets; }

    bool empty() const { return size_ == 0; }
    std::uint32_t size() const { return size_; }
    PacketHandle handleAt(std::uint32_t index) const
    {
        const std::uint64_t a = std::uint64_t{front_} + index;
        return handleIn(block(static_cast<std::uint32_t>(a / blockHandles)), static_cast<std::uint32_t>(a % blockHandles));
    }
    Packet* at(std::uint32_t index) const { return packets_ ? packets_->resolve(handleAt(index)) : nullptr; }
    Packet* operator[](std::uint32_t index) const { return at(index); }
    Packet* front() const { return at(0); }
    Packet* back() const { return at(size() - 1); }
    // The owning list the handles resolve through.
    const OwningPacketDeque* owner() const { return packets_; }
    // Bytes charged to the accounting for this list.
    std::uint64_t chargedBytes() const { return charged_; }

    // Appends p when the owning list holds it (false otherwise: nothing is referred to
    // that the model does not own).
    bool pushBack(const Packet* p);
    void erase(std::uint32_t index);
    void popFront() { erase(0); }
    void clear();
    // Position of the first slot holding p, noPosition when absent.
    std::uint32_t indexOf(const Packet* p) const;
    void remove(const Packet* p) { erase(indexOf(p)); }

    // As PointerSequence::findById (ascending ids, position hint, mode 0 or 1).
    Packet* findById(std::uint64_t id, std::uint64_t* hint = nullptr, int mode = 0) const;

    class const_iterator {
    public:
        using iterator_category = std::forward_iterator_tag;
        using value_type = Packet*;
        using difference_type = std::ptrdiff_t;
        using pointer = Packet* const*;
        using reference = Packet*;
        const_iterator() = default;
        const_iterator(const PacketHandleList* list, std::uint32_t index) : list_(list), index_(index) {}
        Packet* operator*() const { return list_->at(index_); }
        const_iterator& operator++()
        {
            ++index_;
            return *this;
        }
        const_iterator operator++(int)
        {
            const_iterator before = *this;
            ++index_;
            return before;
        }
        bool operator==(const const_iterator& other) const { return index_ == other.index_; }

    private:
        const PacketHandleList* list_ = nullptr;
        std::uint32_t index_ = 0;
    };
    const_iterator begin() const { return {this, 0}; }
    const_iterator end() const { return {this, size()}; }

    static constexpr std::uint32_t blockHandles = 128;

private:
    friend void markDuplicate(const PacketHandleList& list, Packet& packet);

    // A block: base (4 bytes), step (4 bytes), width (1 byte), 7 bytes unused, then
    // blockHandles rests. Sums are modulo 2^32, so any handles fit at width 4.
    static constexpr std::uint32_t blockHeader = 16;
    static constexpr std::uint32_t widthAt = 8;
    static constexpr std::uint32_t blockBytes(std::uint32_t width) { return blockHeader + blockHandles * width; }
    struct Layout {
        PacketHandle base;
        std::uint32_t step;
        std::uint32_t width;
    };
    static std::uint32_t word(const std::uint8_t* b, std::uint32_t at)
    {
        std::uint32_t value;
        std::memcpy(&value, b + at, sizeof value);
        return value;
    }
    // The handle at slot before its rest is added.
    static PacketHandle predicted(const std::uint8_t* b, std::uint32_t slot) { return word(b, 0) + slot * word(b, 4); }
    static PacketHandle handleIn(const std::uint8_t* b, std::uint32_t slot)
    {
        const std::uint8_t* r = b + blockHeader;
        switch (b[widthAt]) {
        case 1:
            return predicted(b, slot) + static_cast<std::uint32_t>(static_cast<std::int8_t>(r[slot]));
        case 2: {
            std::int16_t rest;
            std::memcpy(&rest, r + 2 * slot, sizeof rest);
            return predicted(b, slot) + static_cast<std::uint32_t>(rest);
        }
        default:
            return predicted(b, slot) + word(r, 4 * slot);
        }
    }
    // The narrowest layout for values at slots from..from + n - 1: step 0 or the mean step.
    static Layout layoutFor(std::uint32_t from, const PacketHandle* values, std::uint32_t n);
    std::uint8_t* block(std::uint32_t k) const { return blocks_[(blocksHead_ + k) & (blocksCapacity_ - 1)]; }
    std::uint8_t*& blockRef(std::uint32_t k) { return blocks_[(blocksHead_ + k) & (blocksCapacity_ - 1)]; }
    // A block of the given layout holding values at slots from..from + n - 1.
    std::uint8_t* newBlock(const Layout& layout, std::uint32_t from, const PacketHandle* values, std::uint32_t n);
    // The block's handles at slots from..to - 1, written again in the narrowest layout.
    void relayout(std::uint8_t*& b, std::uint32_t from, std::uint32_t to, const PacketHandle* extra = nullptr);
    void releaseBlock(std::uint8_t* b);
    void appendBlock(std::uint8_t* b);
    // Releases the blocks (not the hints) and empties the list.
    void releaseBlocks();
    void appendHandle(PacketHandle handle);
    // Rewrites blocks first..first + count - 1 with values laid from absolute position start
    // (counted from the first block's first slot); blocks left without a value go.
    void relay(std::uint32_t first, std::uint32_t count, std::uint64_t start, const std::vector<PacketHandle>& values);
    void forgetNewest(std::uint32_t index);

    // What the duplicate test needs of a filed packet (see markDuplicate).
    struct DuplicateHint {
        PacketHandle handle;
        std::uint32_t idLow;     // low 32 bits of the packet's id
        std::uint32_t shape;     // mix of len, protocol, version and whether bytes are stored
        std::uint16_t sequence;  // sequenceId bytes as stored, when sequenceAt is not 0
        std::uint8_t sequenceAt; // ptpOffset when the sequenceId is stored, else 0
        std::uint8_t unused = 0;
    };
    static constexpr std::uint32_t hintCount = 16;  // a power of 2
    static DuplicateHint hintOf(const Packet& p, PacketHandle handle);

    const OwningPacketDeque* packets_;
    std::uint8_t** blocks_ = nullptr;  // ring of block pointers
    std::uint32_t blocksCapacity_ = 0; // a power of 2, or 0
    std::uint32_t blocksHead_ = 0;
    std::uint32_t blockCount_ = 0;
    std::uint32_t front_ = 0;          // slot of the first handle in the first block
    std::uint32_t size_ = 0;
    mutable std::uint64_t charged_ = 0;
    // The newest packets' hints, made on the first duplicate test; the newest at
    // hintNext_ - 1, hintsValid_ of them in step with the list's back.
    mutable DuplicateHint* hints_ = nullptr;
    mutable std::uint8_t hintNext_ = 0;
    mutable std::uint8_t hintsValid_ = 0;
};

// The duplicate test (qv2::markDuplicate) over a handle list, resolving its handles from
// the back in one walk.
void markDuplicate(const PacketHandleList& list, Packet& packet);

// One handle list per kind list index.
using KindPacketLists = std::array<PacketHandleList, 16>;

// Either kind of packet list, read alike (selections, files written from the model).
class PacketListRef {
public:
    PacketListRef(const OwningPacketDeque& list) : all_(&list) {}
    PacketListRef(const PacketHandleList& list) : handles_(&list) {}
    std::uint32_t size() const { return all_ ? all_->size() : handles_->size(); }
    bool empty() const { return size() == 0; }
    Packet* at(std::uint32_t index) const { return all_ ? all_->at(index) : handles_->at(index); }
    // f applied to the list itself.
    template <typename F>
    decltype(auto) visit(F f) const
    {
        return all_ ? f(*all_) : f(*handles_);
    }

private:
    const OwningPacketDeque* all_ = nullptr;
    const PacketHandleList* handles_ = nullptr;
};
inline void bindPacketLists(KindPacketLists& byKind, const OwningPacketDeque* packets)
{
    for (PacketHandleList& list : byKind)
        list.bind(packets);
}

} // namespace qv2::model
