// The file-server downloads that may run at once. A download is written by the worker that
// serves it, for as long as the client takes to read it (each write bounded by the write
// time-out): clients that never read would hold every worker, and with them the API. One
// address holds at most maxDownloadsPerAddress downloads, all together at most
// maxDownloadsAtOnce, so that most workers stay free for the API; a download beyond
// either bound is answered 503 at once.
#pragma once

#include <string>

namespace qv2::api {

inline constexpr int maxDownloadsAtOnce = 8;
inline constexpr int maxDownloadsPerAddress = 2;

class DownloadSlot {
public:
    // Takes a slot for a download to peer when one is free. Any worker.
    explicit DownloadSlot(const std::string& peer);
    // Frees the slot: the download has ended, whole or not.
    ~DownloadSlot();
    DownloadSlot(const DownloadSlot&) = delete;
    DownloadSlot& operator=(const DownloadSlot&) = delete;

    bool admitted() const { return taken; }

private:
    std::string peer;
    bool taken = false;
};

} // namespace qv2::api
