// The service object: one per process, owns every component and the two service locks.
// Lock order: applyMutex, then captureControlMutex, then stateMutex, then dataMutex, then
// apiServerLock, then the Logger's lock. Holding dataMutex, a thread only ever tries
// stateMutex (debug builds assert it).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <nlohmann/json.hpp>

#include "api/Session.h"
#include "api/User.h"
#include "capture/Capture.h"
#include "core/PcapWriter.h"
#include "event/Event.h"
#include "foundation/PointerList.h"
#include "foundation/ServiceLocks.h"
#include "model/Dataset.h"
#include "model/Threshold.h"

namespace qv2 {

class Logger;
class MemoryStore;
class MemoryChunk;
namespace net {
class Inventory;
}
namespace api {
class Server;
}
namespace remote {
class Connection;
}
namespace event {
class Handler;
}
namespace supervision {
struct SupervisionResponse;
class Supervisor;
}

class Quorvane {
public:
    // Solo mode when both are non-zero: the parent watchdog then watches soloPID.
    Quorvane(std::uint32_t soloPort, std::uint32_t soloPID);
    ~Quorvane();
    Quorvane(const Quorvane&) = delete;
    Quorvane& operator=(const Quorvane&) = delete;

    // The service object, null before its constructor finished and after its destructor.
    static Quorvane* getInstance();

    // Takes the state lock, then tries the data lock; on failure releases both and
    // starts again after a short pause, until it holds both.
    void lockBoth();
    // Up to attempts attempts, each but the last 100 ms long; true holding both locks.
    // Callers wait in arrival order.
    bool tryLockBoth(int attempts);
    // How many callers of tryLockBoth wait in line now. Any thread.
    std::size_t lockWaiters();
    // Releases the state lock, then the data lock.
    void unlockStateAndData();
    // Up to attempts tries of the state lock alone, 100 ms apart; true holding it.
    bool tryLockStateMutex(int attempts);

    // --- Instance removals and reaping ---------------------------------------------------
    // Watchdogs are never joined under the data lock: datasets retire instances under it
    // and a model worker of the service removes placeholders and deletes retired instances
    // without it. No detached thread outlives the service: the destructor joins the worker.

    // Queues the removal of the instance (a placeholder or a quiet port,
    // Dataset::removeInstance) with its id and the dataset's generation, unless it is queued
    // already. Any thread, any lock held; starts the worker on first use.
    void queueInstanceRemoval(model::Dataset* dataset, const model::Instance* instance, std::int64_t id,
                              std::uint64_t generation);
    // Asks the worker to delete the instances the datasets retired. Same rules.
    void queueInstanceReap();
    // Runs the queued removals and deletes every retired instance on the calling thread;
    // what was queued before the call is done when it returns. The caller holds neither
    // service lock.
    void settleInstances();

    // Solo mode only: the watched process has ended. Takes the state lock.
    bool isStopRequested();
    // The initialisation phase is over. Takes the data lock.
    bool isInitialized();
    // Captures are started. Takes the state lock.
    bool isCaptureRunning();

    // Stores a configuration document, fills its defaults and keeps the previous one,
    // then rewrites the configuration file. False when that write failed (logged; the
    // document stays in force). Takes the state lock.
    bool setConfig(nlohmann::json document, const std::string& path);
    // What replaceConfig did.
    enum class ConfigReplaced { stored, busy, notWritten };
    // The REST API's store of a document (an object that passed the validator): up to
    // attempts tries of the state lock (busy when none succeeds), the defaults filled, the
    // configuration file written, and only then the document put in force; when the file
    // cannot be written (notWritten, logged) the current document stays. stored receives
    // the document as stored.
    ConfigReplaced replaceConfig(nlohmann::json document, int attempts, nlohmann::json& stored);
    // Applies the sections of the current document that differ from the document the
    // last apply acted on, after delaySeconds (cut short, and nothing applied, when the
    // service is destroyed). One apply at a time. Takes applyMutex, then the state lock.
    void applyConfig(int delaySeconds);
    // With 0, applyConfig on the calling thread; otherwise on a thread of its own that the
    // service joins before it is torn down, and returns at once.
    void applyConfigAsync(int delaySeconds);
    // Copy of the current document. Takes the state lock.
    nlohmann::json getConfig();

