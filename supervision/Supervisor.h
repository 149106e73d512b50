// The appliances of one "supervision" section and the threads that poll them: one thread
// per slice of appliances, a pass every second.
//
// start and stop are not reentrant: the core serialises them with a mutex of its own.
// The threads take no service lock: the running flag has its own mutex, which also wakes
// a pass sleep at once when the supervisor stops.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "foundation/PointerList.h"
#include "supervision/Appliance.h"

namespace qv2::supervision {

class Supervisor {
public:
    explicit Supervisor(const nlohmann::json& section, SupervisionHost host = {});
    // Stops the threads when they still run, then deletes the appliances.
    ~Supervisor();
    Supervisor(const Supervisor&) = delete;
    Supervisor& operator=(const Supervisor&) = delete;

    // Rebuilds the appliances from "appliances"; unusable entries are dropped (logged).
    void configure(const nlohmann::json& section);
    // Starts one thread per slice; nothing when running already.
    void start();
    // Stops the threads: in-flight queries are cut short and not recorded. Returns once
    // every thread has ended. Call without any service lock the threads might want.
    void stop();
    bool isRunning() const;
    // Clears every appliance's query state. Any thread.
    void reset();
    // Same appliances position by position.
    bool equals(const Supervisor* other) const;
    // {"appliances": [...]}.
    nlohmann::json toJson(bool withStatus) const;

    // One supervision thread: the appliances at positions first to last.
    void run(std::uint32_t first, std::uint32_t last);

    PointerList<Appliance> appliances{true};

private:
    SupervisionHost host;
    mutable std::mutex runMutex;
    std::condition_variable runWake;   // runMutex; cuts a pass sleep short
    bool running = false;              // runMutex
    std::vector<std::thread> threads;  // start and stop only
};

} // namespace qv2::supervision
