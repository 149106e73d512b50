// One supervised switch or time server: its configuration entry, the interface that
// talks to it, and its query state. Built by the Supervisor from one "appliances" element;
// polled by one supervision thread.
//
// Locks: the configuration never changes after construction. The query state is guarded
// by statusMutex, which is taken below the service locks and never held while waiting
// for anything else, so status readers and the polling thread never stall each other.
#pragma once

#include <time.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "supervision/SupervisionResponse.h"

namespace qv2::supervision {

namespace interface {
class Interface;
}

// What the supervision needs of the service: the road of a complete response into the
// model, and whether a capture file is being imported. Either may be empty.
struct SupervisionHost {
    std::function<void(std::int32_t applianceType, const SupervisionResponse& response)> deliver;
    std::function<bool()> importing;
};

// The clocks of the supervision: monotonic nanoseconds for intervals and sleeps, real time
// for the time stamps shown. Tests replace them before any supervisor runs.
struct SupervisionClock {
    std::function<std::int64_t()> monotonicNs;
    std::function<timespec()> realtime;
};
SupervisionClock& supervisionClock();
// Restores the system clocks.
void resetSupervisionClock();

class Appliance {
public:
    // Reads entry (an "appliances" element); defaults for anything missing or mistyped.
    Appliance(std::uint64_t id, const nlohmann::json& entry);
    ~Appliance();
    Appliance(const Appliance&) = delete;
    Appliance& operator=(const Appliance&) = delete;

    void fromJson(const nlohmann::json& entry);
    // Configuration keys; with status also "id", "queries", "lastResponse", "lastError".
    nlohmann::json toJson(bool withStatus) const;
    // Same configuration JSON (passwords compared in their stored form).
    bool equals(const Appliance* other) const;
    // A known type, an address, an interval and a valid interface.
    bool usable() const;

    // --- Query state (supervision thread unless said otherwise) ---
    // The interval has run out at monotonic time nowNs; sequenceId then gets the next id.
    bool isDue(std::int64_t nowNs, std::uint64_t* sequenceId);
    // One query: true when a complete response was handed to the host. A query cut short
    // by abort() records nothing.
    bool update(std::uint64_t sequenceId);
    // Records the outcome (empty errorText: success). The response may be null.
    void recordResult(const SupervisionResponse* response, std::uint64_t sequenceId, const std::string& errorText);
    // Clears counts, time stamps, last error and last response. Any thread.
    void reset();
    // Cuts an in-flight query short (any thread); clearAbort() allows queries again.
    void abort();
    void clearAbort();

    std::uint64_t id;
    std::int32_t type = -1;
    std::string address;
    std::uint32_t interval = 60;
    std::unique_ptr<interface::Interface> interface;
    std::uint16_t segmentID = 0xFFFF;
    SupervisionHost host;

    // Written and read by the polling thread only (and by parse for types 5 to 7).
    std::vector<PortConfig> portConfigs;

    struct Status {
        std::uint64_t countTotal = 0;
        std::uint64_t countSuccess = 0;
        std::uint64_t countError = 0;
        std::uint64_t countConsecutiveError = 0;
        bool queried = false;              // lastQueryNs holds a time
        std::int64_t lastQueryNs = 0;      // monotonic; what the interval is measured from
        timespec lastQueryTime{};          // real time, shown
        timespec lastSuccessTime{};
        timespec lastErrorTime{};
        std::shared_ptr<const SupervisionResponse> lastResponse;
        std::string lastError;
    };
    // A copy of the query state.
    Status status() const;

private:
    std::atomic<bool> stopping{false};
    mutable std::mutex statusMutex;
    Status status_; // statusMutex
};

} // namespace qv2::supervision
