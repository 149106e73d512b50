// One PTP port of one device in one scope: what the model knows about the port (state,
// parent and grandmaster, qualities, intervals, sequence ids, time properties), the
// packets it sent, its measurement series, the thresholds it exceeds and the user's
// customisation. Owned by its dataset's instance list. Every operation expects the data
// lock held by the caller, except the constructor, which takes it itself.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "capture/CaptureWatch.h"
#include "capture/Packet.h"
#include "foundation/PointerList.h"
#include "model/BackLink.h"
#include "model/KindRuns.h"
#include "model/PacketHandleList.h"
#include "model/PtpTypes.h"
#include "model/Threshold.h"

namespace qv2 {
class MemoryChunk;
class Quorvane;
}
namespace qv2::supervision {
struct SupervisionResponse;
struct SupervisedClock;
struct SupervisedPort;
}

namespace qv2::model {

class Dataset;
class Device;
class Scope;

// Whether a port state is one of states.
inline bool inState(std::int32_t state, std::initializer_list<std::int32_t> states)
{
    for (std::int32_t s : states)
        if (s == state)
            return true;
    return false;
}

// What a port's present state rests on: what it (or another port of it) said, through which
// capture, when, and in which cycle of ours. Set anew with every state; the watchdog ends
// the state when it lapses (Instance::evidenceLapsed).
struct Evidence {
    enum class Word : std::uint8_t {
        own,         // the port's own messages of the kind its state ages by (its runs), or none
        answer,      // its own management answer: PORT_DATA_SET gave the state, any data set keeps it
        monitoring,  // its own monitoring response
        report,      // another port's message naming it (a master's Delay_Resp to its request)
        record,      // a switch's supervision record, the designated parent, a placeholder's upkeep
    };
    Word word = Word::own;
    std::int64_t at = 0;      // arrival of the newest such word (real-time ns); 0 none
    // The capture it came through (null: none the service runs).
    std::shared_ptr<capture::CaptureWatch> through;
    std::uint64_t cycle = 0;  // answers: the newest cycle of ours (through's numbering) answered; 0 none
    std::int64_t interval = 0;  // answers to our cycles: ns between the cycles
    std::int64_t span = 0;    // monitoring: how long its responses may pause (ns; noLimit: 150 s rule)
    std::int64_t holdUntil = 0;  // record: seconds until which it holds (0 none)
    // Set from outside the port's own traffic: its own messages do not override the state.
    bool external() const { return word == Word::answer || word == Word::monitoring || word == Word::record; }
    // The port's own answer (management or monitoring).
    bool answered() const { return (word == Word::answer || word == Word::monitoring) && at != 0; }
};

// Seconds and nanoseconds.
struct TimeValue {
    std::int64_t seconds = 0;
    std::int64_t nanoseconds = 0;
};

// One measurement: seconds since the epoch and a value in nanoseconds.
struct Sample {
    std::int64_t time = 0;
    std::int64_t value = 0;
    bool operator==(const Sample&) const = default;
};

// A unicast partner of a syncReq/syncResp exchange.
struct PeerEntry {
    std::int64_t time = 0;  // when the entry was made, real-time ns
    class Instance* peer = nullptr;
    std::uint8_t role = 0; // 0: the partner is a client of this instance, 1: a server
    std::int8_t logInterval = 127;
    std::int64_t data = 0;  // capture time of the last syncResp between the two, ns
};

// The unicast partners of one instance. Every instance counts the lists that name it
// (Instance::peerMentions), so that one that goes is looked for in the partner lists only
// while some list names it.
class PeerList {
public:
    PeerList() = default;
    ~PeerList() { clear(); }
    PeerList(const PeerList&) = delete;
    PeerList& operator=(const PeerList&) = delete;
    PeerList& operator=(std::initializer_list<PeerEntry> entries);

    void push_back(const PeerEntry& entry);
    // Drops the entries for which drop(entry) holds.
    template <typename Predicate>
    void eraseIf(Predicate drop);
    void clear();

