// The file-server downloads that may run at once. A download is sent from its open file by
// the waiting room as its client takes it, holding a descriptor and a slot meanwhile. One
// address holds at most maxDownloadsPerAddress downloads, all together at most
// maxDownloadsAtOnce (RequestLimits.h); a download beyond either bound is answered 503 at
// once.
#pragma once

#include <string>

#include "api/RequestLimits.h"

namespace qv2::api {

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
