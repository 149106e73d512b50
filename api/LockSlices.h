// A request's copy of the model taken in slices of bounded length: between two slices both
// service locks are given back, so that the requests queued for them and the capture run,
// and taken again as a request takes them (tried, bounded). A copy holds only while the
// dataset's object lists keep the objects they held when it began, in their places (no list
// changed: told by their change counts, at no cost in the hold); else it starts over. So a
// reply's lists are those of one moment, each object once in its place, and each object as
// it was at some moment between the request's arrival and its reply.
#pragma once

#include <chrono>
#include <cstdint>

#include "model/CopyBreaks.h"

namespace qv2 {
class Quorvane;
namespace model {
class Dataset;
}
} // namespace qv2

namespace qv2::api {

class LockSlices final : public model::CopyBreaks {
public:
    using Clock = std::chrono::steady_clock;

    // Both service locks held since heldSince.
    LockSlices(Quorvane& service, const model::Dataset& dataset, Clock::time_point heldSince);

    bool between() override;
    // Whether the last copy stopped: the lists changed while the locks were given back
    // (locks held), or the locks could not be taken again (lost: nothing held).
    bool stopped() const { return changed_ || lost_; }
    bool lost() const { return lost_; }
    // Before a copy that begins again after a change, locks held.
    void restart();
    // The longest of this request's holds so far, the one in progress included, and when
    // that one began.
    Clock::duration longestHold() const;
    Clock::time_point heldSince() const { return sliceBegan; }

private:
    Quorvane& service;
    const model::Dataset& dataset;
    std::uint64_t changesAtStart;  // the lists' changes when the copy began
    Clock::time_point sliceBegan;
    Clock::duration longest{};
    std::uint32_t sinceLook = 0;
    bool changed_ = false;
    bool lost_ = false;
};

} // namespace qv2::api