    std::size_t size() const { return entries.size(); }
    bool empty() const { return entries.empty(); }
    // Entries may be changed in place, but not the partner they name.
    PeerEntry& operator[](std::size_t i) { return entries[i]; }
    const PeerEntry& operator[](std::size_t i) const { return entries[i]; }
    std::vector<PeerEntry>::iterator begin() { return entries.begin(); }
    std::vector<PeerEntry>::iterator end() { return entries.end(); }
    std::vector<PeerEntry>::const_iterator begin() const { return entries.begin(); }
    std::vector<PeerEntry>::const_iterator end() const { return entries.end(); }

private:
    static void mention(const PeerEntry& entry, int change);
    std::vector<PeerEntry> entries;
};

// A pending sync/followUp pair for the capture time offset.
struct SyncRecord {
    TimeValue arrival;
    std::uint16_t sequenceId = 0;
    TimeValue captureTime;
    bool nanosecondPrecision = false;
    bool hardwareTimestamp = false;
    std::int64_t originSeconds = 0;
    std::int64_t originNanoseconds = 0;
    std::int64_t correction = 0;
    bool syncSeen = false;
    bool originSeen = false;
};

// TIME_PROPERTIES_DATA_SET: currentUtcOffset, the flags of PTPv2 header byte 7 (leap61
// bit 0, leap59, currentUtcOffsetValid, ptpTimescale, timeTraceable, frequencyTraceable
// bit 5) and the timeSource code.
struct TimeProperties {
    std::int16_t currentUtcOffset = 0;
    std::uint8_t flags = 0;
    std::uint8_t timeSource = 0;
};

// "<clock identity>:<decimal port>"; anything else gives the zero identity with the
// placeholder port.
PortIdentity parsePortIdentity(const std::string& text);

// "#<id> (<address>, <port identity>)": the custom address, else the learned one.
std::string instanceDisplayName(const class Instance& instance);

// {"time", "value"} of a sample; unless raw also "timestamp" (UTC "%FT%T") and "display"
// (intervalText of the value).
nlohmann::json timeValueDisplay(const Sample& sample, bool raw);

class Instance {
public:
    // An instance built from the network: cleared, then set up (id rules, API path and
    // colour in "current").
    Instance(Dataset* dataset, Device* device, std::uint16_t portNumber, Scope* scope);
    ~Instance();
    Instance(const Instance&) = delete;
    Instance& operator=(const Instance&) = delete;

    // Sets the instance id counter to 0. Takes the data lock.
    static void resetIdCounter();

    // The better of a and b by the best-master criteria (smaller wins); decisive, when
    // given, names the criterion that decided ("" when validity decided).
    static Instance* compare(Instance* a, Instance* b, std::string* decisive);
    void clearIllegalMaster();
    // Port-state change: forced means the caller insists (designated parent, ageing,
    // supervision), external that the state comes from outside the port's own traffic.
    // Resets what the new state rules out, runs the illegal-master test, raises
    // portStateChanged and drives the scope's grandmaster tracking.
    void setPortState(std::int32_t state, bool forced, bool external, std::int64_t holdUntil);
    // Offers this instance to the scope's grandmaster tracking when it is a Master with
    // stepsRemoved 0 and no illegal-master count, and withdraws it when it is the scope's
    // grandmaster and no longer Master.
    void trackScopeGrandmaster();

