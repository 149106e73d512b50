// The Echoline Monitor of a live capture: unicast reverse-PTP requests to chosen PTPv2
// nodes, whose Sync, Follow_Up and Delay_Resp answers give the four stamps of an exchange;
// offset and mean path delay go into the measuredOffset and measuredDelay series of the
// node's instance. The thread body is Capture::monitorThread (EcholineMonitor.cpp); the
// parts here are pure or own one socket, so they can be tested alone.
#pragma once

#include <linux/ethtool.h>

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "capture/CaptureSettings.h"

namespace qv2::capture {

// --- Time-stamp mode ---------------------------------------------------------------

// The kernel's time-stamping information of an interface; false when it cannot be read.
// Tests install their own to try the modes a device would offer; null restores the
// inventory's record. Any thread; installed before the capture starts.
using TimestampInfoSource = std::function<bool(const std::string& interfaceName, ethtool_ts_info& info)>;
void setTimestampInfoSource(TimestampInfoSource source);

// Hardware when wanted and offered (TX on, TX/RX/raw hardware stamps); -1 when wanted but
// not offered; else Socket with software TX and RX stamps, else System.
std::int32_t chooseTimestampMode(bool hardwareWanted, const ethtool_ts_info& info);

// Adapter time stamping of an interface for both families: reads the device's setting,
// then turns TX stamps on with an rx filter covering PTPv2 events of every transport
// (PTP_V2_EVENT when offered, else ALL). A wider filter already set is kept. fd is any
// socket. False with errno when the device refuses.
bool enableHardwareStamping(int fd, const std::string& interfaceName, std::uint32_t rxFilters);

// --- Sockets -------------------------------------------------------------------------

class EcholineMonitorSocket {
public:
    ~EcholineMonitorSocket() { close(); }

    // Opens and binds the socket (family AF_PACKET, AF_INET or AF_INET6; mode 0 for the
    // general sockets, else the time-stamp mode of the event socket). Logs a failure once
    // per failure streak. Monitor thread.
    bool openSock(const std::string& interfaceName, int interfaceIndex, int family, std::uint32_t rxFilters,
                  std::int32_t mode);
    // Not answered for long: opened more than 360 s ago and nothing received, or the last
    // answer more than 60 s old while nothing or something was sent since. now in ns.
    bool needsRenewal(std::int64_t now) const;
    void close();

    int socket = -1;
    std::int64_t openTime = 0;
    std::int64_t lastSend = 0;
    bool sent = false;
    std::int64_t lastReceive = 0;
    bool received = false;
    bool openLogged = false;
    bool errorLogged = false;
};

// --- Requests and answers --------------------------------------------------------------

constexpr std::size_t monitorRequestLength = 74;
constexpr std::size_t legacyMonitorRequestLength = 56;

// The request of either form, with domain and sequenceId 0.
std::vector<std::uint8_t> monitorRequestTemplate(const std::array<std::uint8_t, 6>& mac, std::uint16_t portNumber,
                                                 bool legacy);
void setMonitorRequest(std::vector<std::uint8_t>& request, std::uint8_t domain, std::uint16_t sequenceId);

// What became of one received message.
enum class ReplyResult {
    ignored,   // not an answer of ours: too short, no unicastFlag, other type, bad stamp
    noStamp,   // a Sync without a receive stamp: warned about and dropped
    unmatched, // no node or no pending request with its sequenceId
    matched,   // filed into its request
    complete,  // and the request now has all four stamps
};

struct ReplyOutcome {
    ReplyResult result = ReplyResult::ignored;
    MonitorNode* node = nullptr;
    std::size_t request = 0;  // index in node->requests
};

// Files one received message (the PTP message bytes) from sender (address text) into the
// pending request it answers. rxStamp: our receive stamp in ns, 0 when none. Known nodes
// are searched before specific ones. Monitor thread.
ReplyOutcome receiveReply(std::vector<MonitorNode>& known, std::vector<MonitorNode>& specific,
                          const std::uint8_t* bytes, std::size_t length, const std::string& sender,
                          std::int64_t rxStamp, std::int32_t mode);

// A completed request: under the data lock the node's instance in "current" gets both
// samples (when there is one); the result is logged; the request is removed and the
// node's time-outs cleared. The node's first completed exchange only primes it: no
// sample. Takes the data lock; monitor thread.
void finishExchange(MonitorNode& node, std::size_t request);

} // namespace qv2::capture
