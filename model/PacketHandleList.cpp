/*
 * Keeps the packets of a dataset numbered by arrival and lets other lists refer to them by 32-bit
 * numbers packed into small blocks. The owning list gives out the numbers and records runs of
 * consecutive ones, which turn a number back into a position after packets have left. A handle
 * list asks it for a packet's handle on filing, stores that as a small rest from a predicted line,
 * and resolves it again on reading. The duplicate test walks a handle list from its back, using
 * hints that filing and erasing keep in step with the newest entries. Memory charged to the
 * accounting is tracked per list, so each release uncharges the same bytes.
 */
#include "model/PacketHandleList.h"

#include <algorithm>

#include "foundation/BlockPool.h"
#include "foundation/Memory.h"

namespace qv2::model {

namespace {

// Arrival numbers are 64 bits wide and a handle keeps the low 32, so two numbers this far apart
// would share a handle.
constexpr std::uint64_t handleRange = std::uint64_t{1} << 32;

} // namespace

// A run stores no length: it ends where the next one starts, and the last ends at the back of the
// list. Changes to runs_ and items_ therefore have to stay in step.
std::uint64_t OwningPacketDeque::runEnd(std::size_t r) const
{
    return r + 1 < runs_.size() ? runs_[r + 1].position : removedFront_ + items_.size();
}

// Needs at least one run, so the list must not be empty. The first run is tried before searching.
std::size_t OwningPacketDeque::runAt(std::uint64_t a) const
{
    if (runs_.size() == 1 || a < runs_[1].position)
        return 0;
    const auto it = std::upper_bound(runs_.begin(), runs_.end(), a,
                                     [](std::uint64_t value, const Run& run) { return value < run.position; });
    // upper_bound gives the first run starting behind a, and the one before it holds a. With runs
    // at positions 0, 5 and 9, a = 7 finds run 2 and returns 1.
    return static_cast<std::size_t>(it - runs_.begin()) - 1;
}

std::uint64_t OwningPacketDeque::numberAt(std::uint32_t index) const
{
    const std::uint64_t a = removedFront_ + index;
    const Run& run = runs_[runAt(a)];
    return run.number + (a - run.position);
}

bool OwningPacketDeque::full() const
{
    // With the oldest packet numbered 0, this turns true once nextNumber_ is 2^32 - 1. The numbers
    // in the list thus span less than 2^32, which widening a handle to its number relies on.
    return !runs_.empty() && nextNumber_ - runs_.front().number >= handleRange - 1;
}

void OwningPacketDeque::pushBack(Packet* p)
{
    const std::uint64_t number = nextNumber_++;
    const std::uint64_t a = removedFront_ + items_.size();
    // A gap appears when the newest packet was erased. After numbers 0, 1, 2 lose 2, backNumber_
    // is 1 and the next arrival gets 3, so a run {2, 3} starts at position 2.
    if (runs_.empty() || backNumber_ + 1 != number)
        runs_.push_back({a, number});
    backNumber_ = number;
    PointerDeque<Packet>::pushBack(p);
}

void OwningPacketDeque::erase(std::uint32_t index)
{
    if (index >= items_.size())
        return;
    // The packet before the newest becomes the back. Its number must be read while runs_ and
    // items_ still describe the old list.
    if (items_.size() > 1 && index + 1 == items_.size())
        backNumber_ = numberAt(index - 1);
    // Positions start over at 0, but nextNumber_ goes on, so handles of earlier packets do not
    // come to mean later ones.
    if (items_.size() == 1) {
        runs_.clear();
        removedFront_ = 0;
    } else if (index == 0) {
        // Moving the origin leaves the absolute positions of the other packets as they are, so
        // removal at the front adjusts at most the first run.
        ++removedFront_;
        if (runs_.size() > 1 && runs_[1].position == removedFront_) {
            runs_.pop_front();
        } else {
            // Position and number advance together, so each packet left in the run keeps its
            // number.
            ++runs_[0].position;
            ++runs_[0].number;
        }
    } else {
        const std::uint64_t a = removedFront_ + index;
        const std::size_t r = runAt(a);
        // The end is taken before later runs shift, because runEnd() reads the start of the next
        // run.
        const std::uint64_t start = runs_[r].position, end = runEnd(r);
        const std::uint64_t number = runs_[r].number + (a - start);
        // Everything behind the packet moves up by one position.
        for (std::size_t later = r + 1; later < runs_.size(); ++later)
            --runs_[later].position;
        // A run of one packet vanishes. Losing its first packet, a run keeps its position and its
        // number rises; losing its last needs nothing, as its end is derived. Otherwise it splits:
        // a run {0, 10} of five packets losing position 2 keeps 10 and 11 and gains {2, 13} for 13
        // and 14.
        if (a == start && a + 1 == end)
            runs_.erase(runs_.begin() + static_cast<std::ptrdiff_t>(r));
        else if (a == start)
            ++runs_[r].number;
        else if (a + 1 != end)
            runs_.insert(runs_.begin() + static_cast<std::ptrdiff_t>(r + 1), Run{a, number + 1});
    }
    PointerDeque<Packet>::erase(index);
}

void OwningPacketDeque::clear()
{
    // nextNumber_ is kept, so old handles stay unresolvable, and with no runs the next pushBack()
    // starts one.
    runs_.clear();
    removedFront_ = 0;
    PointerDeque<Packet>::clear();
}

std::optional<PacketHandle> OwningPacketDeque::handleOfOlder(const Packet* p) const
{
    // A linear search from the newest packet backwards, so recent packets are found soonest.
    const auto it = std::find(items_.rbegin(), items_.rend(), p);
    if (it == items_.rend())
        return std::nullopt;
    // Turns the reverse iterator into a forward index: in a list of five, the second newest has
    // rend - it = 4 and index 3.
    return static_cast<PacketHandle>(numberAt(static_cast<std::uint32_t>(items_.rend() - it - 1)));
}

Packet* OwningPacketDeque::resolveAmongRuns(PacketHandle handle) const
{
    if (runs_.empty())
        return nullptr;
    const std::uint64_t first = runs_.front().number;
    // Widens the handle to the one number at or above the oldest that has these low 32 bits. With
    // first = 0xFFFFFFFE, handle 3 differs by 5 and gives 0x100000003. A handle from before the
    // oldest packet lands far beyond the newest and fails the check below.
    const std::uint64_t number = first + static_cast<PacketHandle>(handle - static_cast<PacketHandle>(first));
    std::size_t r = 0;
    if (runs_.size() > 1) {
        const auto it = std::upper_bound(runs_.begin(), runs_.end(), number,
                                         [](std::uint64_t value, const Run& run) { return value < run.number; });
        r = static_cast<std::size_t>(it - runs_.begin()) - 1;
    }
    const std::uint64_t a = runs_[r].position + (number - runs_[r].number);
    // A number missing between two runs also ends here. With runs {0, 0} and {2, 3}, number 2
    // falls in the first run and gives position 2, which is that run's end.
    if (a >= runEnd(r))
        return nullptr;  // left the list
    return items_[a - removedFront_];
}

Packet* OwningPacketDeque::BackwardResolver::amongRuns(PacketHandle handle)
{
    // Needs a list with runs. run_ is an index into them carried from call to call, so the owning
    // list must not change while a resolver is in use.
    const std::deque<Run>& runs = list_.runs_;
    const std::uint64_t first = runs.front().number;
    const std::uint64_t number = first + static_cast<PacketHandle>(handle - static_cast<PacketHandle>(first));
    // Handles met from the back mostly descend, so the run wanted is usually this one or one
    // shortly before it.
    while (run_ > 0 && number < runs[run_].number)
        --run_;
    if (run_ + 1 < runs.size() && number >= runs[run_ + 1].number) {
        // Newer than the last one: search afresh.
        const auto it = std::upper_bound(runs.begin(), runs.end(), number,
                                         [](std::uint64_t value, const Run& run) { return value < run.number; });
        run_ = static_cast<std::size_t>(it - runs.begin()) - 1;
    }
    const std::uint64_t a = runs[run_].position + (number - runs[run_].number);
    if (a >= list_.runEnd(run_))
        return nullptr;  // left the list
    return list_.items_[a - list_.removedFront_];
}

namespace {

std::uint32_t restWidth(std::uint32_t rest)
{
    // The rest is a difference modulo 2^32 read as signed: 0xFFFFFFFF is -1 and takes one byte,
    // while 200 exceeds 127 and takes two.
    const auto signedRest = static_cast<std::int32_t>(rest);
    return signedRest >= INT8_MIN && signedRest <= INT8_MAX ? 1 : signedRest >= INT16_MIN && signedRest <= INT16_MAX ? 2 : 4;
}

void writeRest(std::uint8_t* rests, std::uint32_t width, std::uint32_t slot, std::uint32_t rest)
{
    // Cutting off the high bytes loses nothing if width is at least restWidth(rest), since
    // handleIn() extends the sign again.
    switch (width) {
    case 1:
        rests[slot] = static_cast<std::uint8_t>(rest);
        break;
    case 2: {
        const auto narrow = static_cast<std::uint16_t>(rest);
        std::memcpy(rests + 2 * slot, &narrow, sizeof narrow);
        break;
    }
    default:
        std::memcpy(rests + 4 * slot, &rest, sizeof rest);
    }
}

// Charges or uncharges any number of bytes (the accounting takes 32 bits at a time).
template <typename Account>
void accountBytes(std::uint64_t bytes, Account account)
{
    while (bytes > 0) {
        const auto step = static_cast<std::uint32_t>(std::min<std::uint64_t>(bytes, 0xFFFFFFFFu));
        account(step);
        bytes -= step;
    }
}

} // namespace

PacketHandleList::~PacketHandleList()
{
    clear();
}

PacketHandleList::Layout PacketHandleList::layoutFor(std::uint32_t from, const PacketHandle* values, std::uint32_t n)
{
    const auto fit = [&](std::uint32_t step) {
        // The base is set back by from steps, so the first value has rest 0 at its own slot. The
        // subtraction may wrap, which the modular sums undo.
        Layout layout{values[0] - from * step, step, 1};
        for (std::uint32_t i = 0; i < n && layout.width < 4; ++i)
            layout.width = std::max(layout.width, restWidth(values[i] - layout.base - (from + i) * step));
        return layout;
    };
    const Layout flat = fit(0);
    // Fewer than three values show no repeated step, and leaving here also keeps the divisor n - 1
    // below from being zero.
    if (n < 3 || flat.width == 1)
        return flat;
    // Values 0, 1000, 2000 need two bytes at step 0 but have rests of 0 at step 1000. For
    // ascending values the division rounds down by a remainder of at most n - 2, so the last
    // value's rest is at most 126 in a full block. On equal widths the flat layout stays.
    const Layout sloped = fit((values[n - 1] - values[0]) / (n - 1));
    return sloped.width < flat.width ? sloped : flat;
}

std::uint8_t* PacketHandleList::newBlock(const Layout& layout, std::uint32_t from, const PacketHandle* values,
                                         std::uint32_t n)
{
    // The layout must have been fitted to these values. Slots outside from..from + n - 1 are left
    // unwritten and must not be read.
    const std::uint32_t bytes = blockBytes(layout.width);
    auto* b = static_cast<std::uint8_t*>(allocatePoolBlock(bytes));
    std::memset(b, 0, blockHeader);
    std::memcpy(b, &layout.base, sizeof layout.base);
    std::memcpy(b + 4, &layout.step, sizeof layout.step);
    b[widthAt] = static_cast<std::uint8_t>(layout.width);
    for (std::uint32_t i = 0; i < n; ++i)
        writeRest(b + blockHeader, layout.width, from + i, values[i] - layout.base - (from + i) * layout.step);
    charged_ += bytes;
    chargeMemory(bytes);
    return b;
}

void PacketHandleList::relayout(std::uint8_t*& b, std::uint32_t from, std::uint32_t to, const PacketHandle* extra)
{
    // All handles are copied out before the old block is released. An extra one belongs at slot
    // to, which is below blockHandles, so the array holds it too.
    PacketHandle values[blockHandles];
    for (std::uint32_t s = from; s < to; ++s)
        values[s - from] = handleIn(b, s);
    std::uint32_t n = to - from;
    if (extra)
        values[n++] = *extra;
    const Layout layout = layoutFor(from, values, n);
    // Without a new handle the rewrite only pays when it gets narrower. With one, it must go
    // ahead, because the handle does not fit the present width.
    if (!extra && layout.width >= b[widthAt])
        return;
    std::uint8_t* fresh = newBlock(layout, from, values, n);
    releaseBlock(b);
    b = fresh;
}

void PacketHandleList::releaseBlock(std::uint8_t* b)
{
    // The width byte gives the size that was allocated and charged, so it is read before the block
    // goes back to the pool.
    const std::uint32_t bytes = blockBytes(b[widthAt]);
    charged_ -= bytes;
    unchargeMemory(bytes);
    releasePoolBlock(b, bytes);
}

void PacketHandleList::appendBlock(std::uint8_t* b)
{
    if (blockCount_ == blocksCapacity_) {
        // The ring of block pointers doubles, its slots charged as the blocks are.
        const std::uint32_t capacity = blocksCapacity_ ? 2 * blocksCapacity_ : 4;
        auto** grown = new std::uint8_t*[capacity];
        // Copies in logical order, so the head can restart at 0. block() still needs the old head
        // and capacity here, so these change only afterwards.
        for (std::uint32_t k = 0; k < blockCount_; ++k)
            grown[k] = block(k);
        delete[] blocks_;
        blocks_ = grown;
        blocksHead_ = 0;
        charged_ += std::uint64_t{capacity - blocksCapacity_} * sizeof(std::uint8_t*);
        chargeMemory((capacity - blocksCapacity_) * static_cast<std::uint32_t>(sizeof(std::uint8_t*)));
        blocksCapacity_ = capacity;
    }
    blockRef(blockCount_++) = b;
}

void PacketHandleList::releaseBlocks()
{
    std::uint64_t bytes = std::uint64_t{blocksCapacity_} * sizeof(std::uint8_t*);
    for (std::uint32_t k = 0; k < blockCount_; ++k) {
        const std::uint32_t size = blockBytes(block(k)[widthAt]);
        bytes += size;
        releasePoolBlock(block(k), size);
    }
    delete[] blocks_;
    blocks_ = nullptr;
    blocksCapacity_ = blocksHead_ = blockCount_ = front_ = size_ = 0;
    // The hints describe handles that are gone. Their storage remains, still charged, until
    // clear().
    hintsValid_ = 0;
    charged_ -= bytes;
    accountBytes(bytes, unchargeMemory);
}

void PacketHandleList::appendHandle(PacketHandle handle)
{
    const std::uint64_t end = std::uint64_t{front_} + size_;
    // An empty list has front_ 0, and a full last block ends on a multiple of 128. Either way the
    // handle opens a block as its base, with rest 0 at slot 0.
    if (size_ == 0 || end % blockHandles == 0) {
        appendBlock(newBlock(Layout{handle, 0, 1}, 0, &handle, 1));
        ++size_;
        return;
    }
    std::uint8_t*& b = blockRef(blockCount_ - 1);
    const auto slot = static_cast<std::uint32_t>(end % blockHandles);
    // In the only block, slots before front_ hold handles already popped, which must not influence
    // the new layout.
    const std::uint32_t from = blockCount_ == 1 ? front_ : 0;
    const std::uint32_t rest = handle - predicted(b, slot);
    if (restWidth(rest) > b[widthAt])
        relayout(b, from, slot, &handle);  // wider than the block holds
    else
        writeRest(b + blockHeader, b[widthAt], slot, rest);
    ++size_;
    // Handles 200 apart widen the block to two bytes at the second one, with step 0, and 127 * 200
    // = 25400 still fits. Only this rewrite finds step 200 and brings the block from 272 bytes to
    // 144.
    if (slot + 1 == blockHandles && b[widthAt] > 1)
        relayout(b, from, blockHandles);  // full: now its step is known
}

void PacketHandleList::relay(std::uint32_t first, std::uint32_t count, std::uint64_t start,
                             const std::vector<PacketHandle>& values)
{
    const std::uint64_t end = start + values.size();
    std::uint32_t dropFront = 0, dropBack = 0;
    for (std::uint32_t k = first; k < first + count; ++k) {
        const std::uint64_t blockStart = std::uint64_t{k} * blockHandles;
        const std::uint64_t from = std::max(start, blockStart);
        const std::uint64_t to = std::min(end, blockStart + blockHandles);
        std::uint8_t*& b = blockRef(k);
        // The old block can go at once, since the caller has copied its remaining handles into
        // values.
        releaseBlock(b);
        b = nullptr;
        if (from >= to) {
            // Only the first block (emptied at its end) or the last one can be left empty.
            (k == 0 ? dropFront : dropBack) += 1;
            continue;
        }
        const PacketHandle* v = values.data() + (from - start);
        const auto n = static_cast<std::uint32_t>(to - from);
        const auto slot = static_cast<std::uint32_t>(from - blockStart);
        b = newBlock(layoutFor(slot, v, n), slot, v, n);
    }
    // Applied after the loop, because moving the head earlier would shift what blockRef(k) means.
    // If the first block held just slot 127, erase() has set front_ to 128, which becomes slot 0
    // of the next block.
    if (dropFront > 0) {
        blocksHead_ = (blocksHead_ + 1) & (blocksCapacity_ - 1);
        --blockCount_;
        front_ -= blockHandles;
    }
    blockCount_ -= dropBack;
}

PacketHandleList::DuplicateHint PacketHandleList::hintOf(const Packet& p, PacketHandle handle)
{
    DuplicateHint hint{};
    hint.handle = handle;
    hint.idLow = static_cast<std::uint32_t>(p.id);
    const std::uint8_t* bytes = p.data();
    // Equal frames have equal shapes; unequal shapes prove unequal frames (Packet::sameFrame).
    hint.shape = (static_cast<std::uint32_t>(p.len()) * 0x9E3779B1u) ^
                 (static_cast<std::uint32_t>(p.protocol) << 16 | static_cast<std::uint32_t>(p.version) << 8 |
                  (bytes ? 1u : 0u));
    const std::uint32_t sequence = p.ptpOffset + 30u;
    // When the capture ends before the sequenceId, sequenceAt stays 0 and only the shape can prove
    // frames unequal. The two bytes are only compared for equality, so they are kept in stored
    // order.
    if (bytes && p.ptpOffset != 0 && sequence + 2 <= p.capLen()) {
        hint.sequenceAt = p.ptpOffset;
        std::memcpy(&hint.sequence, bytes + sequence, sizeof hint.sequence);
    }
    return hint;
}

void PacketHandleList::forgetNewest(std::uint32_t index)
{
    // Must run before size_ changes. With 100 handles and 16 hints, index 83 touches no hint, 84
    // drops the oldest, and anything later drops all, since a gap would put hints and positions
    // out of step.
    if (hintsValid_ == 0 || index < size_ - hintsValid_)
        return;  // older than every hint: the hints keep their places from the back
    if (index == size_ - hintsValid_)
        --hintsValid_;  // the oldest hint
    else
        hintsValid_ = 0;
}

// The test of Packet.h, with hints for the newest packets: a packet whose hint proves it
// unequal, with another id (so also not the packet itself), counts as compared without
// being read. Same result.
void markDuplicate(const PacketHandleList& list, Packet& packet)
{
    const OwningPacketDeque* owner = list.owner();
    if (!owner)
        return;
    using Hint = PacketHandleList::DuplicateHint;
    // The hint fields are mutable, so a const list can create them here. Packets filed before this
    // have no hints and are resolved and read below.
    if (!list.hints_) {
        // Made by the first test, filled by the packets filed after it.
        const std::uint32_t bytes = PacketHandleList::hintCount * sizeof(Hint);
        list.hints_ = static_cast<Hint*>(allocatePoolBlock(bytes));
        list.hintNext_ = list.hintsValid_ = 0;
        list.charged_ += bytes;
        chargeMemory(bytes);
    }
    const std::uint32_t n = list.size();
    const auto hintAt = [&list](std::uint32_t k) -> const Hint& {
        // k counts back from the newest. The mask wraps the ring: with hintNext_ 0, k = 0 reads
        // slot 15.
        return list.hints_[(list.hintNext_ - 1u - k) & (PacketHandleList::hintCount - 1)];
    };
    // A packet without bytes equals none: nothing to pass over quickly. The hints are in
    // step with the list's back (checked on the newest).
    std::uint32_t hinted = packet.data() ? list.hintsValid_ : 0;
    if (hinted > 0 && hintAt(0).handle != list.handleAt(n - 1))
        hinted = 0;
    const Hint probe = PacketHandleList::hintOf(packet, 0);
    OwningPacketDeque::BackwardResolver resolve(*owner);
    int compared = 0;
    for (std::uint32_t k = 0; k < n; ++k) {
        if (k < hinted) {
            const Hint& hint = hintAt(k);
            // Equal shapes prove nothing, as they are only a mix. Sequence bytes count only when
            // both frames store them at the same offset.
            const bool unequal = hint.shape != probe.shape ||
                                 (hint.sequenceAt != 0 && hint.sequenceAt == probe.sequenceAt &&
                                  hint.sequence != probe.sequence);
            // A packet that has left the owning list must not count as compared here, so its slot
            // goes to duplicateStep(), where it resolves to null.
            if (unequal && hint.idLow != probe.idLow && owner->holds(hint.handle)) {
                // This is the counter handed to duplicateStep(), so packets passed over by hint
                // use up the same allowance of ten as those read.
                if (++compared >= 10)
                    return;
                continue;
            }
        }
        if (duplicateStep(resolve(list.handleAt(n - 1 - k)), packet, compared))
            return;
    }
}

bool PacketHandleList::pushBack(const Packet* p)
{
    const std::optional<PacketHandle> handle = packets_ ? packets_->handleOf(p) : std::nullopt;
    if (!handle)
        return false;
    appendHandle(*handle);
    if (hints_) {
        // Once 16 hints are in use this overwrites the oldest. Every filed packet needs its hint,
        // or the ring would no longer match the back of the list.
        hints_[hintNext_] = hintOf(*p, *handle);
        hintNext_ = static_cast<std::uint8_t>((hintNext_ + 1) & (hintCount - 1));
        if (hintsValid_ < hintCount)
            ++hintsValid_;
    }
    return true;
}

void PacketHandleList::erase(std::uint32_t index)
{
    if (index >= size_)
        return;
    forgetNewest(index);
    if (size_ == 1) {
        releaseBlocks();
        return;
    }
    const std::uint64_t a = std::uint64_t{front_} + index;
    const auto b = static_cast<std::uint32_t>(a / blockHandles);
    if (index == 0) {
        // Popping the front moves only the start slot, and the block is released when its last
        // slot has gone.
        if (++front_ == blockHandles) {
            releaseBlock(block(0));
            blocksHead_ = (blocksHead_ + 1) & (blocksCapacity_ - 1);
            --blockCount_;
            front_ = 0;
        }
        --size_;
        return;
    }
    if (index + 1 == size_) {
        --size_;
        // The end now falls on a block boundary, so the last block held only the erased handle.
        if ((std::uint64_t{front_} + size_) % blockHandles == 0) {
            releaseBlock(block(blockCount_ - 1));
            --blockCount_;
        }
        return;
    }
    // From the middle (relocation): the shorter side moves up by one, its blocks written
    // again.
    std::vector<PacketHandle> values;
    // Erasing index 5 of 300 with front_ 0 rewrites just block 0: 127 handles move to slots 1..127
    // and front_ becomes 1. The handles are read before front_ changes, because handleAt() counts
    // from it.
    if (index < size_ / 2) {
        const std::uint64_t last = std::min<std::uint64_t>(std::uint64_t{b + 1} * blockHandles, std::uint64_t{front_} + size_);
        values.reserve(static_cast<std::size_t>(last - front_));
        for (std::uint64_t p = front_; p < last; ++p)
            if (p != a)
                values.push_back(handleAt(static_cast<std::uint32_t>(p - front_)));
        const std::uint64_t start = std::uint64_t{front_} + 1;
        front_ = static_cast<std::uint32_t>(start);
        relay(0, b + 1, start, values);
    } else {
        // Here the handles behind the gap close up instead. Erasing index 290 of 300 with front_ 0
        // rewrites block 2 with 43 handles from position 256.
        const std::uint64_t first = std::max<std::uint64_t>(std::uint64_t{b} * blockHandles, front_);
        const std::uint64_t end = std::uint64_t{front_} + size_;
        values.reserve(static_cast<std::size_t>(end - first));
        for (std::uint64_t p = first; p < end; ++p)
            if (p != a)
                values.push_back(handleAt(static_cast<std::uint32_t>(p - front_)));
        relay(b, blockCount_ - b, first, values);
    }
    --size_;
}

void PacketHandleList::clear()
{
    releaseBlocks();
    // The binding to the owning list stays, so the list can be filled again, and the next
    // duplicate test makes new hints.
    if (hints_) {
        const std::uint32_t bytes = hintCount * sizeof(DuplicateHint);
        releasePoolBlock(hints_, bytes);
        hints_ = nullptr;
        hintNext_ = 0;
        charged_ -= bytes;
        unchargeMemory(bytes);
    }
}

std::uint32_t PacketHandleList::indexOf(const Packet* p) const
{
    for (std::uint32_t i = 0; i < size(); ++i)
        if (at(i) == p)
            return i;
    return noPosition;
}

Packet* PacketHandleList::findById(std::uint64_t id, std::uint64_t* hint, int mode) const
{
    // A handle whose packet has left reads as id 0.
    auto idAt = [this](std::uint64_t i) {
        const Packet* p = at(static_cast<std::uint32_t>(i));
        return p ? static_cast<std::uint64_t>(p->id) : 0;
    };
    std::uint64_t s = 0;
    // The hint is used up by each call: it is reset first and set again only when the scan at the
    // end finds something.
    if (hint) {
        s = *hint;
        *hint = noHint;
        if (s == noHint)
            s = 0;
    }
    const std::uint64_t n = size();
    if (n == 0 || s >= n)
        return nullptr;
    const std::uint64_t idS = idAt(s);
    if (idS == id)
        return at(static_cast<std::uint32_t>(s));
    // Dense ids: the wanted one sits at position id - first id.
    if (id >= idS && id - idS < n) {
        const std::uint64_t g = id - idS;
        const std::uint64_t idG = idAt(g);
        if (idG == id)
            return at(static_cast<std::uint32_t>(g));
        // Ids ascend, so when the guessed position is still below the wanted id, nothing before it
        // can match and the scan may start there.
        if (idG < id && mode != 1 && g > s)
            s = g;
    }
    for (std::uint64_t i = s; i < n; ++i) {
        const std::uint64_t idI = idAt(i);
        // Mode 1 wants the exact id, other modes the first at or above it. For ids 10, 12, 15 and
        // wanted 13, mode 0 returns the packet at position 2 and mode 1 returns null.
        if (mode == 1 ? idI == id : idI >= id) {
            if (hint)
                *hint = i;
            return at(static_cast<std::uint32_t>(i));
        }
    }
    return nullptr;
}

} // namespace qv2::model
