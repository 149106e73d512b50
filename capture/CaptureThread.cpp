// The capture thread of a Capture: live pcap loop, capture-file import, or the client of a
// remote-capture server. Sets up and ends under the data lock, reads without any lock.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <thread>

#include "capture/Capture.h"
#include "capture/FileReadAhead.h"
#include "capture/Inventory.h"
#include "capture/RemoteProtocol.h"
#include "core/ConfigVocabulary.h"
#include "core/Quorvane.h"
#include "foundation/Logger.h"
#include "foundation/Memory.h"
#include "foundation/WallClock.h"
#include "model/Instance.h"

namespace qv2::capture {

namespace {

// Long enough for a PTP frame with every TLV it may carry, jumbo frames aside.
constexpr int snapLength = 4096;
// Kernel ring of a live capture: slots of the snap length, some 7,000 frames. The reader
// empties it into the hand-over without waiting for any lock, so it need only cover the
// reader's own pauses, and a stop of the whole service: about a minute of a small network.
// (Without immediate mode libpcap packs frames into 128 blocks that the kernel closes at
// every time-out however few frames they hold: a stopped service lost frames of a three-
// clock network after 13 s.)
constexpr int captureBufferBytes = 32 << 20;

const char* systemError(int code)
{
    return std::strerror(code);
}

// A capture-file import hands its packets to the model in batches, each under one hold of
// the data lock instead of several per packet: at most this many packets, and none started
// after this long, so that request handlers and watchdogs get the lock every millisecond.
constexpr std::size_t importBatchPackets = 256;
constexpr auto importBatchTime = std::chrono::milliseconds(1);
constexpr std::size_t importClockEvery = 16;
// Frames are read ahead of the lock in batches of this many frames or about this many bytes:
// larger than a lock hold, so that the reader is woken rarely.
constexpr std::size_t importStagingFrames = 4096;
constexpr std::size_t importStagingBytes = 1 << 20;
// libpcap reads a record header and a frame per packet from a capture file: through the
// default buffer of one file-system block that is a system call every few dozen frames.
constexpr std::size_t fileBufferBytes = 1 << 20;

} // namespace

pcap_t* Capture::openPcap()
{
    char error[PCAP_ERRBUF_SIZE] = {};
    pcap_t* handle = nullptr;
    if (type == CaptureType::interface) {
        const net::NetworkInterface* record = nullptr;
        if (Quorvane* service = Quorvane::getInstance(); service && service->inventory)
            record = service->inventory->findByName(name_);
        handle = pcap_create(name_.c_str(), error);
        if (!handle) {
            qlog().error("Could not create capture handle on %s: %s", name_.c_str(), error);
            return nullptr;
        }
        const auto fail = [&](const char* text) {
            qlog().error(text, name_.c_str());
            pcap_close(handle);
            return nullptr;
        };
        if (pcap_set_snaplen(handle, snapLength) != 0)
            return fail("Could not set snapshot length on %s");
        if (promiscuousMode && pcap_set_promisc(handle, 1) != 0)
            return fail("Could not set promiscuous mode on %s");
        if (pcap_set_timeout(handle, liveBlockTimeoutMs) != 0)
            return fail("Could not set capture timeout on %s");
        // Each frame reaches the reader as it comes: the watchdog sees a waiting frame as one.
        if (pcap_set_immediate_mode(handle, 1) != 0)
            return fail("Could not set immediate mode on %s");
        if (pcap_set_buffer_size(handle, captureBufferBytes) != 0)
            qlog().warning("Could not set the capture buffer size on %s", name_.c_str());
        if (!noMeasurements && hardwareTimestamps) {
            const std::uint32_t offered = record ? record->timestampTypes : 0;
            int status = PCAP_WARNING_TSTAMP_TYPE_NOTSUP;
            if (offered & (1u << PCAP_TSTAMP_ADAPTER)) {
                status = pcap_set_tstamp_type(handle, PCAP_TSTAMP_ADAPTER);
                hardwareTimestampsInUse = status == 0;
            }
            if (!hardwareTimestampsInUse && (offered & (1u << PCAP_TSTAMP_ADAPTER_UNSYNCED))) {
                status = pcap_set_tstamp_type(handle, PCAP_TSTAMP_ADAPTER_UNSYNCED);
                hardwareTimestampsInUse = status == 0;
            }
            if (!hardwareTimestampsInUse)
                qlog().warning("Could not enable hardware timestamps on %s: %s", name_.c_str(),
                               pcap_statustostr(status));
        }
        if (pcap_set_tstamp_precision(handle, PCAP_TSTAMP_PRECISION_NANO) == 0)
            nanosecondPrecision = true;
        const int status = pcap_activate(handle);
        if (status > 0 && status <= 3) {
            qlog().warning("%s", pcap_geterr(handle));
        } else if (status < 0) {
            qlog().error("%s", pcap_geterr(handle));
            pcap_close(handle);
            return nullptr;
        }
    } else {
        handle = openBufferedFile(error);
        if (!handle)
            handle = pcap_open_offline_with_tstamp_precision(name_.c_str(), PCAP_TSTAMP_PRECISION_NANO, error);
        if (handle) {
            nanosecondPrecision = true;
        } else {
            handle = pcap_open_offline(name_.c_str(), error);
            if (!handle) {
                qlog().error("%s", error);
                return nullptr;
            }
        }
        hardwareTimestampsInUse = hardwareTimestamps;
    }
    bpf_program program;
    if (pcap_compile(handle, &program, captureFilter, 1, PCAP_NETMASK_UNKNOWN) != 0) {
        qlog().error("%s", pcap_geterr(handle));
        pcap_close(handle);
        return nullptr;
    }
    const bool filtered = pcap_setfilter(handle, &program) == 0;
    pcap_freecode(&program);
    if (!filtered) {
        qlog().error("%s", pcap_geterr(handle));
        pcap_close(handle);
        return nullptr;
    }
    return handle;
}

pcap_t* Capture::openBufferedFile(char* error)
{
    FILE* file = std::fopen(name_.c_str(), "rb");
    if (!file)
        return nullptr;
    fileBuffer.reset(new (std::nothrow) char[fileBufferBytes]);
    if (fileBuffer)
        std::setvbuf(file, fileBuffer.get(), _IOFBF, fileBufferBytes);
    if (pcap_t* handle = pcap_fopen_offline_with_tstamp_precision(file, PCAP_TSTAMP_PRECISION_NANO, error))
        return handle;
    // Opened again by name, for libpcap's own message.
    std::fclose(file);
    fileBuffer.reset();
    return nullptr;
}

void Capture::captureThread()
{
    if (type == CaptureType::remote) {
        // Give a freshly started peer time to listen; a stop cuts the pause short.
        for (int i = 0; i < 20 && isRunning(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    bool fileEnded = false;
    pcap_t* handle = nullptr;
    {
        auto data = lockData();
        hardwareTimestampsInUse = false;
        nanosecondPrecision = false;
        bool ready = true;
        if (type == CaptureType::remote) {
            in_addr ipv4;
            if (!isValidAddress(name_)) {
                qlog().error("Could not connect to remote server %s: Invalid address!", name_.c_str());
                ready = false;
            } else if (inet_pton(AF_INET, name_.c_str(), &ipv4) != 1) {
                // The client connects over IPv4 only: retrying another family never succeeds.
                qlog().error("Could not connect to remote server %s: only IPv4 addresses are supported!",
                             name_.c_str());
                ready = false;
            }
        } else {
            handle = openPcap();
            ready = handle != nullptr;
            // The live reader waits in poll itself, so that it sees a stop without a frame.
            // Set before the handle is shared: libpcap closes its break-loop descriptor
            // here, which a stop on another thread would otherwise write to.
            char error[PCAP_ERRBUF_SIZE] = {};
            if (ready && type == CaptureType::interface && pcap_setnonblock(handle, 1, error) != 0)
                qlog().warning("%s", error);
            pcapHandle = handle;
        }
        if (!ready) {
            running = false;
            return;
        }
        started = true;
        // Watching from now: a gap since the previous capture of this source ends here.
        watch->started(realtimeNanoseconds());
        std::string source = alias;
        if (source.empty() && type == CaptureType::interface)
            if (Quorvane* service = Quorvane::getInstance(); service && service->inventory)
                if (const net::NetworkInterface* record = service->inventory->findByName(name_))
                    source = record->friendlyName;
        setSourceName(source.empty() ? name_ : source);
        if (type != CaptureType::remote) {
            remoteInterval = 0;
            raiseCaptureEvent(EventKind::captureStarted, EventSeverity::info);
        }
    }

    Quorvane* service = Quorvane::getInstance();
    if (type == CaptureType::remote) {
        runRemoteClient();
    } else if (type == CaptureType::file && service) {
        fileEnded = importFile(*service, handle);
    } else if (type == CaptureType::interface) {
        readLive(service, handle);
    }

    if (fileEnded && isRunning() && service)
        service->computeImportRates();
    auto data = lockData();
    if (type != CaptureType::remote || remoteEstablished)
        raiseCaptureEvent(EventKind::captureStopped, EventSeverity::info);
    remoteEstablished = false;
    socket = -1;
    pcapHandle = nullptr;
    if (handle)
        pcap_close(handle);
    fileBuffer.reset();
    running = false;
}

bool Capture::importFile(Quorvane& service, pcap_t* handle)
{
    // Read ahead without a lock, on a thread of its own: the file may sit on a slow disk,
    // and the model works on one batch while the next is read.
    FileReadAhead reading(handle, importStagingFrames, importStagingBytes);
    int result = 1;
    while (result == 1) {
        StagedBatch* staged = reading.next();
        if (!staged)
            break;
        result = staged->result;
        if (!feedModel(service, *staged, nullptr))
            return false;
        reading.release(staged);
    }
    // The end of the file, or a damaged one (the same error on every further read). The
    // reader has stopped with that batch: the handle is ours again.
    if (result == PCAP_ERROR)
        qlog().error("%s", pcap_geterr(handle));
    return true;
}

bool Capture::feedModel(Quorvane& service, const StagedBatch& staged, const CaptureLosses* losses, std::size_t* handed)
{
    std::vector<Packet*> held;  // built, waiting for their dump records
    std::vector<std::uint64_t> heldOrdinals;
    const auto take = [&](Packet* packet, std::uint64_t ordinal) {
        // The model compares the frame's place with that of the sequence's previous message.
        service.takePackets(&packet, 1, arrivalOf(*packet, losses ? ordinal : 0, losses));
    };
    const std::vector<StagedBatch::Frame>& frames = staged.frames;
    for (std::size_t next = 0; next < frames.size();) {
        std::int64_t newestArrival = 0;  // of the frames built in this hold (live only)
        {
            auto data = lockData();
            if (!running) {
                if (handed)
                    *handed = next;
                return false;
            }
            const std::uint8_t flags = packetFlags();
            const SourceName source = packetSource;
            const std::uint16_t segment = segmentID;
            // The dump file is never written under the data lock: while one is open the
            // packets wait for their records until the lock is released.
            const bool dumping = service.isDumping();
            const auto deadline = std::chrono::steady_clock::now() + importBatchTime;
            const std::int64_t readAt = losses ? realtimeNanoseconds() : 0;
            for (std::size_t built = 1; next < frames.size(); ++built) {
                const StagedBatch::Frame& frame = frames[next++];
                if (losses)
                    newestArrival = std::max(newestArrival, arrivalTime(frameCaptureTime(frame.header, nanosecondPrecision),
                                                                        readAt, flags));
                if (Packet* packet = buildPacket(frame.header, staged.bytes.data() + frame.offset, source, segment, flags)) {
                    if (dumping) {
                        held.push_back(packet);
                        heldOrdinals.push_back(frame.ordinal);
                    } else {
                        take(packet, frame.ordinal);
                    }
                }
                // Ageing a backlog asked for runs before the next frames, without the lock.
                if (built == importBatchPackets || service.backlogAgeingDue() ||
                    (built % importClockEvery == 0 && std::chrono::steady_clock::now() >= deadline))
                    break;
            }
            if (losses) {
                lastFrameAt = readAt;
                // The frames of this hold are in the model; held ones once they are taken.
                if (newestArrival != 0 && held.empty())
                    handedThrough = newestArrival;
                publishLosses(service, *losses);
            }
        }
        if (!held.empty()) {
            service.dumpPackets(held.data(), held.size());
            auto data = lockData();
            for (std::size_t i = 0; i < held.size(); ++i)
                take(held[i], heldOrdinals[i]);
            if (newestArrival != 0)
                handedThrough = newestArrival;
            held.clear();
            heldOrdinals.clear();
        }
        service.runBacklogAgeing();
        service.offerLocksToRequests();
    }
    if (handed)
        *handed = frames.size();
    return true;
}

void Capture::runRemoteClient()
{
    std::string key;
    std::string peer;
    {
        auto data = lockData();
        key = encKey;
        peer = sourceName;
    }
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    const bool ipv4 = inet_pton(AF_INET, name_.c_str(), &address.sin_addr) == 1;

    auto framer = std::unique_ptr<remote::RemoteFramer>(new (std::nothrow) remote::RemoteFramer(encType, key, peer));
    if (!framer) {
        qlog().error("Could not allocate memory for remote communication buffers");
        return;
    }
    int fd = -1;
    bool connected = false;
    int emptyReads = 0;
    int idleLeft = 0;

    const auto publish = [this](int value) {
        auto data = lockData();
        socket = value;
    };
    // Every wait ends early once the capture stops.
    const auto wait = [this](int milliseconds) {
        for (int waited = 0; waited < milliseconds && isRunning(); waited += 100)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
    };
    const auto closeSocket = [&] {
        if (fd >= 0) {
            ::shutdown(fd, SHUT_RDWR);
            ::close(fd);
        }
        fd = -1;
        publish(-1);
        connected = false;
    };
    const auto disconnect = [&](int pause) {
        if (remoteEstablished) {
            auto data = lockData();
            raiseCaptureEvent(EventKind::captureStopped, EventSeverity::warning);
            remoteEstablished = false;
        }
        closeSocket();
        wait(pause);
    };

    while (isRunning()) {
        if (!connected) {
            if (fd < 0) {
                fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
                if (fd < 0) {
                    qlog().error("Could not open remote client socket: %s", systemError(errno));
                    wait(10000);
                    continue;
                }
                publish(fd);
            }
            int result = ipv4 ? ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) : -1;
            const int connectError = ipv4 ? errno : EAFNOSUPPORT;
            if (result != 0 && connectError == EINPROGRESS) {
                bool writable = false;
                for (int waited = 0; waited < 2000 && isRunning() && !writable; waited += 100) {
                    pollfd p = {fd, POLLOUT, 0};
                    writable = ::poll(&p, 1, 100) > 0;
                }
                if (!isRunning())
                    break;
                if (!writable) {
                    qlog().warning("Could not connect to remote server %s: %s", peer.c_str(), systemError(ETIMEDOUT));
                    closeSocket();
                    wait(10000);
                    continue;
                }
                int pending = 0;
                socklen_t length = sizeof pending;
                ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &pending, &length);
                if (pending != 0) {
                    // Refused or failed after the attempt was under way: retried quietly.
                    closeSocket();
                    wait(10000);
                    continue;
                }
            } else if (result != 0) {
                qlog().warning("Could not connect to remote server %s: %s", peer.c_str(), systemError(connectError));
                closeSocket();
                wait(10000);
                continue;
            }
            std::uint8_t init[remote::remoteHeaderSize];
            const std::size_t size = remote::buildInit(init, encType);
            const ssize_t sent = ::send(fd, init, size, MSG_NOSIGNAL);
            if (sent < static_cast<ssize_t>(remote::remoteHeaderSize)) {
                closeSocket();
                wait(100);
                continue;
            }
            framer->clear();
            emptyReads = 0;
            idleLeft = 20;
            connected = true;
            continue;
        }

        pollfd p = {fd, POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0) {
            if (!remoteEstablished && --idleLeft <= 0)
                disconnect(3000);
            continue;
        }
        const ssize_t received = ::recv(fd, framer->freeSpace(), framer->freeBytes(), 0);
        if (received < 0) {
            if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
                qlog().error("Error while receiving from PTP Quorvane remote server %s: %s", peer.c_str(),
                             systemError(errno));
            continue;
        }
        if (received == 0) {
            if (++emptyReads >= 3)
                disconnect(1000);
            continue;
        }
        emptyReads = 0;
        framer->commit(static_cast<std::size_t>(received));
        peerFramesHeld = true;  // read from the socket, not yet in the model
        remote::RemoteMessage message;
        while (framer->next(message)) {
            const auto refuse = [&] {
                qlog().log(LogKey{peer}, logWarning,
                           "Invalid packet received from remote server %s, differing encryption settings?",
                           peer.c_str());
            };
            switch (message.type) {
            case static_cast<std::uint8_t>(remote::RemoteMessageType::initResponse):
                if (remoteEstablished) {
                    refuse();
                } else {
                    auto data = lockData();
                    remoteEstablished = true;
                    raiseCaptureEvent(EventKind::captureStarted, EventSeverity::info);
                }
                break;
            case static_cast<std::uint8_t>(remote::RemoteMessageType::keepAlive):
                break;
            case static_cast<std::uint8_t>(remote::RemoteMessageType::packet): {
                if (!remoteEstablished) {
                    refuse();
                    break;
                }
                const remote::PacketRecord& record = message.packet;
                {
                    auto data = lockData();
                    if (!remoteSourceKnown || record.source != remoteSourceSeen) {
                        remoteSourceKnown = true;
                        remoteSourceSeen = record.source;
                        setSourceName(record.source + "@" + (alias.empty() ? name_ : alias));
                    }
                    hardwareTimestampsInUse = (record.flags & 0x10) != 0;
                    nanosecondPrecision = (record.flags & 0x08) != 0;
                    if (record.segment != 0xFFFF)
                        segmentID = record.segment;
                    remoteInterval = record.interval;
                }
                pcap_pkthdr header = {};
                header.ts.tv_sec = record.seconds;
                header.ts.tv_usec = record.fraction;
                header.caplen = record.caplen;
                header.len = record.len;
                handlePacket(&header, record.frame);
                break;
            }
            case static_cast<std::uint8_t>(remote::RemoteMessageType::measurement): {
                if (!remoteEstablished) {
                    refuse();
                    break;
                }
                Quorvane* service = Quorvane::getInstance();
                if (!service)
                    break;
                auto data = lockData();
                ClockIdentity identity;
                std::memcpy(identity.data(), message.measurement.clockIdentity, identity.size());
                // No time: the sample is stamped with our clock.
                if (model::Instance* instance = service->current.findInstance(identity, message.measurement.portNumber, nullptr))
                    instance->addSample(message.measurement.metric, message.measurement.sampleCode,
                                        message.measurement.value, 0);
                break;
            }
            default:
                refuse();
                break;
            }
        }
        peerFramesHeld = false;
    }
    // The stop raises captureStopped (Info) for an established connection.
    closeSocket();
}

} // namespace qv2::capture
