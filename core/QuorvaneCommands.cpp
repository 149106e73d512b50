// The capture commands of the REST API.
#include "core/Quorvane.h"

#include <chrono>

namespace qv2 {

bool Quorvane::runCaptureCommand(CaptureCommand command)
{
    // Holding applyMutex, no apply can take the state lock and wait for this request; the
    // other holders of the state lock keep it only briefly.
    std::unique_lock apply(applyMutex, std::defer_lock);
    for (int attempt = 0; !apply.try_lock(); ++attempt) {
        if (attempt == 9)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    {
        std::lock_guard state(stateMutex);
        if (applyStopping)
            return false;
    }
    switch (command) {
    case CaptureCommand::start:
        startCaptures(false);
        startSupervision();
        break;
    case CaptureCommand::stop:
        stopSupervision();
        stopCaptures();
        break;
    case CaptureCommand::reset: {
        const bool running = isCaptureRunning();
        if (running) {
            stopSupervision();
            stopCaptures();
        }
        eraseCaptureData();
        if (running) {
            startCaptures(false);
            startSupervision();
        }
        break;
    }
    }
    return true;
}

} // namespace qv2
