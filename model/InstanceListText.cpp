// Texts of the instances' full views kept between replies of the instance list, each with
// the copy it was made from.
#include <memory>
#include <mutex>
#include <unordered_map>

#include "model/DeferredJson.h"
#include "model/InstanceView.h"

namespace qv2::model {

namespace {

struct KeptInstanceText {
    InstanceView view;
    std::shared_ptr<const std::string> text;  // jsonText of view.toJson(-1, true)
    std::uint64_t pass = 0;                   // the last list that used it
};

struct KeptInstanceTexts {
    std::mutex mutex;
    std::unordered_map<std::int64_t, KeptInstanceText> byId;  // mutex
    std::uint64_t passes = 0;                                 // mutex
};

KeptInstanceTexts& keptInstanceTexts()
{
    static KeptInstanceTexts kept;
    return kept;
}

// Texts of instances no list has asked for lately are dropped once there are this many
// more than the list at hand holds.
constexpr std::size_t spareInstanceTexts = 1024;

} // namespace

std::string arrayText(std::vector<ElementCopy<InstanceView>>& copies)
{
    KeptInstanceTexts& kept = keptInstanceTexts();
    std::vector<std::shared_ptr<const std::string>> texts(copies.size());
    std::vector<std::size_t> changed;
    std::uint64_t pass = 0;
    {
        std::lock_guard lock(kept.mutex);
        pass = ++kept.passes;
        for (std::size_t i = 0; i < copies.size(); ++i) {
            if (!copies[i].view)
                continue;
            const auto found = kept.byId.find(copies[i].view->instanceId());
            if (found != kept.byId.end() && found->second.view == *copies[i].view) {
                texts[i] = found->second.text;
                found->second.pass = pass;
            } else {
                changed.push_back(i);
            }
        }
    }
    for (const std::size_t i : changed)
        texts[i] = std::make_shared<const std::string>(jsonText(copies[i].view->toJson(-1, true)));
    {
        std::lock_guard lock(kept.mutex);
        for (const std::size_t i : changed)
            kept.byId.insert_or_assign(copies[i].view->instanceId(),
                                       KeptInstanceText{std::move(*copies[i].view), texts[i], pass});
        if (kept.byId.size() > copies.size() + spareInstanceTexts)
            std::erase_if(kept.byId, [&](const auto& entry) { return entry.second.pass != pass; });
    }
    // "_index" sorts before every other key of the view: it opens the element's object.
    std::size_t size = 2;
    for (const auto& kept : texts)
        size += (kept ? kept->size() : 4) + 24;
    std::string text = "[";
    text.reserve(size);
    for (std::size_t i = 0; i < copies.size(); ++i) {
        if (i > 0)
            text += ',';
        if (!texts[i]) {
            text += "null";
            continue;
        }
        text += "{\"_index\":";
        text += std::to_string(copies[i].index);
        text += ',';
        text.append(*texts[i], 1);
    }
    return text + "]";
}

} // namespace qv2::model