    // Creates the Logger on the first call, reconfigures it afterwards.
    void configureLogging(const nlohmann::json& section);
    // Console logging stays off in this process whatever the "logging" section says; the
    // document and the file keep what they say. Call before the first apply.
    void switchConsoleLoggingOff() { consoleLoggingOff = true; }
    // Creates the MemoryStore on the first call, reconfigures it afterwards.
    void configureMemory(const nlohmann::json& section);
    // Refills terminologyMap from the section's "states"; the first entry for a value wins.
    // Called by the apply under the state lock; takes the data lock.
    void configureTerminology(const nlohmann::json& section);

    // A memory chunk is about to be reused: the model drops every packet in it.
    // Called by MemoryChunk::relocate with the data lock held.
    void releaseChunk(MemoryChunk* chunk);

    // Most events the event list keeps; the oldest goes first.
    static constexpr std::uint32_t maxEvents = 4096;

    // Takes ownership of a new event: drops it when its kind is filtered out (scopeDetected
    // to customAlarmCleared during the initialisation phase), else completes its details
    // and puts it at the front of the event list; with log, also logs its brief at the
    // level of its severity. Any thread; takes the data lock (callers may hold it).
    void addEvent(event::Event* event, bool log);
    // Creates the event handler on the first call, reconfigures it afterwards. Called by
    // the apply under the state lock, without the data lock (the handler's thread is
    // stopped and joined around a reconfiguration).
    void configureEvents(const nlohmann::json& section);
    // Set under both locks (dataMutex for readers such as addEvent); deleted before the
    // event list, unlinked first and stopped without the data lock.
    event::Handler* eventHandler = nullptr;
    // The thresholds of metric that apply to an instance with this address text (empty
    // instance list, or the text in it), in list order. Caller holds the data lock.
    std::vector<stats::Threshold*> findThresholds(std::int32_t metric, const std::string& address);
    // Rebuilds the threshold list and maxEntries from the "statistics" section. Takes the
    // data lock.
    void configureStatistics(const nlohmann::json& section);

    // --- Store file: customisations and ids that survive a restart ----------------------
    // Start-up load: fills "cache" from the document (a null one loads nothing), keeps the
    // path (the first save creates the file), then hands the cached ids and customisations
    // to their "current" twins. Takes both locks (lockBoth); the caller holds neither.
    void loadStore(const nlohmann::json& document, const std::string& path);
    // Rewrites the store file from "cache" (atomically). True when written; false when no
    // path is set or the write failed (logged as an error, the file left as it was).
    bool saveStore();
    // After the API changed a "current" object's customisation: its "cache" twin (found,
    // or made silently) takes its id and customisation, then the file is saved. An instance
    // without a device is not stored. False when the store file could not be written (the
    // change stays in memory). Callers hold both locks.
    bool storeDevice(model::Device* device);
    bool storeSegment(model::Segment* segment);
    bool storeScope(model::Scope* scope);
    bool storeInstance(model::Instance* instance);
    // Replaces the vendor list of "cache" and relinks the vendors of "current" devices.
    bool storeVendors(const nlohmann::json& array);
    // Replaces the web UI's "grandmasters" value of "cache".
    bool storeGrandmasters(const nlohmann::json& value);

    // Deletes the remote-capture server, then builds a new one when the section's
    // "enabled" is true. Caller holds the state lock, not the data lock: the old server
    // is unlinked under the data lock and stopped after releasing it.
    void configureRemote(const nlohmann::json& section);
    // The remote-capture server exists. Takes the data lock.
    bool hasRemoteServer();

