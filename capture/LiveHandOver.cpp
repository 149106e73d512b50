/*
 * Passes captured frames from one reader thread to one intake thread through a bounded pool of
 * batches. append() copies frames into the batch being filled, which goes to the queue when full,
 * or earlier through offer() when the intake is idle. take() lends the oldest queued batch to the
 * intake until release() puts it back on the free list for reuse. The mutex covers the lists and
 * flags but not the copying, and the intake settles the memory charge separately.
 */
#include "capture/LiveHandOver.h"

#include <algorithm>
#include <new>

#include "foundation/Memory.h"

namespace qv2::capture {

// At least two, so that one batch can fill while the intake holds the other: a bound of 0 still
// gives 2.
LiveHandOver::LiveHandOver(std::size_t boundBytes) : maxBatches(std::max<std::size_t>(2, boundBytes / batchCharge))
{
}

LiveHandOver::~LiveHandOver()
{
    // Only batches that settleCharges() has charged are given back; those still in madeUncharged
    // never reached the accounting.
    for (std::size_t i = 0; i < charged; ++i)
        unchargeMemory(batchCharge);
}

StagedBatch* LiveHandOver::freshBatch()
{
    if (!free.empty()) {
        StagedBatch* batch = free.back();
        free.pop_back();
        return batch;
    }
    if (storage.size() >= maxBatches)
        return nullptr;
    // Made once at their full size: appending never allocates.
    auto batch = std::unique_ptr<StagedBatch>(new (std::nothrow) StagedBatch);
    if (!batch)
        return nullptr;
    try {
        batch->frames.reserve(batchFrames);
        batch->bytes.reserve(batchBytes);
        storage.push_back(std::move(batch));
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
    madeUncharged.fetch_add(1, std::memory_order_relaxed);
    return storage.back().get();
}

void LiveHandOver::push(StagedBatch* batch)
{
    queue.push_back(batch);
    queuedFrames += batch->frames.size();
}

bool LiveHandOver::append(const pcap_pkthdr& header, const std::uint8_t* bytes, std::uint64_t ordinal)
{
    const std::size_t size = std::min<std::size_t>(header.caplen, batchBytes);
    StagedBatch* batch = fillingBatch;
    // Checked before the copy, so the bytes stay within their reserve: with 262,000 held, a
    // 200-byte frame would make 262,200, above 262,144, and closes the batch.
    if (batch && (batch->frames.size() == batchFrames || batch->bytes.size() + size > batchBytes)) {
        {
            std::lock_guard lock(mutex);
            push(batch);
        }
        filled.notify_one();
        batch = fillingBatch = nullptr;
    }
    if (!batch) {
        std::lock_guard lock(mutex);
        batch = fillingBatch = freshBatch();
        if (!batch)
            return false;
        // release() leaves the old frames in place, so a reused batch is emptied here.
        batch->frames.clear();
        batch->bytes.clear();
    }
    batch->frames.push_back({header, batch->bytes.size(), ordinal});
    batch->frames.back().header.caplen = static_cast<bpf_u_int32>(size);
    batch->bytes.insert(batch->bytes.end(), bytes, bytes + size);
    return true;
}

void LiveHandOver::offer()
{
    if (!fillingBatch || fillingBatch->frames.empty())
        return;
    {
        std::lock_guard lock(mutex);
        // A busy intake finds the batch when it comes back: it fills up meanwhile.
        if (taking || !queue.empty())
            return;
        push(fillingBatch);
    }
    fillingBatch = nullptr;
    filled.notify_one();
}

void LiveHandOver::stop()
{
    {
        std::lock_guard lock(mutex);
        if (fillingBatch && !fillingBatch->frames.empty())
            push(fillingBatch);
        else if (fillingBatch)
            free.push_back(fillingBatch);
        fillingBatch = nullptr;
        stopping = true;
    }
    filled.notify_all();
}

StagedBatch* LiveHandOver::take(std::chrono::milliseconds wait)
{
    std::unique_lock lock(mutex);
    // Asking again ends the work on the previous batch, which lets offer() push during the wait.
    taking = false;
    filled.wait_for(lock, wait, [&] { return stopping || !queue.empty(); });
    if (queue.empty())
        return nullptr;
    StagedBatch* batch = queue.front();
    queue.pop_front();
    queuedFrames -= batch->frames.size();
    taking = true;
    return batch;
}

bool LiveHandOver::stopped()
{
    std::lock_guard lock(mutex);
    // Stopping alone is not the end: batches still queued must be taken first.
    return stopping && queue.empty();
}

void LiveHandOver::settleCharges()
{
    const std::size_t made = madeUncharged.exchange(0, std::memory_order_relaxed);
    if (made == 0)
        return;
    chargeMemory(static_cast<std::uint32_t>(made * batchCharge));
    charged += made;
}

void LiveHandOver::release(StagedBatch* batch)
{
    std::lock_guard lock(mutex);
    free.push_back(batch);
}

std::size_t LiveHandOver::waiting()
{
    std::lock_guard lock(mutex);
    return queuedFrames;
}

} // namespace qv2::capture