    // --- Best-master comparison, parent tracking and qualities (InstanceBmc.cpp) ----
    // compare(this, other, decisive).
    Instance* compare(Instance* other, std::string* decisive);
    // The designated parent names a real port: identity neither empty nor all 0xFF, port
    // below 0xFFFE.
    bool isEnforcedParentUsable() const;
    // Offers a parent candidate (none allowed). forced adopts it at once; otherwise a
    // better one is adopted and a worse one (or none) wears the confidence down before the
    // parent goes. With enforceParent only the designated port gets through. The
    // grandmaster follows the parent. True when candidate is the parent afterwards.
    bool setParent(Instance* candidate, bool forced);
    void setGrandmaster(Instance* instance);
    // Keeps the grandmaster instance when it belongs to device, else takes the device's
    // first own-grandmaster instance of this scope (or none).
    void setGrandmasterDevice(Device* device);
    // Makes the designated parent's port Master and the parent of this instance and of its
    // siblings. True when it was applied. Run by the watchdog.
    bool applyEnforcedParent();
    // Store the new quality, then raise grandmasterQualityChanged / localQualityChanged
    // when a valid quality changed. Without quality the local one becomes not valid.
    void setGrandmasterQuality(const ClockQuality& quality);
    void setLocalQuality(const ClockQuality* quality);

    // Drops the references to packets whose bytes lie in chunk (none newer than lastId).
    void releaseChunk(const MemoryChunk& chunk, std::int64_t lastId);
    // Drops every link to other (about to be deleted).
    void forgetInstance(const Instance* other);
    void forgetDevice(const Device* other);

    void reset(bool keepState);

    // --- Lifecycle and watchdog ---------------------------------------------------------
    // The store-form constructor (a "cache" entry) is: clear(), fromStoreJson(entry), setup().
    // Takes the instance off its dataset's watchdog schedule; no step of it runs after
    // this returns. Idempotent. Takes the data lock itself.
    void stopThread();
    // The instance is on its dataset's watchdog schedule. Takes the data lock.
    bool isThreadRunning();
    // The watchdog's first step: the enforced parent, and Enabled for a transparent clock.
    // Caller holds the data lock.
    void watchdogStart();
    // One start-up pass: true once more than 9 packets were counted. Caller holds the data lock.
    bool watchdogStartupOver() const;
    // Captures are stopped: the watchdog idles. Takes the data lock.
    bool isCapturePaused();
    // One watchdog tick at now (real-time nanoseconds): the enforced parent, placeholder
    // upkeep, series ageing, the state hold and the state ageing; nothing while captures
    // are stopped. The thread runs it once a second. Caller holds the data lock.
    void watchdogPass(std::int64_t now);
    // The pool's tick at now: watchdogPass at the horizon of the capture the port is heard
    // through (now unless frames wait, or it is stopped, restarting or losing frames), its
    // events dated so. Caller holds the data lock.
    void watchdogTick(std::int64_t now);
    // The capture this port is heard through went away at now (real-time nanoseconds): the
    // watchdog leaves it as it is until the capture returns. Caller holds the data lock.
    void pauseForLostCapture(std::int64_t now);
    // The capture is back at now: the ageing clocks move on by the gap, so the outage
    // counts as no silence, and the port is reset as a capture start with keepState does
    // (sequence ids forgotten). Nothing when it was not paused. Caller holds the data lock.
    void resumeAfterLostCapture(std::int64_t now);
    // An instance whose parent or grandmaster this is is in state 5, 6, 8, 9, 11, 12 or 13
    // and rests on evidence of its own that is current at now (real-time ns): a port kept
    // alive only by its link to this one keeps nothing alive. Caller holds the data lock.
    bool hasActiveDependant(std::int64_t now) const;
    // The one rule of ageing: the evidence the port's active state rests on (evidence,
    // else its own traffic) has lapsed at now (real-time ns), its silence counted only over
    // time its capture watched and its missed cycles only among the cycles of ours that
    // capture sent. A Master known from nothing of its own has none; a unicast partner left
    // keeps a client or server. Caller holds the data lock.
    bool evidenceLapsed(std::int64_t now) const;
    // The message kind whose silence ages the port in its present state (agingKind).
    std::int32_t watchedKind() const;
    // The port has sent periodic messages of its own (not only management or monitoring
    // ones). Caller holds the data lock.
    bool sentPeriodicMessages() const { return runs.heardPeriodic(); }
    // A port that has gone quiet (aged to Passive or Unknown, not a placeholder) that no
    // active port depends on at now: what goes while new clocks are refused. Data lock.
    bool evictable(std::int64_t now) const;
    // The parent link came from the port's own word (its clock's parent data set in an
    // answer or a monitoring response) and the port's state rests on its own current
    // answer at now: another master's Delay_Resp does not change it. Data lock.
    bool parentRestsOnOwnAnswer(std::int64_t now) const;
    // How long (ns) the capture the port's evidence came through watched between from and to.
    std::int64_t silence(std::int64_t from, std::int64_t to) const;
    // The capture the port's state is judged through: its evidence's, else its latest packet's.
    capture::CaptureWatch* judgedThrough() const;
    // Takes an instance that its dataset has unlinked out of service: it leaves the watchdog
    // schedule, and its links, packet references, series and memory charge are dropped.
    // Deleting it is left to Dataset::reapInstances, without the data lock. Caller holds
    // the data lock.
    void retire();