    // --- Measurement series -------------------------------------------------------------
    // A new sample of an instance's series: writes its trace line. Called by
    // Instance::addSample under the data lock.
    void onStatisticValue(model::Instance* instance, std::int32_t metric, std::int32_t code,
                          const model::Sample& sample);
    // The capture named interfaceName has capture time offsets switched on. Caller holds
    // the data lock (it is recursive, so taking it again is fine).
    bool hasCaptureTimeOffsets(const std::string& interfaceName);

    // An interface changed (code 0 added, 1 removed, 3 addresses, 4 link up, 5 link down).
    // Called by the inventory thread with no lock held; only tries the state lock, since
    // the destructor joins that thread while holding it.
    void onNetworkChange(int code, const std::string& name);
    // A link notice (or a live capture's read error on a link that is down): the ports heard
    // through the interface's captures wait, unaged, from now on while it is down, and go on
    // when it runs again with their capture still there. Takes the data lock only: called by
    // the inventory and capture threads with no lock held.
    void onLinkNotice(const std::string& name, bool running);
    // For the watchdog, before it ages a port and while a port waits: true while the port
    // must wait for the monitor's own link (its capture is gone, or the link of its live
    // capture is down now, which pauses the port from the moment the link was lost); false
    // otherwise, after resuming a waiting port whose capture runs on. Caller holds the data lock.
    bool waitsForOwnLink(model::Instance& instance);
    // After the model took a packet through watch's capture read well after its capture
    // time captured (a backlog after a stall): once per capture second of that capture, the
    // ports heard there age at that capture time, so a silence in the backlog shows when it
    // happened. Caller holds the data lock.
    // The ageing runs once it is given back (runBacklogAgeing).
    void ageBehind(capture::CaptureWatch& watch, std::int64_t captured);
    // Whether ageBehind asked for ageing that has not run yet. Caller holds the data lock.
    bool backlogAgeingDue() const { return !backlogAgeing.empty(); }
    // Runs the ageing ageBehind asked for, in order, in slices that give the data lock back
    // (Dataset::ageHeardOn). The caller holds no service lock.
    void runBacklogAgeing();
    // The watch of a capture source (key: its type and name), made at its first capture
    // and kept across its restarts. Caller holds the data lock.
    std::shared_ptr<capture::CaptureWatch> captureWatch(const std::string& key);
    // Once captures have started: a source that no capture reads any more (removed from the
    // configuration) is watched again from now, so the ports heard there age. Data lock.
    void watchUnreadSources(std::int64_t now);
    // The packet's capture time when it is read well after it (0 otherwise, and for imports).
    std::int64_t capturedWellBefore(const Packet& packet) const;

    // --- Captures, packet and event intake ------------------------------------------

