// quorvane-service: the PTP monitor service.
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <thread>
#include <unistd.h>

#include "core/Quorvane.h"
#include "core/ServiceCommandLine.h"

namespace {

// Cleared by SIGINT and SIGTERM; the wait loop notices within a second.
std::atomic<bool> running{false};
static_assert(std::atomic<bool>::is_always_lock_free, "the run flag is written by a signal handler");

void onSignal(int signal)
{
    if (signal != SIGPIPE)
        running = false;
}

void installSignalHandlers()
{
    struct sigaction action = {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    for (int signal : {SIGINT, SIGPIPE, SIGTERM})
        sigaction(signal, &action, nullptr);
}

} // namespace

int main(int argc, char** argv)
{
    qv2::ServiceOptions options;
    if (!qv2::parseArguments(argc, argv, options)) {
        qv2::printUsage();
        return 1;
    }

    if (options.configPath.empty()) {
        // The terminal wizard joins here; until then a configuration file is required.
        std::printf("No configuration file specified.\n");
        std::printf("quorvane-service can not be run without configuration.\n");
        std::printf("Specify a configuration file with \"-c <file>\" or create one at service start!\n");
        return 1;
    }
    if (options.storePath.empty()) {
        // The question for a store file name joins here with the terminal input.
        std::printf("No store file specified.\n");
        std::printf("Manually set information will be lost after service shutdown.\n");
    }

    if (options.fork) {
        std::fflush(stdout);  // or the child prints the parent's buffered text again
        const pid_t child = fork();
        if (child < 0) {
            std::printf("Forking failed\n");
            return 1;
        }
        if (child > 0) {
            std::printf("quorvane-service forked to child process %d\n", static_cast<int>(child));
            return 0;
        }
        if (setsid() < 0) {
            std::printf("setsid() failed\n");
            return 1;
        }
    }

    auto* service = new qv2::Quorvane(options.soloPort, options.soloPID);
    // The child logs nowhere near a terminal it no longer owns; the file keeps its setting.
    if (options.fork)
        service->switchConsoleLoggingOff();
    service->setConfig(std::move(options.config), options.configPath);
    service->loadStore(options.store, options.storePath);
    service->applyConfigAsync(0);

    if (service->isCaptureRunning()) {
        running = true;
        installSignalHandlers();
        while (running && !service->isStopRequested())
            std::this_thread::sleep_for(std::chrono::seconds(1));
    }
    delete service;
    return 0;
}
