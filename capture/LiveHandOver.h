// The bounded hand-over between the reader of a live capture and the model: the reader
// copies frames out of the kernel ring into batches as fast as they come, without any
// service lock, and the intake thread takes the batches into the model under the data lock.
// While the model is held up (a long hold of the data lock elsewhere, a burst of work) the
// frames wait here instead of in the ring; when the bound is reached, further frames are
// refused and counted as lost. The batches' memory is charged to the memory accounting.
//
// Threads: one reader (append, offer) and one intake (take, release); stop from the reader.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

#include "capture/FileReadAhead.h"

namespace qv2::capture {

class LiveHandOver {
public:
    // Frames and bytes one batch holds at most.
    static constexpr std::size_t batchFrames = 2048;
    static constexpr std::size_t batchBytes = 256 << 10;
    // What one batch charges to the memory accounting.
    static constexpr std::size_t batchCharge = batchBytes + batchFrames * sizeof(StagedBatch::Frame);

    // boundBytes: memory all batches may take together (at least two batches).
    explicit LiveHandOver(std::size_t boundBytes);
    ~LiveHandOver();
    LiveHandOver(const LiveHandOver&) = delete;
    LiveHandOver& operator=(const LiveHandOver&) = delete;

    // Reader: copies one frame (its caplen bytes) into the batch being filled; false when
    // the bound leaves no room for it (the frame is lost).
    bool append(const pcap_pkthdr& header, const std::uint8_t* bytes, std::uint64_t ordinal);
    // Reader: hands the batch being filled over now when the intake has nothing else to do.
    void offer();
    // Reader: no more batches; take() returns null once the queue is empty.
    void stop();

    // Intake: the next batch in read order, waiting up to wait for one; null when none came
    // (stopped() tells whether one ever will).
    StagedBatch* take(std::chrono::milliseconds wait);
    bool stopped();
    // Intake: a batch from take() is done with.
    void release(StagedBatch* batch);

    // Frames waiting in the queue (not those in the batch being filled). Any thread.
    std::size_t waiting();
    // Intake: charges the batches made since to the memory accounting. The reader makes
    // them but never charges: charging takes the data lock, which the reader must not wait
    // for while frames arrive.
    void settleCharges();

private:
    // A free batch or a new one within the bound; null when none. Caller holds mutex.
    StagedBatch* freshBatch();
    void push(StagedBatch* batch);

    const std::size_t maxBatches;
    std::mutex mutex;
    std::condition_variable filled;
    std::vector<std::unique_ptr<StagedBatch>> storage; // mutex; every batch made
    std::vector<StagedBatch*> free;                    // mutex
    std::deque<StagedBatch*> queue;                    // mutex; in read order
    std::size_t queuedFrames = 0;                      // mutex
    bool stopping = false;                             // mutex
    bool taking = false;                               // mutex; the intake works on a batch
    StagedBatch* fillingBatch = nullptr;               // reader
    std::atomic<std::size_t> madeUncharged{0};         // batches made, not yet charged
    std::size_t charged = 0;                           // intake; batches charged
};

} // namespace qv2::capture