    // Builds and starts the captures of the "capture" section (a capture file, else live
    // interfaces and remote connections); keepState goes to Instance::reset. Captures that
    // run already are stopped first. Takes captureControlMutex, then the state lock, which
    // it lets go while the new captures open their sources; the caller holds no service lock.
    void startCaptures(bool keepState);
    // Stops and deletes every capture, then joins the countdown thread. Same locks.
    void stopCaptures();
    // One live capture from an "interfaces" object, appended to captures when the inventory
    // knows the interface (with or without addresses); waits for nothing. Caller holds the
    // state lock, not the data lock.
    void createInterfaceCapture(const nlohmann::json& object);
    // Clears "current" and the event list. Takes the state lock.
    void eraseCaptureData();
    // A capture file has been read to its end. Capture thread, no lock held.
    void computeImportRates();
    // Takes ownership of a packet that passed its capture's filters. Capture threads, no
    // lock held; takes the data lock and never waits for the state lock.
    void onPacket(Packet* packet, const capture::Arrival& arrival = {});
    // onPacket in two steps, for a capture that hands over packets in batches: the dump
    // records (no lock held: the dump file is never written under the data lock), then
    // the model's intake of every packet under one hold of the data lock. A capture that
    // already holds the data lock and sees no dump file open may skip the first step.
    void dumpPackets(Packet* const* packets, std::size_t count);
    void takePackets(Packet* const* packets, std::size_t count, const capture::Arrival& arrival = {});
    // An automatic dump file is open. Any thread.
    bool isDumping() const { return dumpOpen.load(std::memory_order_relaxed); }
    // For a thread that holds the data lock for long stretches (a capture-file import),
    // between two of them, holding no lock: when request handlers wait for the locks, the
    // first in line is woken and given up to a millisecond to take them.
    void offerLocksToRequests();
    // A test event (Info) into the event list, logged.
    void raiseTestEvent();
    // The REST commands start, stop and reset (stop, erase the capture data, start again
    // when captures ran). False, nothing done, when another apply or command kept
    // applyMutex for 10 tries 100 ms apart: the apply holds the state lock while it waits
    // for request handlers, so a handler must not wait for it. Caller holds no lock.
    enum class CaptureCommand { start, stop, reset };
    bool runCaptureCommand(CaptureCommand command);
    // One supervision result of an appliance of this type (applianceTypeName): applied to
    // "current" unless a capture file is being imported. Supervision threads; takes the
    // data lock.
    void onSupervisionResponse(std::int32_t applianceType, const supervision::SupervisionResponse& response);

    // Written under stateMutex and dataMutex: capture threads walk it under the data lock.
    // Deleting one stops it, so it is unlinked first and deleted without the data lock.
    PointerList<capture::Capture> captures{true};
    // Automatic dump and event pcap files, read from the "capture" section.
    struct AutoDumpSettings {
        bool enabled = false;
        std::string directory;
        bool appendHostname = false;
        bool appendTimestamp = false;
        std::uint64_t maxFileSize = 0;        // MiB; 0 no limit
        std::int64_t maxFileAge = 0;          // hours; 0 no limit
    };
    struct DashcamSettings {
        bool enabled = false;
        double duration = 15;                 // seconds before the event
        std::string url;
    };
    AutoDumpSettings autoDump;                // stateMutex
    DashcamSettings dashcam;                  // dataMutex (read by addEvent)

    // --- Capture export, automatic dump and event pcap files ---------------------------
    enum class ExportStart { started, running, busy, failed };
    // Starts the export of "current" to path on its own thread (startTime, endTime: seconds
    // of the processing time stamp, 0 for no limit); at its end a symbolic link named
    // symlinkPath (when not empty) is made to path. running: an export runs, its progress
    // goes to progress. busy: the state lock was not had within 10 tries. Caller holds no
    // service lock.
    ExportStart startExport(const std::string& path, const std::string& symlinkPath, std::int64_t startTime,
                            std::int64_t endTime, std::int32_t& progress);
    // -1 before the first export, 0 to 99 while one runs, 100 done, 255 failed. False when
    // the state lock was not had within 10 tries.
    bool exportProgress(std::int32_t& progress);
    // True, with its progress, when an export runs: the export command answers that before
    // it looks at its body or the file server. False when none runs or the lock was not had.
    bool runningExportProgress(std::int32_t& progress);
    // Opens a new dump file when autoDump.enabled (the first free name with a time stamp,
    // else replacing the old one) and links it into the file-server directory. Caller holds
    // the state lock; takes dumpMutex.
    void openAutoDump();
    // Closes the dump file. Takes dumpMutex.
    void closeAutoDump();
    // Writes the event's pcap file (the packets of the dashcam window) into the file-server
    // directory and records its path, API path and URL in the event. Caller holds the data lock.
    void writeDashcamFile(event::Event* event);
    // Test seam: the wall clock of the dump's age, in seconds. dumpMutex.
    std::function<std::int64_t()> dumpClock;

