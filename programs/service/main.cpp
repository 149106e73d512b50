// quorvane-service: the PTP monitor service.
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <string>
#include <thread>
#include <unistd.h>

#include "core/Quorvane.h"
#include "core/BackgroundLogging.h"
#include "core/ConfigFile.h"
#include "core/FileLimit.h"
#include "core/ProgramPath.h"
#include "core/ServiceCommandLine.h"
#include "foundation/Logger.h"
#include "foundation/TransientMemory.h"
#include "wizard/Terminal.h"
#include "wizard/Wizard.h"

namespace {

// The signals that stop the service. SIGHUP too: a terminal hang-up or a supervisor's
// "reload" must not end the monitor without a shutdown and a line in its log. A SIGHUP
// that was ignored at start (nohup) stays ignored.
struct StopSignal {
    int number;
    const char* name;
    bool keepIgnored;
};
constexpr StopSignal stopSignals[] = {
    {SIGHUP, "SIGHUP", true}, {SIGINT, "SIGINT", false}, {SIGTERM, "SIGTERM", false}};

// Cleared by a stop signal; the wait loop notices within a second.
std::atomic<bool> running{false};
// The stop signal that arrived (0: none), logged once the wait has ended.
std::atomic<int> stopSignal{0};
static_assert(std::atomic<bool>::is_always_lock_free && std::atomic<int>::is_always_lock_free,
              "the run flag is written by a signal handler");

void onSignal(int signal)
{
    if (signal == SIGPIPE)
        return;
    stopSignal = signal;
    running = false;
}

// Installed before the service is built: a stop signal during the start also ends in a
// clean shutdown, which then follows the first apply at once.
void installSignalHandlers()
{
    struct sigaction action = {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    sigaction(SIGPIPE, &action, nullptr);
    for (const StopSignal& row : stopSignals) {
        struct sigaction previous = {};
        if (row.keepIgnored && sigaction(row.number, nullptr, &previous) == 0 && previous.sa_handler == SIG_IGN)
            continue;
        sigaction(row.number, &action, nullptr);
    }
}

void logStopSignal()
{
    const int signal = stopSignal;
    for (const StopSignal& row : stopSignals)
        if (row.number == signal)
            qv2::qlog().info("%s received, stopping", row.name);
}

// No configuration file: offers the wizard and saving its result. False when the user
// declines (or no terminal can answer): the service does not run without configuration.
bool runFirstRunWizard(qv2::ServiceOptions& options)
{
    using namespace qv2::wizard;
    terminal_init();
    std::uint32_t counter = 1;
    std::printf("No configuration file specified.\n");
    std::printf("Do you want to set up a configuration, now (y/n)? ");
    if (!readYesNo(counter)) {
        terminal_exit();
        std::printf("quorvane-service can not be run without configuration.\n");
        std::printf("Specify a configuration file with \"-c <file>\" or create one at service start!\n");
        return false;
    }
    // A null result (ESC at the start) is no error: setConfig fills in the defaults.
    options.config = runWizard(counter, "", "");
    if (options.config.is_null()) {
        options.config = nlohmann::json::object();
    } else {
        counter = 3;
        std::printf("Congratulations, we are done!\n");
        std::printf("Please note: If you do not save the configuration, now, you will have to run\n");
        std::printf("through this configuration wizard, again, on next service startup.\n");
        std::printf("Save the new configuration to a file (y/n)? ");
        if (readYesNo(counter)) {
            std::printf("File name: ");
            const std::string path = readInput(counter, true, false);
            const bool saved = qv2::writeDocumentFile(path, options.config, qv2::ExistingMode::ownerOnly);
            clearPromptLines(counter);
            if (saved) {
                options.configPath = path;
                std::printf("The configuration has been saved to: \"%s\"\n", path.c_str());
                std::printf("You can re-run this configuration with the following command:\n");
                const std::string self = qv2::companionProgramPath("quorvane-service");
                if (!options.storePath.empty())
                    std::printf("\t%s -c %s -s %s\n", self.c_str(), path.c_str(), options.storePath.c_str());
                else
                    std::printf("\t%s -c %s\n", self.c_str(), path.c_str());
            } else {
                // Goes on as without saving: the service must not rewrite a file it could not write.
                std::printf("The configuration could not be saved to: \"%s\"\n", path.c_str());
            }
        }
    }
    terminal_exit();
    return true;
}

// No store file: offers to name one.
void askForStoreFile(qv2::ServiceOptions& options)
{
    using namespace qv2::wizard;
    terminal_init();
    std::uint32_t counter = 2;
    std::printf("No store file specified.\n");
    std::printf("Manually set information will be lost after service shutdown.\n");
    std::printf("Do you want to specify a name for the store file, now (y/n)? ");
    if (readYesNo(counter)) {
        std::printf("File name: ");
        options.storePath = readInput(counter, true, false);
        clearPromptLines(counter);
        std::printf("The store will be saved to: \"%s\"\n", options.storePath.c_str());
        std::printf("You can reload this store with the following command:\n");
        std::printf("\t%s -c %s -s %s\n", qv2::companionProgramPath("quorvane-service").c_str(),
                    options.configPath.c_str(), options.storePath.c_str());
    }
    terminal_exit();
}

// Before the fork: a configuration that logs to the standard streams only would leave the
// background service logging nowhere, so it logs to syslog instead; say so while the
// terminal still shows it.
void sayWhereTheBackgroundLogs(const nlohmann::json& config)
{
    const auto section = config.find("logging");  // end() also when config is no object
    const int severity =
        qv2::backgroundSyslogSeverity(section != config.end() ? *section : qv2::defaultLoggingSection());
    if (severity != 0)
        std::printf("Standard streams are the only log target: the forked service logs to syslog instead "
                    "(severity %s)\n",
                    qv2::logLevelName(severity));
}

} // namespace

int main(int argc, char** argv)
{
    qv2::settleAllocator();
    qv2::ServiceOptions options;
    if (!qv2::parseArguments(argc, argv, options)) {
        qv2::printUsage();
        return 1;
    }

    if (options.configPath.empty() && !runFirstRunWizard(options))
        return 1;
    if (options.storePath.empty())
        askForStoreFile(options);

    if (options.fork) {
        sayWhereTheBackgroundLogs(options.config);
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

    // Before the service starts a thread of its own; the log says what it did.
    qv2::raiseFileLimit();
    running = true;
    installSignalHandlers();
    auto* service = new qv2::Quorvane(options.soloPort, options.soloPID);
    // The child logs nowhere near a terminal it no longer owns; the file keeps its setting.
    if (options.fork)
        service->switchConsoleLoggingOff();
    service->setConfig(std::move(options.config), options.configPath);
    service->loadStore(options.store, options.storePath);
    service->applyConfigAsync(0);

    if (service->isCaptureRunning())
        while (running && !service->isStopRequested()) {
            std::this_thread::sleep_for(std::chrono::seconds(1));
            qv2::returnFreeMemoryAfterBursts();
        }
    logStopSignal();
    delete service;
    return 0;
}
