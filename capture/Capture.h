// One source of captured frames: a live interface (libpcap), a capture file to import, or
// another instance of the service that forwards what it captures. The service keeps every
// Capture in its owning list and deletes it to stop it. Each Capture runs a capture thread
// (CaptureThread.cpp) that reads frames and hands them to handlePacket, which builds the
// Packet, applies the filters and passes the survivors to Quorvane::onPacket.
//
// Locks: the filters are set before start and never change, so handlePacket reads them
// without a lock. running, pcapHandle, socket, sourceName and the time-stamp flags are
// guarded by the data lock. The capture thread holds no lock while it reads and only ever
// tries the state lock, because stopCaptures deletes captures while holding it. A
// capture-file import builds and hands over its packets in short batches, each under one
// hold of the data lock; so does a live capture's intake thread, fed by the capture thread
// through a bounded hand-over (LiveCapture.cpp), so that reading never waits for the model.
#pragma once

#include <pcap/pcap.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "capture/CaptureLosses.h"
#include "capture/CaptureSettings.h"
#include "capture/CaptureWatch.h"
#include "capture/OwnRequests.h"
#include "capture/Packet.h"

namespace qv2 {
class Quorvane;
}

namespace qv2::capture {

class LiveHandOver;
struct StagedBatch;

// The read time-out of a live capture (in immediate mode frames come at once): also how
// long the ring must stay empty before a loss episode is taken to have ended.
inline constexpr int liveBlockTimeoutMs = 100;

struct CaptureType {
    enum : std::int32_t { interface = 0, remote = 1, file = 2 };
};

// The pcap filter of live interfaces and capture files.
inline constexpr const char* captureFilter =
    "ether proto 0x88f7 or ether proto 0x892f or udp portrange 319-320 or "
    "(vlan && (ether proto 0x88f7 or ether proto 0x892f or udp portrange 319-320))";

// A frame's capture time in real-time nanoseconds (its fraction in ns or in µs).
std::int64_t frameCaptureTime(const pcap_pkthdr& header, bool nanosecondPrecision);
// When a frame arrived, for the ageing of its sender (real-time ns): its capture time, which
// a backlog read after a stall of the monitor keeps, when that is a software time stamp of
// this host's clock (flags: PacketFlag bits) no later than its reading at read and not
// absurdly older; else read. An adapter's or a remote peer's stamp may be on another clock.
std::int64_t arrivalTime(std::int64_t captured, std::int64_t read, std::uint8_t flags);

class Capture {
public:
    // A live interface (type interface) or a capture file (type file), default settings.
    Capture(std::int32_t type, const std::string& name, const std::string& alias, std::uint16_t segmentID);
    // A remote instance; encType 0 none, 1 AES-256 with the 32-character key.
    Capture(const std::string& host, std::uint32_t port, std::int32_t encType, const std::string& encKey,
            const std::string& alias, std::uint16_t segmentID);
    // A live interface with every setting.
    Capture(const std::string& name, const std::string& alias, std::uint16_t segmentID,
            const ManagementSettings& management, const MonitorSettings& echolineMonitor, bool captureTimeOffsets,
            std::int32_t versionFilter, const std::string& subdomainFilter, std::int16_t domainFilter,
            std::int32_t protocolFilter, const std::vector<std::string>& addressFilter,
            const std::array<bool, 16>& messageFilter, std::int32_t actionFilter, bool promiscuousMode,
            bool hardwareTimestamps, bool noMeasurements);
    // Stops the capture: running false, the pcap loop broken; joins its threads without the
    // data lock. The caller must not hold the data lock; holding the state lock is fine.
    ~Capture();
    Capture(const Capture&) = delete;
    Capture& operator=(const Capture&) = delete;

    // A pcap handle or the remote socket is open. Takes the data lock.
    bool isActive();
    // running and the capture thread exists. Takes the data lock.
    bool isRunning();
    // The source was opened (it may have been read to its end since). Takes the data lock.
    bool hasStarted();
    // The configured interface name, file path or remote host.
    const std::string& name() const { return name_; }
    // The host for a remote capture, else sourceName. Takes the data lock.
    std::string displayName();
    // remoteInterval when set, else the management interval. Takes the data lock.
    std::uint32_t managementInterval();
    // No management messages are sent, or loopback is allowed. Takes the data lock.
    bool isLoopbackAllowed();
    // The text equals an entry of addressFilter. Takes the data lock.
    bool matchesAddressFilter(const std::string& address);

    // One frame: build the Packet, filter it, hand it to the service. Capture thread only,
    // no lock held (a remote capture's packets; live and file frames go in batches).
    void handlePacket(const pcap_pkthdr* header, const std::uint8_t* bytes);
    // Builds the Packet of one frame and applies the filters: the packet, or null when it
    // was invalid or filtered out (and deleted). Capture thread; the data lock may be held.
    Packet* buildPacket(const pcap_pkthdr& header, const std::uint8_t* bytes, const SourceName& source,
                        std::uint16_t segment, std::uint8_t flags);
    // The pcap callback; user is the Capture.
    static void onFrame(u_char* user, const pcap_pkthdr* header, const u_char* bytes);

    // Caller holds the data lock.
    nlohmann::json toJson(std::int64_t index) const;

    // The Echoline Monitor's time-out pass: requests older than 1 s are dropped; a node
    // whose requests in its current form time out three times running switches form.
    // Monitor thread.
    static void expireMonitorRequests(std::vector<MonitorNode>& nodes, std::int64_t now);