    std::atomic<Logger*> logger{nullptr};     // created by the first "logging" apply
    std::uint64_t fallbackMemory = 0;         // dataMutex; accounting while no store exists
    MemoryStore* memoryStore = nullptr;       // dataMutex; created by the first "memory" apply
    net::Inventory* inventory = nullptr;      // dataMutex; created once by the first apply
    remote::Connection* remoteServer = nullptr; // dataMutex; present while "remote" is enabled
    std::uint32_t maxEntries = 300;           // dataMutex
    bool evaluationEnabled = true;            // dataMutex
    bool initFinished = false;                // dataMutex
    int initDuration = 10;                    // stateMutex
    bool captureRunning = false;              // stateMutex
    std::atomic<bool> fileImport{false};      // stateMutex for writers; read anywhere (instance set-up holds dataMutex)
    // The capture sources' watches, by their key (captureWatch). dataMutex.
    std::vector<std::pair<std::string, std::shared_ptr<capture::CaptureWatch>>> captureWatches;

    // The model, its thresholds and its events.
    PointerList<stats::Threshold> thresholds{true}; // dataMutex
    PointerDeque<event::Event> events{true};        // dataMutex; newest first, at most maxEvents
    model::Dataset current;                         // dataMutex; built live
    model::Dataset cache;                           // dataMutex; the store file's view

    StateMutex stateMutex;
    DataMutex dataMutex;

    nlohmann::json previousConfig;            // stateMutex
    nlohmann::json currentConfig;             // stateMutex
    std::string configPath;                   // stateMutex
    std::string storePath;                    // stateMutex
    const std::uint32_t soloPort;
    const std::uint32_t soloPID;

    // Test seam: the store's tests and benchmark keep frames outside the model and drop
    // them here when their chunk is relocated; the service leaves it empty. Called under
    // the data lock.
    std::function<void(MemoryChunk*)> chunkReleaser; // dataMutex

    // --- Switch supervision (QuorvaneSupervision.cpp) ----------------------------------
    // Start, stop and the swap of the running supervisor take supervisionControlMutex
    // first, then the state lock for the pointers only; threads are joined without it.

    // Builds the configured supervisor from a non-empty "supervision" section (replacing
    // the previous one) and returns its JSON without status; null for an empty section.
    // Caller holds the state lock.
    nlohmann::json configureSupervision(const nlohmann::json& section);
    // The apply's supervision step: stops a running supervisor that differs from the
    // configured one, then (unless importing) makes the configured one run. Caller holds
    // the state lock through state; it is released around the stop and the start.
    void applySupervision(std::unique_lock<StateMutex>& state, bool importing);
    // Starts the running supervisor's threads (nothing when it runs or has no appliances).
    // Caller holds no service lock.
    void startSupervision();
    // Stops them; in-flight queries are cut short. Caller holds no service lock.
    void stopSupervision();
    // The running supervisor's JSON with status, or null. Caller holds the state lock.
    nlohmann::json supervisionStatus();
    // Resets the running supervisor's appliance statistics. Caller holds the state lock.
    void resetSupervision();
    // Destructor steps: stop, then delete both supervisors. Caller holds no lock.
    void deleteSupervisors();

    supervision::Supervisor* configuredSupervisor = nullptr; // stateMutex
    supervision::Supervisor* runningSupervisor = nullptr;    // stateMutex; replaced under supervisionControlMutex too
    std::mutex supervisionControlMutex;                       // before stateMutex

    // --- REST API, user accounts and log-in sessions ---------------------------------
    // None of these lock: request handlers hold both service locks, the apply holds the
    // state lock.

