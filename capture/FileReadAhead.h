// Reads a capture file ahead of the model: a thread of its own takes the frames from libpcap
// into a few staging batches while the capture thread builds and files the previous batch
// under the data lock, so reading and the model overlap. Frames come out once each, in file
// order. The reader takes no service lock; it only waits for a free batch.
//
// Thread: one consumer (the capture thread of a file import) calls next() and release();
// the destructor stops the reader and joins it, so it must not run under a lock the reader
// could wait for (it waits for none of the service's).
#pragma once

#include <pcap/pcap.h>

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

namespace qv2::capture {

// Frames read in one go: at most a packet count and about a byte count.
struct StagedBatch {
    struct Frame {
        pcap_pkthdr header;
        std::size_t offset;     // into bytes
        std::uint64_t ordinal;  // a live capture's read order; 0 for a file
    };
    std::vector<Frame> frames;
    std::vector<std::uint8_t> bytes;
    int result = 1;  // pcap_next_ex's after the last frame: 1 while more may follow

    // Reads until the batch holds maxFrames or about maxBytes, or the file ends or fails.
    void fill(pcap_t* handle, std::size_t maxFrames, std::size_t maxBytes);
};

class FileReadAhead {
public:
    // Reads from handle, which the caller keeps open until this object is destroyed.
    FileReadAhead(pcap_t* handle, std::size_t batchFrames, std::size_t batchBytes);
    ~FileReadAhead();
    FileReadAhead(const FileReadAhead&) = delete;
    FileReadAhead& operator=(const FileReadAhead&) = delete;

    // The next batch in file order; waits for the reader. A batch whose result is not 1 is
    // the last; null after it. Without a reader thread (it could not be started) reads here.
    StagedBatch* next();
    // Hands a batch from next() back for reuse.
    void release(StagedBatch* batch);

private:
    static constexpr std::size_t batches = 4;
    void run();

    pcap_t* handle;
    std::size_t batchFrames;
    std::size_t batchBytes;
    std::vector<StagedBatch> storage{batches};
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<StagedBatch*> free;    // mutex
    std::deque<StagedBatch*> filled;  // mutex; in file order
    bool stopping = false;            // mutex
    bool ended = false;               // mutex; the last batch is read
    std::thread reader;
};

} // namespace qv2::capture