    // Newest value of a series, 0 when it is empty or the metric names none.
    std::int64_t latestValue(std::int32_t metric) const;

    // --- Measurement series (InstanceSeries.cpp) ---------------------------------------
    // Appends a sample (time 0: now) to series metric (0..9; others are ignored): the
    // delta series first for even metrics, then the bound of Quorvane::maxEntries, the
    // hardware flags (code 3), threshold crossings (events in "current") and
    // Quorvane::onStatisticValue.
    void addSample(std::int32_t metric, std::int32_t code, std::int64_t value, std::int64_t time);
    // A reported TimeInterval as a sample; 0 (no value) adds nothing.
    void addScaledSample(std::int32_t metric, std::int32_t code, TimeInterval interval, std::int64_t time);
    // stepsRemoved, then offsetFromMaster and meanPathDelay as reported samples, dated by
    // the packet for capture files, else now.
    void applyCurrentDataSet(std::uint16_t stepsRemoved, TimeInterval offsetFromMaster, TimeInterval meanPathDelay,
                             const Packet* packet);
    // The clock's CURRENT_DATA_SET as this port answered it: stepsRemoved here, the offset
    // and delay on the clock's port that measures (measuringPort), on none when no port does.
    void applyClockCurrentDataSet(std::uint16_t stepsRemoved, TimeInterval offsetFromMaster,
                                  TimeInterval meanPathDelay, const Packet* packet);
    // The port of this clock that measures offset and delay, Uncalibrated or Slave: this
    // one, else another port of its device in the same domain; this one too while it is
    // not evaluated and the clock's only port (no boundary clock). Null when none does.
    Instance* measuringPort();
    // Pairs this port's sync and followUp (either order, one-step alone) into a capture
    // time offset sample. The caller checks Quorvane::hasCaptureTimeOffsets.
    void processSyncForCto(const Packet& packet);
    // A cto sample, kept only while the port is a time source of its scope.
    void addCtoSample(std::int32_t code, std::int64_t time, std::int64_t value);
    // Empties a series; each of its open threshold alarms closes with one metricNormalized
    // that gives why (the series ended) in its text.
    void resetSeries(std::int32_t metric, const char* why);
    // Closes the open threshold alarms of metric (-1: all) with one metricNormalized each,
    // its text saying why. Only "current" raises events. Caller holds the data lock.
    void closeThresholds(std::int32_t metric, const char* why);
    // Expected seconds between samples (0 for an empty series), for the watchdog's ageing.
    std::int64_t seriesInterval(std::int32_t metric) const;

    PortIdentity portIdentity() const;

    // One key of the views; raw leaves the people's texts out of the sample arrays.
    nlohmann::json field(const std::string& key, bool raw = true) const;
    // full: the API view; otherwise the compact view of event details.
    nlohmann::json toJson(std::int64_t index, bool full) const;

