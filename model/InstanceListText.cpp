// Texts of the instances' full views kept between replies of the instance list, each with
// the copy it was made from.
#include <memory>
#include <mutex>
#include <unordered_map>

#include "model/DeferredJson.h"
#include "model/InstanceView.h"

namespace qv2::model {

namespace {

struct KeptInstanceEntry {
    std::shared_ptr<const KeptInstanceText> kept;
    std::uint64_t pass = 0;  // the newest list that used it
};

struct KeptInstanceTexts {
    std::mutex mutex;
    std::unordered_map<std::int64_t, KeptInstanceEntry> byId;  // mutex
    std::uint64_t passes = 0;                                  // mutex
};

KeptInstanceTexts& keptInstanceTexts()
{
    static KeptInstanceTexts kept;
    return kept;
}

// Once there are this many more texts than the list at hand holds, those no list used in
// the last keptInstancePasses lists are dropped.
constexpr std::size_t spareInstanceTexts = 1024;
constexpr std::uint64_t keptInstancePasses = 16;

} // namespace

InstanceCopy takeInstanceCopy(const Instance& instance, std::int64_t index)
{
    // Reused by every copy of this thread: taking an unchanged instance allocates nothing.
    thread_local InstanceView scratch;
    scratch.take(instance, InstanceView::basic);
    KeptInstanceTexts& kept = keptInstanceTexts();
    {
        std::lock_guard lock(kept.mutex);
        const auto found = kept.byId.find(scratch.instanceId());
        if (found != kept.byId.end() && found->second.kept->view == scratch) {
            found->second.pass = kept.passes;
            return {found->second.kept, nullptr, index};
        }
    }
    return {nullptr, std::make_unique<InstanceView>(scratch), index};
}

nlohmann::json viewJson(InstanceCopy&& copy)
{
    if (copy.kept)
        return copy.kept->view.toJson(copy.index, true);
    return copy.view ? copy.view->toJson(copy.index, true) : nlohmann::json();
}

ReplyText arrayText(std::vector<InstanceCopy>& copies)
{
    // Texts for the copies, made without the lock, then kept.
    std::vector<std::shared_ptr<const KeptInstanceText>> made;
    for (InstanceCopy& copy : copies) {
        if (!copy.view)
            continue;
        auto fresh = std::make_shared<KeptInstanceText>();
        fresh->text = jsonText(copy.view->toJson(-1, true));
        fresh->view = std::move(*copy.view);
        copy.view.reset();
        copy.kept = fresh;
        made.push_back(std::move(fresh));
    }
    KeptInstanceTexts& kept = keptInstanceTexts();
    {
        std::lock_guard lock(kept.mutex);
        const std::uint64_t pass = ++kept.passes;
        for (auto& fresh : made) {
            const std::int64_t id = fresh->view.instanceId();
            kept.byId.insert_or_assign(id, KeptInstanceEntry{std::move(fresh), pass});
        }
        if (kept.byId.size() > copies.size() + spareInstanceTexts)
            std::erase_if(kept.byId, [&](const auto& entry) { return entry.second.pass + keptInstancePasses < pass; });
    }
    // "_index" sorts before every other key of the view: it opens the element's object.
    ReplyText text;
    // Two pieces an element (its glue, its text); glue blocks besides the texts.
    text.reserve(2 * copies.size() + 2, copies.size() + copies.size() / 1024 + 2);
    text.append("[");
    for (std::size_t i = 0; i < copies.size(); ++i) {
        if (i > 0)
            text.append(",");
        if (!copies[i].kept) {
            text.append("null");
            continue;
        }
        text.append("{\"_index\":");
        text.append(std::to_string(copies[i].index));
        text.append(",");
        text.append(std::shared_ptr<const std::string>(copies[i].kept, &copies[i].kept->text), 1);
    }
    text.append("]");
    return text;
}

} // namespace qv2::model
