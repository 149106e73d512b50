// The pure parts of the management-message sender (Capture::managementThread in
// ManagementSender.cpp): request templates, what a cycle asks, and its pacing. No I/O, no
// locks; any thread.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "capture/CaptureSettings.h"

namespace qv2::capture {

// Port number of this system's own requests for an interface at position (inventory
// position or operating-system index): 0xFF7F for 0, one more for each further position,
// wrapping within 0xFF7F..0xFFFE so that every one is recognised as our own (> 0xFF7E).
std::uint16_t ownRequestPortNumber(std::int64_t position);
// Clock identity of our own requests: MAC bytes 0-2, 0x29 0x03, MAC bytes 3-5.
std::array<std::uint8_t, 8> ownRequestClockIdentity(const std::array<std::uint8_t, 6>& mac);

constexpr std::size_t managementV2Length = 54;
constexpr std::size_t managementV1Length = 60;
using ManagementV2Message = std::array<std::uint8_t, managementV2Length>;
using ManagementV1Message = std::array<std::uint8_t, managementV1Length>;

// A PTPv2 management GET with domain 0, sequenceId 0 and managementId 0.
ManagementV2Message managementV2Template(const std::array<std::uint8_t, 6>& mac, std::uint16_t portNumber,
                                         bool unicast);
void setManagementV2(ManagementV2Message& message, std::uint8_t domain, std::uint16_t sequenceId,
                     std::uint16_t managementId);
// A PTPv1 management message with an empty subdomain, sequenceId 0 and key 0.
ManagementV1Message managementV1Template(const std::array<std::uint8_t, 6>& mac, std::uint16_t portNumber);
void setManagementV1(ManagementV1Message& message, const std::string& subdomain, std::uint16_t sequenceId,
                     std::uint8_t key);

// What one cycle asks, from the settings.
struct ManagementPlan {
    std::vector<std::uint16_t> ids;        // PTPv2 managementIds, in sending order
    std::vector<std::uint8_t> keys;        // PTPv1 managementMessageKeys
    std::vector<std::string> subdomains;   // PTPv1
    int firstDomain = 0;
    int lastDomain = 255;
};
ManagementPlan managementPlan(const ManagementSettings& settings);

// Phases of a cycle, in sending order; the IPv4 phase sends PTPv1 first, then PTPv2.
enum class ManagementPhase { ethernet, ipv4V1, ipv4V2, ipv6 };
// Milliseconds to sleep after each id or key of a phase (0 with flood).
int managementPauseMs(ManagementPhase phase, const ManagementSettings& settings, const ManagementPlan& plan);
// The longest a cycle's requests take to go out at interval seconds (ms, flood off): its
// answers come within this of each other, plus the time to answer.
std::int64_t managementCycleSpreadMs(std::uint32_t interval);

// The main loop's timetable: a cycle starts every interval seconds, measured from the start
// of the previous one, or at once when that cycle itself took longer (the first is due at
// once). Times are on the steady clock.
class ManagementPacer {
public:
    using Clock = std::chrono::steady_clock;
    explicit ManagementPacer(const ManagementSettings& settings);
    // How long from now until the next cycle is due; zero or less when it is due.
    Clock::duration untilDue(Clock::time_point now) const;
    // A cycle starts at start.
    void cycleStarted(Clock::time_point start);

private:
    Clock::duration interval;
    bool startedOnce = false;
    Clock::time_point lastStart;
};

} // namespace qv2::capture