    // --- Store form and customisation (InstanceJson.cpp) ---
    // {"id", "portIdentity", "custom"}.
    nlohmann::json toStoreJson() const;
    // Reads a store entry: an unused id, the device of "cache" for the port identity
    // (created without an event), the port number and the customisation. Parts that are
    // missing or of the wrong type keep their values.
    void fromStoreJson(const nlohmann::json& entry);
    // Sets all five customisation members; a missing key, or one of the wrong JSON type,
    // resets its member.
    void applyCustom(const nlohmann::json& custom);
    void copyCustom(const Instance& other);

    // --- Message processing and supervision updates (InstanceProcessing.cpp; answered states:
    // InstanceAnswers.cpp) ---
    // Files a packet the dataset is processing and applies what it says about this port.
    // Reads only the stored bytes of layers the decoder found. Capture thread.
    void processPacket(Packet* packet, const capture::Arrival& arrival = {});
    // One port of one clock of a supervision result.
    void applySupervisionPort(const supervision::SupervisionResponse& response,
                              const supervision::SupervisedClock& clock, const supervision::SupervisedPort& port);
    // The port state the port's own monitoring response (packet) gives: forced and external,
    // resting on the responses until they would time out (their measured interval, else
    // 150 s), so that a port known only from its answers keeps the state they give while
    // they come.
    void applyMonitoringState(std::int32_t state, const Packet& packet, const capture::Arrival& arrival = {});
    // A Delay_Resp of another port named this one as its requester and made it a receiver.
    void noteReport(const Packet& packet, const capture::Arrival& arrival);
    // Unicast partners: role 0 the peer is a client of this instance, 1 a server.
    // addPeer updates the data of an existing entry or appends one; setPeerInterval only
    // updates an existing entry.
    void addPeer(Instance* peer, std::uint8_t role, std::int64_t data);
    void setPeerInterval(Instance* peer, std::uint8_t role, std::int8_t logInterval);
    // body: the 30 bytes of an announce body; swap: multi-byte fields are in wire order
    // (else host order).
    void applyAnnounce(const std::uint8_t* body, bool swap);
    // body: the 84 bytes of a PTPv1 sync body.
    void applyV1Sync(const std::uint8_t* body);
    void applyTimeProperties(const TimeProperties& properties);
    // Raises uncontinuousSequenceID (in "current") when the id does not follow the stored
    // one of its kind and the capture (arrival) lost no frames in between, then stores it.
    void checkSequenceId(std::int32_t kind, std::uint16_t sequenceId, const capture::Arrival& arrival = {});
    // wire: a 10-byte PTP timestamp.
    void setLatestTimestamp(const std::uint8_t* wire);
    void setLatestTimestampV1(std::uint32_t seconds, std::uint32_t nanoseconds);

