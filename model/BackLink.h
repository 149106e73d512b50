// A pointer from one model object (its owner) to another that the other knows of: each
// object keeps the links made to it, so that the ports depending on an instance, or every
// link to an object that goes, are found without a walk over the whole model. Assigning a
// link updates both ends in constant time. The target type gives its list through a
// function backLinksOf(Target&, const Owner*) found by argument-dependent look-up.
// Guarded by the data lock, as the objects are.
#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

namespace qv2::model {

template <typename Owner, typename Target>
class BackLink;

// The links of owners of one type to one object, in no particular order; an owner may
// appear once for each of its links. When the object goes, every link to it becomes null.
template <typename Owner, typename Target>
class BackLinks {
public:
    using Link = BackLink<Owner, Target>;
    BackLinks() = default;
    ~BackLinks()
    {
        for (Link* link : links)
            link->target_ = nullptr;
    }
    BackLinks(const BackLinks&) = delete;
    BackLinks& operator=(const BackLinks&) = delete;

    const std::vector<Link*>& items() const { return links; }
    bool empty() const { return links.empty(); }
    // The owners of the links, each once, except (when given) left out; in no particular
    // order.
    std::vector<Owner*> owners(const Owner* except = nullptr) const
    {
        std::vector<Owner*> found;
        found.reserve(links.size());
        for (const Link* link : links)
            if (link->owner() != except)
                found.push_back(link->owner());
        std::sort(found.begin(), found.end());
        found.erase(std::unique(found.begin(), found.end()), found.end());
        return found;
    }

private:
    friend Link;
    std::vector<Link*> links;
};

template <typename Owner, typename Target>
class BackLink {
public:
    explicit BackLink(Owner* owner) : owner_(owner) {}
    ~BackLink() { point(nullptr); }
    // A link is never copied with its owner; assigning copies where it points.
    BackLink(const BackLink&) = delete;
    BackLink& operator=(const BackLink& other)
    {
        point(other.target_);
        return *this;
    }
    BackLink& operator=(Target* target)
    {
        point(target);
        return *this;
    }

    operator Target*() const { return target_; }
    Target* operator->() const { return target_; }
    Target* get() const { return target_; }
    Owner* owner() const { return owner_; }

private:
    friend class BackLinks<Owner, Target>;
    void point(Target* target)
    {
        if (target == target_)
            return;
        if (target_) {
            std::vector<BackLink*>& list = backLinksOf(*target_, owner_).links;
            BackLink* last = list.back();
            list[slot_] = last;
            last->slot_ = slot_;
            list.pop_back();
        }
        target_ = target;
        if (target_) {
            std::vector<BackLink*>& list = backLinksOf(*target_, owner_).links;
            slot_ = static_cast<std::uint32_t>(list.size());
            list.push_back(this);
        }
    }

    Owner* const owner_;
    Target* target_ = nullptr;
    std::uint32_t slot_ = 0;  // its place in the target's list
};

} // namespace qv2::model
