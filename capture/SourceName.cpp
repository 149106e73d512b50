#include "capture/Packet.h"

#include <atomic>
#include <mutex>
#include <ostream>
#include <string>
#include <unordered_map>
#include <vector>

namespace qv2 {

namespace {

// The texts of the live source names. Entries sit in chunks that never move, so a holder
// of a name reads its text without a lock; the mutex guards finding, adding and giving back.
struct SourceNameTable {
    struct Entry {
        std::atomic<std::uint32_t> references{0};
        bool live = false;  // mutex
        std::string text;   // changed under the mutex while no name refers to the entry
    };
    static constexpr std::uint32_t entriesPerChunk = 4096;
    static constexpr std::uint32_t chunkCount = 4096;

    Entry& at(std::uint32_t index) const
    {
        return chunks[index / entriesPerChunk].load(std::memory_order_acquire)[index % entriesPerChunk];
    }

    std::atomic<Entry*> chunks[chunkCount] = {};
    std::mutex mutex;
    std::unordered_map<std::string, std::uint32_t> byText;  // mutex
    std::vector<std::uint32_t> unused;                     // mutex; entries given back
    std::uint32_t nextIndex = 1;                           // mutex; 0 is ""
};

// Never destroyed: packets may outlive the static objects at exit.
SourceNameTable& sourceNames()
{
    static SourceNameTable* const table = new SourceNameTable;
    return *table;
}

void releaseSourceName(std::uint32_t index)
{
    if (index == 0)
        return;
    SourceNameTable& table = sourceNames();
    SourceNameTable::Entry& entry = table.at(index);
    if (entry.references.fetch_sub(1, std::memory_order_acq_rel) != 1)
        return;
    std::lock_guard lock(table.mutex);
    // Found again or already given back (and maybe reused) while this waited: keep it.
    if (!entry.live || entry.references.load(std::memory_order_acquire) != 0)
        return;
    table.byText.erase(entry.text);
    entry.live = false;
    std::string().swap(entry.text);
    table.unused.push_back(index);
}

} // namespace

SourceName::SourceName(const std::string& text)
{
    if (text.empty())
        return;
    SourceNameTable& table = sourceNames();
    std::lock_guard lock(table.mutex);
    if (const auto it = table.byText.find(text); it != table.byText.end()) {
        table.at(it->second).references.fetch_add(1, std::memory_order_relaxed);
        index_ = it->second;
        return;
    }
    std::uint32_t index = 0;
    if (!table.unused.empty()) {
        index = table.unused.back();
        table.unused.pop_back();
    } else {
        const std::uint32_t chunk = table.nextIndex / SourceNameTable::entriesPerChunk;
        if (chunk >= SourceNameTable::chunkCount)
            return;  // some 16 million live names: this one reads as ""
        if (!table.chunks[chunk].load(std::memory_order_relaxed))
            table.chunks[chunk].store(new SourceNameTable::Entry[SourceNameTable::entriesPerChunk],
                                      std::memory_order_release);
        index = table.nextIndex++;
    }
    SourceNameTable::Entry& entry = table.at(index);
    entry.text = text;
    entry.live = true;
    entry.references.store(1, std::memory_order_release);
    table.byText.emplace(text, index);
    index_ = index;
}

SourceName::SourceName(const SourceName& other) noexcept : index_(other.index_)
{
    if (index_)
        sourceNames().at(index_).references.fetch_add(1, std::memory_order_relaxed);
}

SourceName& SourceName::operator=(const SourceName& other) noexcept
{
    if (other.index_)
        sourceNames().at(other.index_).references.fetch_add(1, std::memory_order_relaxed);
    releaseSourceName(index_);
    index_ = other.index_;
    return *this;
}

SourceName::~SourceName()
{
    releaseSourceName(index_);
    index_ = 0;
}

const std::string& SourceName::str() const
{
    static const std::string none;
    return index_ ? sourceNames().at(index_).text : none;
}

std::ostream& operator<<(std::ostream& out, const SourceName& name)
{
    return out << name.str();
}

} // namespace qv2