    bool threadRunning = false;
    bool capturesStopped = false;
    // Real-time nanoseconds since the capture of heardOn went away; 0 while it runs.
    std::int64_t captureLostSince = 0;
    SourceName heardOn;  // capture source of the port's latest packet
    // The watch of the capture of the port's latest packet (null: none the service runs).
    std::shared_ptr<capture::CaptureWatch> heardThrough;
    Dataset* dataset;
    Device* device;
    std::uint16_t portNumber;
    Scope* scope;
    std::int64_t id = -1;
    std::string href;
    std::string address;
    bool addressKnown = false;
    std::string color;
    PacketHandleList packets;     // handles into the dataset's packets
    KindPacketLists packetsByKind;
    std::uint64_t packetCount = 0;
    // Per kind, the arrivals of the port's messages and the intervals they show or the port
    // states.
    KindRuns runs;
    TimeValue latestTimestamp;
    // The parent and grandmaster links of other instances (and its own) to this one, so
    // that the ports depending on it, or every link to it when it goes, are found without a
    // walk over all instances. Before the links: an instance may be its own grandmaster.
    BackLinks<Instance, Instance> linksIn;
    BackLink<Instance, Device> parentDevice{this};
    BackLink<Instance, Instance> parent{this};
    std::uint32_t parentConfidence = 0;
    // The parent link came from the port's own word about its clock's parent (its parent
    // data set); any other adoption clears it.
    bool parentFromOwnWord = false;
    BackLink<Instance, Device> grandmasterDevice{this};
    BackLink<Instance, Instance> grandmaster{this};
    ClockQuality previousGrandmasterQuality;
    ClockQuality grandmasterQuality;
    PeerList peers;
    // How many partner lists of instances name this one.
    std::uint32_t peerMentions = 0;
    std::uint16_t utcOffset = 0xFFFF;
    std::uint16_t stepsRemoved = 0xFFFF;
    std::uint32_t timeSource = 0;
    std::int32_t previousState = -1;
    std::int32_t portState = -1;
    // What the state rests on (replaces the external flag and the hold of a state).
    Evidence evidence;
    // Sequence id (-1 none) and capture time (ns) of the port's newest PORT_DATA_SET
    // answer: the requests of one management cycle share a sequence id.
    std::int32_t portAnswerSequence = -1;
    std::int64_t portAnswerTime = 0;
    // The same for its newest management answer of any data set: a port that answers in a
    // cycle gives its own port state in that cycle, whatever others report of it.
    std::int32_t answerSequence = -1;
    std::int64_t answerTime = 0;
    // A PARENT_DATA_SET answer that waits for the port state of its own cycle (the wire
    // bytes of the data set; sequence -1 when none waits). Caller holds the data lock.
    struct HeldParentAnswer {
        std::int32_t sequence = -1;
        std::int64_t time = 0;  // capture time, ns
        bool v1 = false;
        std::array<std::uint8_t, 88> set{};
    };
    HeldParentAnswer heldParentAnswer;
    bool illegalMaster = false;
    std::int32_t illegalCount = 0;
    std::string decisiveParameter;
    std::uint32_t delayMechanism = 0;
    std::uint32_t timestampMechanism = 0;
    ClockQuality previousLocalQuality;
    ClockQuality localQuality;
    std::int8_t leap61 = -1;
    std::int8_t leap59 = -1;
    std::int8_t timescale = -1;
    std::int8_t timeTraceable = -1;
    std::int8_t frequencyTraceable = -1;
    std::uint8_t announceReceiptTimeout = 0xFF;
    std::array<std::deque<Sample>, 10> series;
    std::vector<stats::Threshold> activeThresholds;
    std::vector<SyncRecord> syncRecords;
    bool ctoNsPrecision = false;
    bool ctoHwTimestamp = false;
    bool measuredOffsetHwTimestamp = false;
    bool measuredDelayHwTimestamp = false;
    std::int32_t sequenceIdSync = -1;
    std::int32_t sequenceIdRequest = -1;
    std::int32_t sequenceIdAnnounce = -1;
    // Where the stored sync, request and announce ids came from: a gap the capture caused
    // is not the clock's.
    std::array<capture::SequenceMark, 3> sequenceMarks{};
    PortIdentity enforcedParent{{}, PortIdentity::placeholderPort};
    bool enforceParent = false;
    std::string customAddress;
    std::string connectionColor;
    std::string customColor;

private:
    friend BackLinks<Instance, Instance>& backLinksOf(Instance& instance, const Instance*) { return instance.linksIn; }

    void clear();
    void setup();

