// A reply of the path queries taken from the model under the data lock and made JSON once
// the lock is given back. The elements of the long lists (instances, packets, events) are
// held as copies of what they show, each with its list position; everything else is JSON
// already. build() needs no lock and gives what the model would have given at the copy.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "model/ReplyText.h"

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

// Compact text as the REST API writes it: no indent, UTF-8 kept, invalid bytes replaced.
inline std::string jsonText(const nlohmann::json& value)
{
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// The text of an array of copies: jsonText of the array viewJson would give. Lists whose
// elements keep texts of their own overload it beside their views.
template <typename Copy>
ReplyText arrayText(std::vector<Copy>& copies)
{
    ReplyText text;
    text.append("[");
    for (std::size_t i = 0; i < copies.size(); ++i) {
        if (i > 0)
            text.append(",");
        text.append(jsonText(viewJson(std::move(copies[i]))));
    }
    text.append("]");
    return text;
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
    static DeferredJson object(std::vector<std::pair<std::string, DeferredJson>> members);
    // A selection that would hold more elements than a reply may: builds as an empty
    // object, but only this says "too large" (an empty object may be a plain value).
    static DeferredJson tooLarge()
    {
        DeferredJson deferred(nlohmann::json::object());
        deferred.tooLarge_ = true;
        return deferred;
    }
    bool isTooLarge() const { return tooLarge_; }

    // Any thread, no lock; leaves this null.
    nlohmann::json build()
    {
        if (!later_)
            return std::move(ready_);
        std::unique_ptr<Later> later = std::move(later_);
        return later->build();
    }
    // Null: a path that names nothing. Copies are never null.
    bool isNull() const { return !later_ && ready_.is_null(); }
    // jsonText(build()). Any thread, no lock; leaves this null.
    std::string text() { return replyText().str(); }
    // The same text in pieces, made without the whole JSON value: arrays and objects of
    // copies write their elements' texts in turn.
    ReplyText replyText()
    {
        if (!later_) {
            ReplyText text;
            text.adopt(jsonText(build()));
            return text;
        }
        const std::unique_ptr<Later> later = std::move(later_);
        return later->text();
    }

private:
    struct Later {
        virtual ~Later() = default;
        virtual nlohmann::json build() = 0;
        virtual ReplyText text()
        {
            ReplyText text;
            text.adopt(jsonText(build()));
            return text;
        }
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
        ReplyText text() override { return alone ? Later::text() : arrayText(copies); }
        std::vector<Copy> copies;
        bool alone;
    };
    // Holds DeferredJson parts, so it is defined where DeferredJson is complete.
    struct Object;

    nlohmann::json ready_;
    std::unique_ptr<Later> later_;
    bool tooLarge_ = false;
};

struct DeferredJson::Object final : DeferredJson::Later {
    explicit Object(std::vector<std::pair<std::string, DeferredJson>> m) : members(std::move(m)) {}
    nlohmann::json build() override
    {
        nlohmann::json object = nlohmann::json::object();
        for (auto& [key, part] : members)
            object[key] = part.build();
        return object;
    }
    // As the JSON library writes an object: its members in the order of their keys, a key
    // given twice taking the last part.
    ReplyText text() override
    {
        std::map<std::string, DeferredJson*> sorted;
        for (auto& [key, part] : members)
            sorted[key] = &part;
        ReplyText text;
        text.append("{");
        for (auto& [key, part] : sorted) {
            if (text.size() > 1)
                text.append(",");
            text.append(jsonText(key));
            text.append(":");
            text.append(part->replyText());
        }
        text.append("}");
        return text;
    }
    std::vector<std::pair<std::string, DeferredJson>> members;
};

inline DeferredJson DeferredJson::object(std::vector<std::pair<std::string, DeferredJson>> members)
{
    DeferredJson deferred;
    deferred.later_ = std::make_unique<Object>(std::move(members));
    return deferred;
}

} // namespace qv2::model