    // Creates the API server on the first call, hands it the section afterwards.
    void configureApi(const nlohmann::json& section);
    // Rebuilds the accounts from the "users" section (the default account when none is
    // usable), writes them back hashed and salted, and rewrites the configuration file.
    void setUsers(const nlohmann::json& section);
    // The first account with exactly this name, or null.
    api::User* findUser(const std::string& username);
    // New salt and stored hash for the client hash on every account of that name; the
    // document and the file change only when one matched.
    void changePassword(const std::string& username, const std::string& clientHash);
    // The live session of (address, user) with its last use refreshed, else a new one;
    // null when no token could be
    // made. Drops expired sessions; at sessionLimit the least recently used one goes.
    api::Session* findOrCreateSession(const std::string& address, const std::string& username);
    // The live session with this token, address and user, refreshed; null when none, or
    // when its user no longer exists (the session is then dropped).
    api::Session* validateSession(const std::string& token, const std::string& address,
                                  const std::string& username);
    // Log-out: true when such a live session was removed.
    bool dropSession(const std::string& token, const std::string& address, const std::string& username);
    // The brief service information, or the detailed one wrapping it.
    nlohmann::json getInfo(bool detailed);
    bool isSoloMode() const { return soloMode(); }

    static constexpr std::uint32_t sessionLimit = 1024;
    api::Server* apiServer = nullptr;         // stateMutex; created by the first "api" apply
    PointerList<api::User> users{true};       // stateMutex
    PointerList<api::Session> sessions{true}; // stateMutex and dataMutex

private:
    // --- Export and dump internals (QuorvaneExport.cpp, QuorvaneDump.cpp) ---------------
    void exportThread(std::string path, std::int64_t startTime, std::int64_t endTime);
    // Writes the export into writer; false on a write error. No lock held on entry.
    bool exportPackets(PcapWriter& writer, std::int64_t startTime, std::int64_t endTime);
    // Removes the export's link when it still is a symbolic link to the export file.
    // Caller holds the state lock.
    void removeExportLink();
    // Ends a running export and joins it; further starts refuse. Caller holds no lock.
    void endExport();
    struct ExportState {
        bool running = false;
        bool cancel = false;                  // ends the export after its batch
        bool stopping = false;                // the service goes: no new export
        std::thread thread;
        std::int32_t progress = -1;
        std::string filePath;                 // the export file of the running or last export
        std::string pendingLink;              // made when the export ends
        std::string symlinkPath;              // recorded once made
        std::string linkTarget;               // what that link holds
    };
    ExportState exportState;                  // stateMutex
    // Counts erasures of the capture data: an export does not carry on across one, since
    // packet ids restart. dataMutex.
    std::uint64_t captureDataGeneration = 0;

    // Appends the packet to the dump file and rotates it when due. Capture threads.
    void dumpPacket(const Packet& packet);
    // Caller holds dumpMutex.
    void openDumpHeld();
    void closeDumpHeld();
    struct DumpFile {
        AutoDumpSettings settings;            // copied at open, for the rotations
        PcapWriter writer;
        std::string path;
        std::int64_t openTime = 0;
    };
    // The dump file's own lock, taken after the state lock and never with the data lock:
    // capture threads wait for it only while a record is written or the file rotated.
    std::mutex dumpMutex;
    DumpFile dumpFile;                        // dumpMutex
    std::atomic<bool> dumpOpen{false};        // a dump file is open; read without the lock

    // startSupervision and stopSupervision with supervisionControlMutex held.
    void startSupervisionHeld();
    void stopSupervisionHeld();
    void watchdogThread();
    bool soloMode() const { return soloPort != 0 && soloPID != 0; }
    // Rule: true when the section must be applied (differs, or is new, or is gone).
    bool sectionDiffers(const char* key) const;
    // Creates the inventory once and waits for its first pass; false when its thread
    // does not run. Called by the apply under the state lock.
    bool startInventory();
    // The "api" step of the apply; in solo mode the server is built once for soloPort.
    void applyApiSection();
    // Drops the expired session at position; true when it did. Caller holds both locks.
    bool dropIfExpired(std::uint32_t position);