    // --- Watchdog internals ----------------------------------------------------------------
    void startWatchdog();
    // A supervision record or the designated parent holds the state at now.
    bool heldAt(std::int64_t now) const;
    // The port's own answers that keep its state (evidence) have stopped at now: with
    // traffic of kind alive when it answered, the answer is one more sign of life of that
    // traffic; without, the answers alone count: answers to our cycles end once the port
    // left two later cycles of its capture unanswered that others answered (the second at
    // its end, and no sooner than an interval and the settle after its answer), or after
    // three intervals of asking nobody answered (no sooner than the kind's own limit);
    // others' answers and monitoring responses by their span.
    bool answersStopped(std::int32_t kind, std::int64_t now) const;
    // A monitor's requests have gone quiet at now (both kinds).
    bool monitorQuiet(std::int64_t now) const;
    // Resets each series whose newest sample is at least 5.5 expected intervals old.
    void ageSeries(std::int64_t nowSeconds);
    // Drops the unicast partners that went quiet (states 11 to 13).
    void prunePeers(std::int64_t now);
    bool retired = false;       // dataMutex
    // Empties one series and returns the bytes of its samples.
    void dropSeries(std::int32_t metric);

    // --- Management answers (InstanceManagement.cpp), answered states (InstanceAnswers.cpp) ---
    void processManagement(const Packet& packet, const capture::Arrival& arrival);
    void processManagementV1(const Packet& packet, const capture::Arrival& arrival);
    void applyClockDescription(const std::uint8_t* data, std::uint32_t length);
    // Records the port's own PORT_DATA_SET answer that just set the state.
    void notePortAnswer(const Packet& packet, const capture::Arrival& arrival);
    // Records a management answer of the port (any data set): one to a cycle of ours answers
    // that cycle and keeps the state it last reported.
    void noteAnswer(const Packet& packet, const capture::Arrival& arrival);
    // The port's Delay_Req, newer than the answer that holds it Master, shows a receiver.
    void leaveAnsweredMaster();
    // The packet, sent by this port and arriving at, is newer than the answer its state holds.
    bool isAnswerOutdatedBy(std::int64_t at) const;
    // No periodic message arrived within 150 s before now (real-time ns).
    bool quietSince(std::int64_t now) const;
    // The grandmasters of other clocks that this port's clock followed (its ports in the scope).
    std::vector<Instance*> followedGrandmasters() const;
    // The clock announced itself at `at` as the grandmaster, first-hand word that it follows
    // none of followed: one that is Master only by answers of its own older than that (they
    // came through this clock; its Announces are not heard) has gone as far as they can tell.
    void outliveAnsweredGrandmasters(const std::vector<Instance*>& followed, std::int64_t at);
};

// States in which a port takes part in the synchronisation: 5, 6, 8, 9, 11, 12, 13.
bool isActiveState(std::int32_t state);
// The message kind whose silence ages a port in this state: announce (sync on a PTPv1
// scope) for Pre-Master and Master; the delay request of its mechanism for Uncalibrated
// and Slave (-1 without a known mechanism); sync for Client, Server and Client & Server;
// -1 for every other state.
std::int32_t agingKind(std::int32_t state, bool v1, std::uint32_t delayMechanism);
// When the packet arrived, for the ageing of its sender (real-time ns): capture::arrivalTime
// of its capture and processing times.
std::int64_t arrivalTime(const Packet& packet);
// The arrival's time, else the packet's.
std::int64_t arrivalTime(const Packet& packet, const capture::Arrival& arrival);
// The device acts as a transparent clock: the scope's newest sync and followUp carry a
// correction (their sum, saturated, is not 0), and one of them with a correction came from
// address (the sender of the device's peer-delay response) while naming another clock as
// its source. Caller holds the data lock.
bool forwardsCorrectedSyncs(const Scope& scope, const Device& device, const std::string& address);
// Queues the removal of a placeholder on the service's model worker, which re-resolves it
// by id under both locks. A null service does nothing. Caller holds the data lock.
void scheduleInstanceRemoval(Quorvane* service, Instance* instance);

// The element form of the instance lists (the full view with the list index).
nlohmann::json listElementJson(const Instance& instance, std::int64_t index);

template <typename Predicate>
void PeerList::eraseIf(Predicate drop)
{
    std::erase_if(entries, [&drop](const PeerEntry& entry) {
        if (!drop(entry))
            return false;
        mention(entry, -1);
        return true;
    });
}

} // namespace qv2::model
