// A reply of the path queries taken from the model under the data lock and made JSON once
// the lock is given back. The elements of the long lists (instances, packets, events) are
// held as copies of what they show, each with its list position; everything else is JSON
// already. build() needs no lock and gives what the model would have given at the copy.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace qv2::model {

// A list element: a copy of what it shows and its position; none stands for an empty slot.
template <typename View>
struct ElementCopy {
    std::optional<View> view;
    std::int64_t index = -1;
};

// The JSON of a copy. Element copies have their own overloads beside their views.
inline nlohmann::json viewJson(nlohmann::json&& ready)
{
    return std::move(ready);
}

class DeferredJson {
public:
    DeferredJson() = default;  // null
    DeferredJson(nlohmann::json ready) : ready_(std::move(ready)) {}

    // An array of the copies' JSON, in order.
    template <typename Copy>
    static DeferredJson array(std::vector<Copy> copies)
    {
        DeferredJson deferred;
        deferred.later_ = std::make_unique<Array<Copy>>(std::move(copies), false);
        return deferred;
    }
    // The JSON of one copy.
    template <typename Copy>
    static DeferredJson one(Copy copy)
    {
        std::vector<Copy> copies;
        copies.push_back(std::move(copy));
        DeferredJson deferred;
        deferred.later_ = std::make_unique<Array<Copy>>(std::move(copies), true);
        return deferred;
    }
    // An object of named parts, each built in turn.
    static DeferredJson object(std::vector<std::pair<std::string, DeferredJson>> members)
    {
        DeferredJson deferred;
        deferred.later_ = std::make_unique<Object>(std::move(members));
        return deferred;
    }

    // Any thread, no lock; leaves this null.
    nlohmann::json build()
    {
        if (!later_)
            return std::move(ready_);
        std::unique_ptr<Later> later = std::move(later_);
        return later->build();
    }

private:
    struct Later {
        virtual ~Later() = default;
        virtual nlohmann::json build() = 0;
    };
    template <typename Copy>
    struct Array final : Later {
        Array(std::vector<Copy> c, bool single) : copies(std::move(c)), alone(single) {}
        nlohmann::json build() override
        {
            if (alone)
                return viewJson(std::move(copies.front()));
            nlohmann::json array = nlohmann::json::array();
            array.get_ref<nlohmann::json::array_t&>().reserve(copies.size());
            for (Copy& copy : copies)
                array.push_back(viewJson(std::move(copy)));
            return array;
        }
        std::vector<Copy> copies;
        bool alone;
    };
    struct Object final : Later {
        explicit Object(std::vector<std::pair<std::string, DeferredJson>> m) : members(std::move(m)) {}
        nlohmann::json build() override
        {
            nlohmann::json object = nlohmann::json::object();
            for (auto& [key, part] : members)
                object[key] = part.build();
            return object;
        }
        std::vector<std::pair<std::string, DeferredJson>> members;
    };

    nlohmann::json ready_;
    std::unique_ptr<Later> later_;
};

} // namespace qv2::model
