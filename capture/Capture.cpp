/*
 * Starts and stops one source of frames and turns its raw frames into filtered packets for the
 * service. Every constructor ends in start, which takes an id, fetches the source's watch and
 * launches the threads; the destructor signals those threads, joins them and then removes the
 * capture's address from the service's events. handlePacket copies the shared state under the data
 * lock, has buildPacket parse and filter the frame after that guard has ended, and gives a
 * survivor to the service with the Arrival that arrivalOf makes.
 */
#include "capture/Capture.h"

#include <system_error>

#include "capture/Packet.h"
#include "capture/PtpVocabulary.h"
#include "core/ConfigVocabulary.h"
#include "core/Quorvane.h"
#include "event/Event.h"
#include "foundation/Logger.h"
#include "foundation/Memory.h"
#include "foundation/WallClock.h"

namespace qv2::capture {

namespace {

// Process-wide, never reset; dataMutex.
std::uint64_t captureCounter = 0;

std::array<bool, 16> allKinds()
{
    // A local std::array of bool starts with indeterminate values, so the fill is what makes
    // message kinds 0 to 15 all pass the filter.
    std::array<bool, 16> kinds;
    kinds.fill(true);
    return kinds;
}

} // namespace

Capture::Capture(std::int32_t type, const std::string& name, const std::string& alias, std::uint16_t segmentID)
    : type(type), alias(alias), segmentID(segmentID), messageFilter(allKinds()), name_(name)
{
    // Set before start, because start may launch the monitor thread; the constructor with every
    // setting takes this interval from its caller instead.
    echolineMonitor.knownNodes.interval = 15;
    start();
}

Capture::Capture(const std::string& host, std::uint32_t port, std::int32_t encType, const std::string& encKey,
                 const std::string& alias, std::uint16_t segmentID)
    : type(CaptureType::remote), alias(alias), segmentID(segmentID), port(port), encType(encType), encKey(encKey),
      messageFilter(allKinds()), name_(host)
{
    echolineMonitor.knownNodes.interval = 15;
    start();
}

Capture::Capture(const std::string& name, const std::string& alias, std::uint16_t segmentID,
                 const ManagementSettings& management, const MonitorSettings& echolineMonitor,
                 bool captureTimeOffsets, std::int32_t versionFilter, const std::string& subdomainFilter,
                 std::int16_t domainFilter, std::int32_t protocolFilter,
                 const std::vector<std::string>& addressFilter, const std::array<bool, 16>& messageFilter,
                 std::int32_t actionFilter, bool promiscuousMode, bool hardwareTimestamps, bool noMeasurements)
    : type(CaptureType::interface), alias(alias), segmentID(segmentID), versionFilter(versionFilter),
      subdomainFilter(subdomainFilter), domainFilter(domainFilter), protocolFilter(protocolFilter),
      addressFilter(addressFilter), messageFilter(messageFilter), actionFilter(actionFilter),
      promiscuousMode(promiscuousMode), noMeasurements(noMeasurements), hardwareTimestamps(hardwareTimestamps),
      management(management), echolineMonitor(echolineMonitor), captureTimeOffsets(captureTimeOffsets), name_(name)
{
    start();
}

void Capture::start()
{
    // Held while the threads start: their first step takes it, so none sees a half-built capture.
    auto data = lockData();
    // Incremented under the data lock, so captures created at the same time still get different
    // ids; the first one gets 0.
    id = captureCounter++;
    switch (type) {
    case CaptureType::interface:
        if (alias.empty())
            qlog().debug("Initiating live capture on interface %s", name_.c_str());
        else
            qlog().debug("Initiating live capture on interface %s (%s)", name_.c_str(), alias.c_str());
        break;
    case CaptureType::file:
        qlog().debug("Initiating import of capture file %s", name_.c_str());
        break;
    default:
        if (alias.empty())
            qlog().debug("Initiating PTP Quorvane remote connection %s:%d", name_.c_str(), static_cast<int>(port));
        else
            qlog().debug("Initiating PTP Quorvane remote connection %s:%d (%s)", name_.c_str(),
                         static_cast<int>(port), alias.c_str());
        break;
    }
    // An import switches both on whatever the member defaults say, unless measurements are off.
    // This must come before the threads start, since they may read the settings at once.
    if (type == CaptureType::file && !noMeasurements) {
        captureTimeOffsets = true;
        hardwareTimestamps = true;
    }
    // The source's watch outlives this capture: a restart is a gap in it, no new start.
    const std::string key = std::to_string(type) + ":" + name_ + (type == CaptureType::remote ? ":" + std::to_string(port) : "");
    // The key names the source, not this object: interface eth0 gives 0:eth0, and a remote host
    // peer on port 2000 gives 1:peer:2000. A second capture of the same source therefore asks for
    // the same watch.
    Quorvane* service = Quorvane::getInstance();
    // Without a service the capture gets a watch of its own, so that arrivalOf and the destructor
    // can use the pointer without a null test.
    watch = service ? service->captureWatch(key) : std::make_shared<CaptureWatch>();
    watch->attach(this);
    running = true;
    try {
        captureThreadHandle = std::thread(&Capture::captureThread, this);
        // Only a live interface gets the other two threads; a file or remote capture leaves their
        // handles unjoinable, which the destructor's joinable test allows for.
        if (type == CaptureType::interface) {
            managementThreadHandle = std::thread(&Capture::managementThread, this);
            if (echolineMonitor.enabled && !noMeasurements)
                monitorThreadHandle = std::thread(&Capture::monitorThread, this);
        }
    } catch (const std::system_error& e) {
        // The exception must not leave the constructor: a thread started before the failure would
        // still be joinable, and destroying its handle would end the process. The object stays
        // valid with running false, and the destructor joins whatever did start.
        running = false;
        qlog().error("Could not initiate capture: %s (%d)", e.what(), e.code().value());
    }
    // Counts the object alone, not what its strings and vectors allocate. It is charged even after
    // a failed thread start, because the destructor takes off the same amount in every case.
    chargeMemory(sizeof(*this));
}

// Works in three steps: signal under the data lock, join without it, then clear the events under
// it again. The events come last because a thread may still raise one that points to this capture
// until it has been joined.
Capture::~Capture()
{
    {
        auto data = lockData();
        switch (type) {
        case CaptureType::interface:
            if (alias.empty())
                qlog().debug("Stopping live capture on interface %s", name_.c_str());
            else
                qlog().debug("Stopping live capture on interface %s (%s)", name_.c_str(), alias.c_str());
            break;
        case CaptureType::file:
            qlog().debug("Destructing file capture (%s)", name_.c_str());
            break;
        default:
            if (alias.empty())
                qlog().debug("Disconnecting from PTP Quorvane remote connection %s:%d", name_.c_str(),
                             static_cast<int>(port));
            else
                qlog().debug("Disconnecting from PTP Quorvane remote connection %s:%d (%s)", name_.c_str(),
                             static_cast<int>(port), alias.c_str());
            break;
        }
        running = false;
        stopRequested = true;
        // Makes a running pcap loop return; setting running alone would not interrupt it. The
        // handle is tested and used under one hold of the lock that guards it.
        if (pcapHandle)
            pcap_breakloop(pcapHandle);
        // From here on it reads nothing: its ports wait, unaged, for the next capture there.
        watch->stopped(realtimeNanoseconds());
        watch->detach(this);
    }
    // Joined without the data lock: the threads take it on their way out.
    for (std::thread* thread : {&captureThreadHandle, &managementThreadHandle, &monitorThreadHandle})
        if (thread->joinable())
            thread->join();
    {
        // Events outlive their capture: they must not keep its address.
        auto data = lockData();
        if (Quorvane* service = Quorvane::getInstance())
            for (event::Event* event : service->events.items())
                if (event->capture == this)
                    event->capture = nullptr;
    }
    unchargeMemory(sizeof(*this));
}

// Tells whether the source is open, not whether the thread runs: when start returns, running can
// be true while the handle is still null and the socket still -1.
bool Capture::isActive()
{
    auto data = lockData();
    return pcapHandle != nullptr || socket >= 0;
}

bool Capture::isRunning()
{
    // A thread stays joinable after its function has returned, until it is joined, so the second
    // test only rules out a thread that was never started.
    auto data = lockData();
    return running && captureThreadHandle.joinable();
}

bool Capture::hasStarted()
{
    auto data = lockData();
    return started;
}

// Returns a copy, because the guard ends with the call and sourceName may be replaced afterwards.
std::string Capture::displayName()
{
    auto data = lockData();
    return type == CaptureType::remote ? name_ : sourceName;
}

std::uint32_t Capture::managementInterval()
{
    auto data = lockData();
    // Zero means not set: a remoteInterval of 30 wins over a management interval of 60, and 0
    // falls back to 60. buildPacket writes the result into management answers.
    return remoteInterval != 0 ? remoteInterval : management.interval;
}

bool Capture::isLoopbackAllowed()
{
    auto data = lockData();
    return !management.enabled || management.loopback;
}

// Compares text exactly, so two spellings of one address do not match. An empty list gives false,
// which is why buildPacket tests for emptiness before it calls this.
bool Capture::matchesAddressFilter(const std::string& address)
{
    auto data = lockData();
    for (const std::string& entry : addressFilter)
        if (entry == address)
            return true;
    return false;
}

// Static because pcap calls a plain function; the user pointer given to the pcap loop must be this
// Capture, as the cast is unchecked.
void Capture::onFrame(u_char* user, const pcap_pkthdr* header, const u_char* bytes)
{
    reinterpret_cast<Capture*>(user)->handlePacket(header, bytes);
}

// The bits also steer timing: arrivalTime ignores the capture time when the remote or hardware bit
// is set.
std::uint8_t Capture::packetFlags() const
{
    std::uint8_t flags = 0;
    if (type == CaptureType::remote)
        flags |= PacketFlag::remote;
    if (type == CaptureType::file)
        flags |= PacketFlag::fromFile;
    if (nanosecondPrecision)
        flags |= PacketFlag::nanosecondPrecision;
    if (hardwareTimestampsInUse)
        flags |= PacketFlag::hardwareTimestamp;
    return flags;
}

void Capture::handlePacket(const pcap_pkthdr* header, const std::uint8_t* bytes)
{
    if (!header || !bytes)
        return;
    std::uint8_t flags;
    SourceName source;
    std::uint16_t segment;
    {
        // Copied in one hold so that flags, source and segment belong together, and the packet can
        // then be built without keeping other threads waiting.
        auto data = lockData();
        flags = packetFlags();
        source = packetSource;
        segment = segmentID;
        lastFrameAt = realtimeNanoseconds();
        // Frames are handled one by one: the one before this one is in the model.
        handedThrough = frameInHand;
        // Set before filtering, so dropped frames count as read too. With a frame captured at 5 s
        // and read at 9 s, the remote or hardware bit gives 9 s and a software stamp gives 5 s. If
        // the next frame has 12 s, handedThrough becomes 9 s, and agingBound stays there while a
        // backlog remains.
        frameInHand = arrivalTime(frameCaptureTime(*header, nanosecondPrecision), lastFrameAt, flags);
    }
    Packet* packet = buildPacket(*header, bytes, source, segment, flags);
    if (!packet)
        return;
    Quorvane* service = Quorvane::getInstance();
    // With no service to take the packet, it has to be freed here.
    if (!service) {
        delete packet;
        return;
    }
    // This path numbers no frames and tracks no losses, hence ordinal 0 and a null pointer.
    service->onPacket(packet, arrivalOf(*packet, 0, nullptr));
}

// The Arrival holds a plain pointer to the watch and does not keep it alive; the capture's shared
// pointer does. The cycle is looked up only for an answer to an own request with a nonzero
// interval, both of which buildPacket can set.
Arrival Capture::arrivalOf(const Packet& packet, std::uint64_t ordinal, const CaptureLosses* losses)
{
    Arrival arrival{watch.get(), id, ordinal, losses, 0, 0};
    // An answer to our requests names the cycle it answers: a live capture's sender numbers
    // them; a remote peer's are known from the answers.
    if ((packet.flags & PacketFlag::answersOwnRequest) != 0 && packet.interval != 0)
        arrival.cycle = type == CaptureType::remote
                            ? watch->answeredCycle(packet.sequenceId(), nanosecondsOf(packet.captureTimestamp()),
                                                   packet.interval)
                            : watch->cycleOf(packet.sequenceId());
    return arrival;
}

// Validity is tested first, since the filters after it read decoded fields. Each filter has a
// value that turns it off, and a packet must pass all of them; the caller then owns it.
Packet* Capture::buildPacket(const pcap_pkthdr& header, const std::uint8_t* bytes, const SourceName& source,
                             std::uint16_t segment, std::uint8_t flags)
{
    auto* packet = Packet::create(source, segment, header, bytes, flags);
    // Every rejection goes through here, so no early return leaks the packet.
    const auto drop = [packet]() -> Packet* {
        delete packet;
        return nullptr;
    };
    if (!packet->isValid()) {
        qlog().trace("Invalid packet (of unknown protocol, version or message type) received via %s",
                     packet->source.c_str());
        return drop();
    }
    const bool request = packet->isManagementRequest();
    // Drops this host's own probe requests when loopback is not allowed; requests from other
    // hosts, and all answers, go on to the filters.
    if (request && packet->isFromOwnProbe() && !isLoopbackAllowed() && packet->isSentByThisHost())
        return drop();
    // Both 0 and any mean no version filter.
    if (versionFilter != 0 && versionFilter != PtpVersion::any && versionFilter != packet->version)
        return drop();
    if (packet->version == PtpVersion::v1) {
        if (!subdomainFilter.empty()) {
            const std::uint8_t* v1 = packet->ptpV1Header();
            // subdomain name: 16 bytes at offset 4 of the PTPv1 header, NUL padded
            std::string subdomain;
            // Stops at the first NUL or after 16 bytes: _DFLT followed by NUL gives five
            // characters. A filter text longer than 16 characters can therefore never match.
            if (v1)
                for (int i = 4; i < 20 && v1[i]; ++i)
                    subdomain.push_back(static_cast<char>(v1[i]));
            if (!v1 || subdomain != subdomainFilter)
                return drop();
        }
    } else if (domainFilter != -1 && packet->domainNumber() != domainFilter) {
        // Reached only by packets that are not PTPv1; -1 turns the filter off, while 0 is a real
        // domain and drops domain 1.
        return drop();
    }
    if (protocolFilter != 0 && protocolFilter != Transport::any && protocolFilter != packet->protocol)
        return drop();
    // matchesAddressFilter takes the data lock although a batch may already hold it here, so that
    // lock must stay re-entrant.
    if (!addressFilter.empty() && !matchesAddressFilter(packet->sourceAddress()))
        return drop();
    // The range test must come before the index, as the array has just 16 entries.
    if (packet->messageKind < 0 || packet->messageKind > 15 || !messageFilter[packet->messageKind])
        return drop();
    if (packet->messageKind == MessageKind::management) {
        if (actionFilter != ManagementAction::invalid) {
            bool pass = false;
            if (packet->version == PtpVersion::v1) {
                // For PTPv1 only the direction is compared: a get filter passes requests, any
                // other action passes everything but requests.
                pass = request ? actionFilter == ManagementAction::get : actionFilter != ManagementAction::get;
            } else if (packet->bodyOffset != 0 && packet->data() && packet->bodyOffset + 12u < packet->capLen()) {
                // The action is the low four bits of body byte 12, so 0xF2 counts as 2. With a
                // bodyOffset of 80, byte 92 is read only if at least 93 bytes were captured; a
                // shorter frame fails the filter.
                pass = (packet->data()[packet->bodyOffset + 12] & 0x0F) == actionFilter;
            }
            if (!pass)
                return drop();
        }
        if (!request) {
            const std::uint32_t interval = managementInterval();
            if (interval != 0)
                packet->interval = interval;
            // arrivalOf relies on this flag to find the request cycle that the answer belongs to.
            if (answersOwnRequest(*packet))
                packet->flags |= PacketFlag::answersOwnRequest;
        }
    }
    return packet;
}

// Changes both forms together: displayName reads the string, while handlePacket copies the handle
// into its packets.
void Capture::setSourceName(const std::string& name)
{
    sourceName = name;
    packetSource = SourceName(name);
}

void Capture::raiseCaptureEvent(std::int32_t kind, std::int32_t severity)
{
    // The event keeps this capture's address, which the destructor later sets to null. Without a
    // service no event is created.
    if (Quorvane* service = Quorvane::getInstance())
        service->addEvent(new event::Event(kind, severity, this), true);
}

nlohmann::json Capture::toJson(std::int64_t index) const
{
    nlohmann::json out = {{"id", id}};
    // A negative index leaves the field out.
    if (index >= 0)
        out["_index"] = index;
    switch (type) {
    case CaptureType::interface:
        out["type"] = "interface";
        out["name"] = name_;
        if (!alias.empty())
            out["alias"] = alias;
        out["management"] = management.toJson();
        out["echolineMonitor"] = echolineMonitor.toJson();
        out["captureTimeOffsets"] = captureTimeOffsets;
        // Reports what is in use, which can differ from the hardwareTimestamps setting that was
        // asked for.
        out["hardwareTimestamps"] = hardwareTimestampsInUse;
        out["noMeasurements"] = noMeasurements;
        break;
    case CaptureType::file:
        out["type"] = "file";
        out["file"] = name_;
        break;
    case CaptureType::remote:
        out["type"] = "remote";
        out["host"] = name_;
        out["port"] = port;
        out["encType"] = encryptionName(encType);
        if (encType != 0)
            out["encKey"] = encKey;
        if (!alias.empty())
            out["alias"] = alias;
        break;
    default:
        out["type"] = "invalid";
        break;
    }
    return out;
}

} // namespace qv2::capture
