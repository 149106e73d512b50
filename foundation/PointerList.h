// Owning (or non-owning) ordered lists of heap objects. An owning list deletes an element
// when it leaves the list. Every slot counts 8 bytes in the memory accounting, charged
// after it is added and uncharged before its element is deleted. No locking of their
// own: holders use them under the data lock or their own serialisation.
#pragma once

#include <cstdint>
#include <deque>
#include <stdexcept>
#include <vector>

#include <nlohmann/json.hpp>

#include "foundation/Memory.h"

namespace qv2 {

inline constexpr std::uint32_t noPosition = 0xFFFFFFFF;
inline constexpr std::uint64_t noHint = 0xFFFFFFFFFFFFFFFF;
inline constexpr std::uint32_t slotBytes = 8;

// An element's JSON form in a list export. Element types whose form needs other arguments
// overload this in their own namespace.
template <typename T>
nlohmann::json listElementJson(const T& element, std::int64_t index)
{
    return element.toJson(index);
}

template <typename T, typename Container>
class PointerSequence {
public:
    explicit PointerSequence(bool owner = true) : owner_(owner) {}
    ~PointerSequence() { clear(); }
    PointerSequence(const PointerSequence&) = delete;
    PointerSequence& operator=(const PointerSequence&) = delete;

    bool owner() const { return owner_; }
    void setOwner(bool owner) { owner_ = owner; }
    // How often an element came, went or moved through the list's methods: a reader that
    // gave the lock back tells by it, at no cost, whether the list is the one it began with.
    std::uint64_t changes() const { return changes_; }
    Container& items() { return items_; }
    const Container& items() const { return items_; }

    bool empty() const { return items_.empty(); }
    std::uint32_t size() const { return static_cast<std::uint32_t>(items_.size()); }
    T*& front() { return items_.front(); }
    T*& back() { return items_.back(); }
    T*& at(std::uint32_t index) { return items_[index]; }
    T* at(std::uint32_t index) const { return items_[index]; }
    T*& atChecked(std::uint32_t index) { return items_.at(index); }
    T* operator[](std::uint32_t index) const { return items_[index]; }

    void pushBack(T* p)
    {
        items_.push_back(p);
        ++changes_;
        chargeMemory(slotBytes);
    }
    void insert(std::uint32_t index, T* p)
    {
        items_.insert(items_.begin() + index, p);
        ++changes_;
        chargeMemory(slotBytes);
    }
    void popBack()
    {
        if (items_.empty())
            return;
        ++changes_;
        unchargeMemory(slotBytes);
        T* p = items_.back();
        items_.pop_back();
        drop(p);
    }
    void erase(std::uint32_t index)
    {
        if (index >= items_.size())
            return;
        ++changes_;
        unchargeMemory(slotBytes);
        T* p = items_[index];
        items_.erase(items_.begin() + index);
        drop(p);
    }
    std::uint32_t indexOf(const T* p) const
    {
        for (std::size_t i = 0; i < items_.size(); ++i)
            if (items_[i] == p)
                return static_cast<std::uint32_t>(i);
        return noPosition;
    }
    void remove(const T* p) { erase(indexOf(p)); }
    // Removes every element for which gone(element) holds in one pass, keeping the order
    // of the others; an owning list deletes them.
    template <typename Predicate>
    void removeIf(Predicate gone)
    {
        Container kept;
        Container dropped;
        for (T* p : items_)
            (gone(p) ? dropped : kept).push_back(p);
        if (dropped.empty())
            return;
        items_.swap(kept);
        unchargeMemory(static_cast<std::uint32_t>(slotBytes * dropped.size()));
        for (T* p : dropped)
            drop(p);
    }
    void clear()
    {
        if (items_.empty())
            return;
        ++changes_;
        unchargeMemory(static_cast<std::uint32_t>(slotBytes * items_.size()));
        // Unlink first: an element's destructor may look at the list it was in.
        Container gone;
        gone.swap(items_);
        if (owner_)
            for (T* p : gone)
                delete p;
    }
    void swap(PointerSequence& other)
    {
        items_.swap(other.items_);
        std::swap(owner_, other.owner_);
        ++changes_;
        ++other.changes_;
    }

    // First element at or after the start position whose id is >= id (mode 0) or == id
    // (mode 1), assuming ascending ids. hint: in, the start position (noHint for 0);
    // out, the position of a result found by scanning, else noHint.
    T* findById(std::uint64_t id, std::uint64_t* hint = nullptr, int mode = 0) const
    {
        std::uint64_t s = 0;
        if (hint) {
            s = *hint;
            *hint = noHint;
            if (s == noHint)
                s = 0;
        }
        const std::uint64_t n = items_.size();
        if (n == 0 || s >= n)
            return nullptr;
        const std::uint64_t idS = elementId(s);
        if (idS == id)
            return items_[s];
        // Dense ids: the wanted one sits at position id - first id.
        if (id >= idS && id - idS < n) {
            const std::uint64_t g = id - idS;
            const std::uint64_t idG = elementId(g);
            if (idG == id)
                return items_[g];
            if (idG < id && mode != 1 && g > s)
                s = g;
        }
        for (std::uint64_t i = s; i < n; ++i) {
            const std::uint64_t idI = elementId(i);
            if (mode == 1 ? idI == id : idI >= id) {
                if (hint)
                    *hint = i;
                return items_[i];
            }
        }
        return nullptr;
    }

    nlohmann::json toJson() const
    {
        nlohmann::json array = nlohmann::json::array();
        for (std::uint32_t i = 0; i < items_.size(); ++i)
            array.push_back(items_[i] ? listElementJson(*items_[i], i) : nlohmann::json());
        return array;
    }

protected:
    void drop(T* p)
    {
        if (owner_)
            delete p;
    }
    std::uint64_t elementId(std::uint64_t i) const
    {
        // Null slots never match and never stop a scan.
        return items_[i] ? static_cast<std::uint64_t>(items_[i]->id) : 0;
    }

    bool owner_;
    Container items_;
    std::uint64_t changes_ = 0;
};

template <typename T>
class PointerList : public PointerSequence<T, std::vector<T*>> {
public:
    using PointerSequence<T, std::vector<T*>>::PointerSequence;
};

template <typename T>
class PointerDeque : public PointerSequence<T, std::deque<T*>> {
public:
    using PointerSequence<T, std::deque<T*>>::PointerSequence;

    void pushFront(T* p)
    {
        this->items_.push_front(p);
        ++this->changes_;
        chargeMemory(slotBytes);
    }
    void popFront()
    {
        if (this->items_.empty())
            return;
        ++this->changes_;
        unchargeMemory(slotBytes);
        T* p = this->items_.front();
        this->items_.pop_front();
        this->drop(p);
    }
};

} // namespace qv2