    std::uint64_t id = 0;
    const std::int32_t type;
    bool running = false;                 // dataMutex
    std::string sourceName;               // dataMutex; capture thread for remote captures
    std::string alias;
    std::uint16_t segmentID;
    std::uint32_t port = 0;
    std::int32_t encType = -1;
    std::string encKey;
    std::int32_t versionFilter = 0;
    std::string subdomainFilter;
    std::int16_t domainFilter = -1;
    std::int32_t protocolFilter = 0;
    std::vector<std::string> addressFilter;
    std::array<bool, 16> messageFilter;
    std::int32_t actionFilter = 5;
    bool promiscuousMode = true;
    bool noMeasurements = false;
    bool hardwareTimestamps = false;
    bool hardwareTimestampsInUse = false; // dataMutex
    bool nanosecondPrecision = false;     // dataMutex
    pcap_t* pcapHandle = nullptr;         // dataMutex
    int socket = -1;                      // dataMutex
    ManagementSettings management;
    // The time this capture's source has watched, kept by the service across restarts; set
    // before the threads start, never changed after.
    std::shared_ptr<CaptureWatch> watch;
    OwnRequests ownRequests;              // written by the management thread, read by the capture thread
    std::uint32_t remoteInterval = 0;     // capture thread
    SourceName packetSource;              // dataMutex; sourceName, shared by the packets
    std::int64_t lastFrameAt = 0;         // dataMutex; real time the newest frame was handled
    std::int64_t linkLostSince = 0;       // dataMutex; real time its link was lost, 0 while up
    // What the model has read of this capture, so that its ports' silence is measured on
    // that rather than on the wall clock (CaptureBacklog.cpp).
    std::int64_t handedThrough = 0;       // dataMutex; arrival time of the newest frame fully handed over
    std::int64_t frameInHand = 0;         // dataMutex; arrival time of the frame being handed over
    std::atomic<bool> peerFramesHeld{false};  // remote: frames read from the peer, not all handed over
    std::atomic<std::size_t> liveFramesWaiting{0};  // live: frames read from the ring, not yet in the model
    // Whether frames wait that the model has not read: queued in the kernel, on the way from
    // the peer, or in hand. Caller holds the data lock.
    bool hasBacklog() const;
    // The latest time the ports heard through this capture may be judged at: now while
    // nothing waits, else the arrival time (arrivalTime) of the newest frame the model has read.
    // Caller holds the data lock.
    std::int64_t agingBound(std::int64_t now) const;
    std::string remoteSourceSeen;         // capture thread; the peer's source name of the last packet
    bool remoteSourceKnown = false;       // capture thread
    MonitorSettings echolineMonitor;
    bool captureTimeOffsets = false;

private:
    // sourceName and the handle every packet of this capture shares. Caller holds the data lock.
    void setSourceName(const std::string& name);

    void start();
    void captureThread();
    // Joins the PTP groups and sends management GETs (ManagementSender.cpp).
    void managementThread();
    // The Echoline Monitor (EcholineMonitor.cpp).
    void monitorThread();
    // Live and file: open, configure and filter the pcap handle. Data lock held.
    pcap_t* openPcap();
    // A capture file opened through a large read buffer (fileBuffer); null on any failure.
    pcap_t* openBufferedFile(char* error);
    // A management answer to a request this capture sent (OwnRequests.cpp).
    bool answersOwnRequest(const Packet& packet) const;
    // PacketFlag bits of this capture's packets. Caller holds the data lock.
    std::uint8_t packetFlags() const;
    // How a packet of this capture reaches the model (its ordinal and losses on a live
    // capture). Capture thread.
    Arrival arrivalOf(const Packet& packet, std::uint64_t ordinal, const CaptureLosses* losses);
    // A capture file read to its end in batches (see CaptureThread.cpp). True when the
    // file ended or failed, false when the capture was stopped.
    bool importFile(Quorvane& service, pcap_t* handle);
    // Hands a batch of frames to the model in short holds of the data lock; losses (live
    // captures) marks each packet's place for the model and publishes the lost frames.
    // False when the capture was stopped; handed, when given, gets the number of the batch's
    // frames handed over (all of them unless it was stopped).
    bool feedModel(Quorvane& service, const StagedBatch& staged, const CaptureLosses* losses,
                   std::size_t* handed = nullptr);
    // Live (LiveCapture.cpp): the reader of the ring until the capture stops; it runs the
    // intake thread, which hands the frames over.
    void readLive(Quorvane* service, pcap_t* handle);
    void takeLive(Quorvane& service, LiveHandOver& handOver, CaptureLosses& losses);
    void takeWaiting(Quorvane* service, LiveHandOver& handOver, CaptureLosses& losses);
    // Live, at a stop: what the ring still holds is read and counted lost, as is what the
    // hand-over holds (by the intake, or here without one); the open loss episode is logged
    // and the counts published.
    void endLive(Quorvane* service, pcap_t* handle, LiveHandOver& handOver, CaptureLosses& losses,
                 std::thread& intake, std::uint64_t newest);
    // Adds the losses counted since the last call to the dataset's statistics. Data lock held.
    void publishLosses(Quorvane& service, const CaptureLosses& losses);
    // Remote: the client until the capture stops.
    void runRemoteClient();
    void raiseCaptureEvent(std::int32_t kind, std::int32_t severity);

    std::string name_;
    std::thread captureThreadHandle;
    std::thread managementThreadHandle;
    std::thread monitorThreadHandle;
    bool remoteEstablished = false;       // capture thread
    std::unique_ptr<char[]> fileBuffer;   // capture thread; the open capture file's stdio buffer
    bool started = false;                 // dataMutex
    std::atomic<bool> stopRequested{false}; // set by the destructor; the live reader polls it
    LossCounts publishedLosses;           // dataMutex; live: losses already in the statistics
};

} // namespace qv2::capture
