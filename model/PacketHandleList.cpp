#include "model/PacketHandleList.h"

#include <algorithm>

#include "foundation/Memory.h"

namespace qv2::model {

namespace {

constexpr std::uint64_t handleRange = std::uint64_t{1} << 32;

} // namespace

std::uint64_t OwningPacketDeque::runEnd(std::size_t r) const
{
    return r + 1 < runs_.size() ? runs_[r + 1].position : removedFront_ + items_.size();
}

std::size_t OwningPacketDeque::runAt(std::uint64_t a) const
{
    if (runs_.size() == 1 || a < runs_[1].position)
        return 0;
    const auto it = std::upper_bound(runs_.begin(), runs_.end(), a,
                                     [](std::uint64_t value, const Run& run) { return value < run.position; });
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
    return !runs_.empty() && nextNumber_ - runs_.front().number >= handleRange - 1;
}

void OwningPacketDeque::pushBack(Packet* p)
{
    const std::uint64_t number = nextNumber_++;
    const std::uint64_t a = removedFront_ + items_.size();
    if (runs_.empty() || backNumber_ + 1 != number)
        runs_.push_back({a, number});
    backNumber_ = number;
    PointerDeque<Packet>::pushBack(p);
}

void OwningPacketDeque::erase(std::uint32_t index)
{
    if (index >= items_.size())
        return;
    if (items_.size() > 1 && index + 1 == items_.size())
        backNumber_ = numberAt(index - 1);
    if (items_.size() == 1) {
        runs_.clear();
        removedFront_ = 0;
    } else if (index == 0) {
        ++removedFront_;
        if (runs_.size() > 1 && runs_[1].position == removedFront_) {
            runs_.pop_front();
        } else {
            ++runs_[0].position;
            ++runs_[0].number;
        }
    } else {
        const std::uint64_t a = removedFront_ + index;
        const std::size_t r = runAt(a);
        const std::uint64_t start = runs_[r].position, end = runEnd(r);
        const std::uint64_t number = runs_[r].number + (a - start);
        // Everything behind the packet moves up by one position.
        for (std::size_t later = r + 1; later < runs_.size(); ++later)
            --runs_[later].position;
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
    runs_.clear();
    removedFront_ = 0;
    PointerDeque<Packet>::clear();
}

std::optional<PacketHandle> OwningPacketDeque::handleOfOlder(const Packet* p) const
{
    const auto it = std::find(items_.rbegin(), items_.rend(), p);
    if (it == items_.rend())
        return std::nullopt;
    return static_cast<PacketHandle>(numberAt(static_cast<std::uint32_t>(items_.rend() - it - 1)));
}

Packet* OwningPacketDeque::resolveAmongRuns(PacketHandle handle) const
{
    if (runs_.empty())
        return nullptr;
    const std::uint64_t first = runs_.front().number;
    const std::uint64_t number = first + static_cast<PacketHandle>(handle - static_cast<PacketHandle>(first));
    std::size_t r = 0;
    if (runs_.size() > 1) {
        const auto it = std::upper_bound(runs_.begin(), runs_.end(), number,
                                         [](std::uint64_t value, const Run& run) { return value < run.number; });
        r = static_cast<std::size_t>(it - runs_.begin()) - 1;
    }
    const std::uint64_t a = runs_[r].position + (number - runs_[r].number);
    if (a >= runEnd(r))
        return nullptr;  // left the list
    return items_[a - removedFront_];
}

Packet* OwningPacketDeque::BackwardResolver::amongRuns(PacketHandle handle)
{
    const std::deque<Run>& runs = list_.runs_;
    const std::uint64_t first = runs.front().number;
    const std::uint64_t number = first + static_cast<PacketHandle>(handle - static_cast<PacketHandle>(first));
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

void markDuplicate(const PacketHandleList& list, Packet& packet)
{
    if (!list.owner())
        return;
    OwningPacketDeque::BackwardResolver resolve(*list.owner());
    int compared = 0;
    const std::deque<PacketHandle>& handles = list.handles();
    for (auto it = handles.rbegin(); it != handles.rend(); ++it)
        if (duplicateStep(resolve(*it), packet, compared))
            return;
}

bool PacketHandleList::pushBack(const Packet* p)
{
    const std::optional<PacketHandle> handle = packets_ ? packets_->handleOf(p) : std::nullopt;
    if (!handle)
        return false;
    handles_.push_back(*handle);
    chargeMemory(handleSlotBytes);
    return true;
}

void PacketHandleList::erase(std::uint32_t index)
{
    if (index >= handles_.size())
        return;
    unchargeMemory(handleSlotBytes);
    handles_.erase(handles_.begin() + index);
}

void PacketHandleList::clear()
{
    if (handles_.empty())
        return;
    unchargeMemory(static_cast<std::uint32_t>(handleSlotBytes * handles_.size()));
    std::deque<PacketHandle>().swap(handles_);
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
    auto idAt = [this](std::uint64_t i) {
        const Packet* p = at(static_cast<std::uint32_t>(i));
        return p ? static_cast<std::uint64_t>(p->id) : 0;
    };
    std::uint64_t s = 0;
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
        if (idG < id && mode != 1 && g > s)
            s = g;
    }
    for (std::uint64_t i = s; i < n; ++i) {
        const std::uint64_t idI = idAt(i);
        if (mode == 1 ? idI == id : idI >= id) {
            if (hint)
                *hint = i;
            return at(static_cast<std::uint32_t>(i));
        }
    }
    return nullptr;
}

} // namespace qv2::model