    // Ends the initialisation phase after initDuration seconds unless captures stop first.
    void initCountdownThread();
    // Joins the countdown thread of an earlier start. Caller holds no lock.
    void joinCountdown();
    std::thread initCountdown;                // stateMutex for the handle
    // stopCaptures without taking captureControlMutex, which the caller holds.
    void stopCapturesHeld();
    // Appends a started capture under the data lock. Caller holds the state lock only.
    void addCapture(capture::Capture* capture);
    // Unlinks the captures for which drop is true under the data lock and returns them;
    // the caller deletes them after releasing it. Caller holds the state lock.
    std::vector<capture::Capture*> unlinkCaptures(const std::function<bool(capture::Capture*)>& drop);
    // One start or stop of the captures at a time, so a start never finds a running set.
    std::mutex captureControlMutex;

    std::thread watchdog;
    bool stopRequested = false;               // stateMutex
    std::condition_variable_any watchdogWake; // stateMutex; cuts the watchdog's sleep short

    // Removes "view", fills the defaults and builds the configured supervisor, whose form
    // replaces the "supervision" section; anything but an object becomes {} first. Caller
    // holds the state lock.
    void prepareConfig(nlohmann::json& document);
    // Writes currentConfig to configPath when one is set. False, logged as an error, when
    // the write failed. Caller holds the state lock.
    bool rewriteConfigFile();

    // One apply at a time; taken before the state lock, never while holding it.
    std::mutex applyMutex;
    nlohmann::json appliedConfig;             // applyMutex; the document the last apply acted on
    std::uint64_t configGeneration = 0;       // stateMutex; counts setConfig calls
    std::atomic<bool> consoleLoggingOff{false};

    struct DelayedApply {
        std::thread thread;
        bool finished = false;                // stateMutex
    };
    std::list<DelayedApply> delayedApplies;   // stateMutex; joined by the destructor
    bool applyStopping = false;               // stateMutex; set first by the destructor
    std::condition_variable_any applyWake;    // stateMutex; cuts a delayed apply's wait short

    // Ageing asked by ageBehind: the source and the capture time, in order.
    std::vector<std::pair<std::shared_ptr<capture::CaptureWatch>, std::int64_t>> backlogAgeing;  // dataMutex

    // The model worker. Its mutex is taken after any service lock and is never held while
    // waiting for one; settleMutex is taken only without the service locks.
    struct PendingRemoval {
        model::Dataset* dataset;
        const model::Instance* instance;  // compared, never followed (Dataset::Removal)
        std::int64_t id;
        std::uint64_t generation;
    };
    void modelWorkerThread();
    // Starts the worker unless it runs or the service stops. Caller holds modelWorkMutex.
    void startModelWorker();
    std::mutex modelWorkMutex;
    std::condition_variable modelWorkWake;               // modelWorkMutex
    std::vector<PendingRemoval> pendingRemovals;         // modelWorkMutex
    // The same by dataset, id and generation: what is queued already.
    std::set<std::tuple<const model::Dataset*, std::int64_t, std::uint64_t>> pendingKeys;  // modelWorkMutex
    bool reapRequested = false;                          // modelWorkMutex
    bool modelWorkStopping = false;                      // modelWorkMutex; set by the destructor
    std::thread modelWorker;                             // modelWorkMutex
    bool modelWorkerFailed = false;                      // modelWorkMutex; its start failure was logged
    std::mutex settleMutex;                              // one settle at a time

    // tryLockBoth's callers (request handlers) queue for the locks in arrival order: only
    // the first in line looks for them, so under load each waits for those before it
    // rather than for luck. The queue's mutex is held only to queue and leave, never while
    // waiting for a service lock.
    std::mutex lockQueueMutex;
    std::condition_variable lockReleased;                // lockQueueMutex; wakes the first in line
    std::atomic<bool> lockQueueWaiting{false};           // written under lockQueueMutex
    std::uint64_t lockQueueNext = 0;                     // lockQueueMutex; the next ticket
    // Waiting tickets, each with its waiter's own condition: a hand-off wakes only the
    // next in line, not every handler waiting.
    std::map<std::uint64_t, std::condition_variable*> lockQueue;  // lockQueueMutex
};

} // namespace qv2
