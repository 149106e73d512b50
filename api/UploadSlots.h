// The few uploads that may run at once. An upload that would find them all taken gets the
// place of the slowest one whose average is below the least body rate, once that one has
// had a rate window: so slots go to uploads that make progress, and a few trickling writers
// cannot shut out everyone else for the minutes their declared lengths would allow. One
// address holds at most maxUploadsPerAddress of them (RequestLimits.h).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

#include "api/RequestLimits.h"

namespace qv2::api {

class UploadSlot {
public:
    // Takes a slot for an upload from peer, waiting briefly for a slow one to give way.
    explicit UploadSlot(const std::string& peer);
    ~UploadSlot();
    UploadSlot(const UploadSlot&) = delete;
    UploadSlot& operator=(const UploadSlot&) = delete;

    bool admitted() const { return taken; }
    // Counts bytes received; false once this upload must give way to another.
    bool progress(std::size_t bytes);

private:
    std::string peer;
    std::chrono::steady_clock::time_point since;
    std::uint64_t received = 0;
    bool giveWay = false;
    bool taken = false;
};

} // namespace qv2::api
