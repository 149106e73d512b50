/*
 * Reads a pcap handle ahead of its consumer, passing a fixed set of batches between a reader
 * thread and the caller. The reader takes a batch from free, fills it and queues it in filled;
 * next() hands batches out in file order, and release() returns them for reuse. One mutex guards
 * both queues and the flags. A caller that keeps every batch stalls the reader.
 */
#include "capture/FileReadAhead.h"

#include <system_error>

namespace qv2::capture {

void StagedBatch::fill(pcap_t* handle, std::size_t maxFrames, std::size_t maxBytes)
{
    frames.clear();
    bytes.clear();
    result = 1;
    // Limits are tested before each read, so the last frame may carry bytes past maxBytes.
    while (frames.size() < maxFrames && bytes.size() < maxBytes) {
        pcap_pkthdr* header = nullptr;
        const u_char* frame = nullptr;
        result = pcap_next_ex(handle, &header, &frame);
        if (result != 1)
            return;
        // Stores an offset because bytes may reallocate as it grows: after a first frame of 60
        // bytes, the second starts at 60.
        frames.push_back({*header, bytes.size(), 0});
        bytes.insert(bytes.end(), frame, frame + header->caplen);
    }
}

FileReadAhead::FileReadAhead(pcap_t* handle, std::size_t batchFrames, std::size_t batchBytes)
    : handle(handle), batchFrames(batchFrames), batchBytes(batchBytes)
{
    for (StagedBatch& batch : storage) {
        batch.frames.reserve(batchFrames);
        free.push_back(&batch);
    }
    try {
        reader = std::thread(&FileReadAhead::run, this);
    } catch (const std::system_error&) {
        // next() reads on the caller's thread instead.
    }
}

FileReadAhead::~FileReadAhead()
{
    {
        std::lock_guard lock(mutex);
        stopping = true;
    }
    changed.notify_all();
    // Waits out a fill in progress, so the handle must stay open until then.
    if (reader.joinable())
        reader.join();
}

void FileReadAhead::run()
{
    for (;;) {
        StagedBatch* batch = nullptr;
        {
            std::unique_lock lock(mutex);
            changed.wait(lock, [&] { return stopping || !free.empty(); });
            if (stopping)
                return;
            batch = free.front();
            free.pop_front();
        }
        batch->fill(handle, batchFrames, batchBytes);
        const bool last = batch->result != 1;
        {
            std::lock_guard lock(mutex);
            filled.push_back(batch);
            // Set under the same lock as the push, so next() still delivers the frames read before
            // the end.
            ended = last;
        }
        changed.notify_all();
        // Nothing follows the end or a failure (a damaged file fails the same way again).
        if (last)
            return;
    }
}

StagedBatch* FileReadAhead::next()
{
    if (!reader.joinable()) {
        // Without a thread one batch is reused, so each call overwrites the previous result.
        StagedBatch* batch = &storage.front();
        if (ended)
            return nullptr;
        batch->fill(handle, batchFrames, batchBytes);
        ended = batch->result != 1;
        return batch;
    }
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return !filled.empty() || ended; });
    if (filled.empty())
        return nullptr;
    StagedBatch* batch = filled.front();
    filled.pop_front();
    return batch;
}

void FileReadAhead::release(StagedBatch* batch)
{
    if (!batch || !reader.joinable())
        return;
    {
        std::lock_guard lock(mutex);
        free.push_back(batch);
    }
    changed.notify_all();
}

} // namespace qv2::capture
