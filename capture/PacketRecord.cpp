#include "capture/Packet.h"

#include <algorithm>
#include <cstring>
#include <ctime>
#include <mutex>
#include <new>
#include <unordered_map>

#include "core/Quorvane.h"
#include "foundation/Memory.h"
#include "foundation/MemoryStore.h"

namespace qv2 {

namespace {

// A record's time: a sub-second field of a second or more (a damaged file) carries into
// the seconds, so that the nanoseconds stay below 10^9.
PacketTime recordTime(const pcap_pkthdr& header, bool nanosecondFraction)
{
    constexpr std::int64_t second = 1000000000;
    const auto fraction = static_cast<std::int64_t>(header.ts.tv_usec);
    std::int64_t nanoseconds = nanosecondFraction ? fraction : fraction * 1000;
    std::int64_t seconds = static_cast<std::int64_t>(header.ts.tv_sec) + nanoseconds / second;
    nanoseconds %= second;
    if (nanoseconds < 0) {
        nanoseconds += second;
        --seconds;
    }
    return {seconds, static_cast<std::int32_t>(nanoseconds)};
}

} // namespace

// What a stored packet costs besides its frame bytes (bench_processing shows the whole).
static_assert(sizeof(Packet) == 44, "the packet record changed size");
static_assert(alignof(Packet) == 4, "store blocks are sized in whole 4 bytes");

namespace {

// A packet's store block: its record, then its frame bytes. Blocks are sized in whole
// alignof(Packet) bytes, so that the next record starts aligned as well; a block that starts unaligned
// all the same is sized for the worst case and the record moved up to the boundary.
constexpr std::uint32_t largestStoredFrame = 1u << 30;
constexpr std::uintptr_t recordAlignment = alignof(Packet);

std::uint32_t packetBlockSize(std::uint32_t capLen, bool aligned, std::uint32_t wideBytes)
{
    const std::uint32_t exact = static_cast<std::uint32_t>(sizeof(Packet)) + wideBytes + capLen;
    return aligned ? static_cast<std::uint32_t>((exact + recordAlignment - 1) & ~(recordAlignment - 1))
                   : exact + static_cast<std::uint32_t>(recordAlignment - 1);
}

std::uint8_t shiftToBoundary(const std::uint8_t* block)
{
    const auto at = reinterpret_cast<std::uintptr_t>(block);
    return static_cast<std::uint8_t>(((at + recordAlignment - 1) & ~(recordAlignment - 1)) - at);
}

// How a record says where its block starts and how large it is: 1 for a block of the
// aligned size, 2 + the shift (below alignof(Packet)) for one of the worst-case size; 0 for
// no block.
constexpr std::uint8_t alignedBlock = 1;
constexpr std::uint8_t shiftedBlock = 2;

std::uint8_t blockShift(std::uint8_t placement)
{
    return placement >= shiftedBlock ? static_cast<std::uint8_t>(placement - shiftedBlock) : 0;
}

// Heap records' bytes, kept apart in the store (tools and tests build such packets).
std::mutex heapRecordsMutex;
std::unordered_map<const Packet*, std::uint8_t*> heapRecordBytes;  // heapRecordsMutex

// The capture and processing times of a new record: the processing time is the capture
// time for a file, else now.
struct RecordTimes {
    PacketTime capture;
    PacketTime processing;
};

RecordTimes recordTimes(const pcap_pkthdr& header, std::uint8_t flags)
{
    RecordTimes times;
    times.capture = recordTime(header, (flags & PacketFlag::nanosecondPrecision) != 0);
    if (flags & PacketFlag::fromFile) {
        times.processing = times.capture;
    } else {
        timespec now{};
        clock_gettime(CLOCK_REALTIME, &now);
        times.processing = {now.tv_sec, static_cast<std::int32_t>(now.tv_nsec)};
    }
    return times;
}

constexpr std::int64_t packetNanosecondsPerSecond = 1000000000;

// The time as nanoseconds since the epoch when that is exact and not the wide mark.
bool exactNanosecondsOf(PacketTime time, std::int64_t& nanoseconds)
{
    if (time.nanoseconds < 0 || time.nanoseconds >= packetNanosecondsPerSecond)
        return false;
    std::int64_t scaled = 0;
    if (__builtin_mul_overflow(time.seconds, packetNanosecondsPerSecond, &scaled) ||
        __builtin_add_overflow(scaled, std::int64_t{time.nanoseconds}, &nanoseconds))
        return false;
    return nanoseconds != INT64_MIN;
}

// The processing time as nanoseconds from the capture time when the record holds it so.
bool processingDeltaOf(std::int64_t capture, PacketTime processing, std::int32_t& delta)
{
    std::int64_t nanoseconds = 0;
    return exactNanosecondsOf(processing, nanoseconds) && !__builtin_sub_overflow(nanoseconds, capture, &delta) &&
           delta != INT32_MIN;
}

bool fitsRecord(const RecordTimes& times)
{
    std::int64_t capture = 0;
    std::int32_t delta = 0;
    return exactNanosecondsOf(times.capture, capture) && processingDeltaOf(capture, times.processing, delta);
}

// Lengths up to this one are kept in the record.
constexpr std::uint32_t largestShortLength = 0xFFFE;

std::uint32_t wideBytesFor(const pcap_pkthdr& header, const RecordTimes& times, std::uint32_t capLen,
                           std::uint32_t wideSize)
{
    const bool fits = fitsRecord(times) && capLen <= largestShortLength && header.len <= largestShortLength;
    return fits ? 0 : wideSize;
}

// Wide fields of records that have no room for them in a store block.
std::mutex wideApartMutex;
std::unordered_map<const Packet*, Packet::WideFields> wideFieldsApart;  // wideApartMutex

} // namespace

void Packet::stamp(PacketTime captureTime, PacketTime processingTime)
{
    // The capture time first: the processing time is kept relative to it.
    setCaptureTimestamp(captureTime);
    setProcessingTimestamp(processingTime);
}

void Packet::setCaptureTimestamp(PacketTime time)
{
    // The processing time is kept relative to this one: read it before, store it again after.
    const PacketTime processing = processingTimestamp();
    std::int64_t nanoseconds = 0;
    if (exactNanosecondsOf(time, nanoseconds)) {
        captureTime_ = nanoseconds;
    } else {
        WideFields& fields = writableWide();
        fields.captureSeconds = time.seconds;
        fields.captureNanoseconds = time.nanoseconds;
        captureTime_ = wideTime;
    }
    setProcessingTimestamp(processing);
}

void Packet::setProcessingTimestamp(PacketTime time)
{
    std::int32_t delta = 0;
    if (captureTime_ != wideTime && processingDeltaOf(captureTime_, time, delta)) {
        processingDelta_ = delta;
        return;
    }
    WideFields& fields = writableWide();
    fields.processingSeconds = time.seconds;
    fields.processingNanoseconds = time.nanoseconds;
    processingDelta_ = wideDelta;
}

void Packet::setLengths(std::uint32_t capLen, std::uint32_t len)
{
    if (capLen <= largestShortLength) {
        capLen_ = static_cast<std::uint16_t>(capLen);
    } else {
        writableWide().capLen = capLen;
        capLen_ = wideLength;
    }
    if (len <= largestShortLength) {
        len_ = static_cast<std::uint16_t>(len);
    } else {
        writableWide().len = len;
        len_ = wideLength;
    }
}

const Packet::WideFields* Packet::wideApartFields() const
{
    static const WideFields none;
    std::lock_guard lock(wideApartMutex);
    const auto it = wideFieldsApart.find(this);
    return it == wideFieldsApart.end() ? &none : &it->second;
}

Packet::WideFields& Packet::writableWide()
{
    if (wide_ == wideInBlock)
        return *reinterpret_cast<WideFields*>(reinterpret_cast<std::uint8_t*>(this) + sizeof(Packet));
    std::lock_guard lock(wideApartMutex);
    wide_ = wideApart;
    // Entries of an unordered_map stay where they are while others come and go.
    return wideFieldsApart[this];
}

Packet::Packet(const SourceName& source, std::uint16_t segmentID, const pcap_pkthdr& header,
               const std::uint8_t* bytes, std::uint8_t flags, std::uint8_t placement, bool withWide,
               PacketTime captureTime, PacketTime processingTime)
    : source(source), segmentID(segmentID), flags(flags), placement_(placement & 0x0F),
      wide_(withWide ? wideInBlock : wideNone)
{
    if (withWide) {
        new (reinterpret_cast<std::uint8_t*>(this) + sizeof(Packet)) WideFields{};
        stamp(captureTime, processingTime);
        setLengths(std::min(header.caplen, header.len), header.len);
    } else {
        // create() found that everything fits the record: no checks again per packet.
        const std::int64_t capture = captureTime.seconds * packetNanosecondsPerSecond + captureTime.nanoseconds;
        captureTime_ = capture;
        processingDelta_ = static_cast<std::int32_t>(
            processingTime.seconds * packetNanosecondsPerSecond + processingTime.nanoseconds - capture);
        capLen_ = static_cast<std::uint16_t>(std::min(header.caplen, header.len));
        len_ = static_cast<std::uint16_t>(header.len);
    }
    // The store's claim keeps the block from being reused while it is filled unlocked.
    std::memcpy(data(), bytes, capLen());
    decode();
}

Packet::Packet(const SourceName& source, std::uint16_t segmentID, const pcap_pkthdr& header,
               const std::uint8_t* bytes, std::uint8_t flags)
    : source(source), segmentID(segmentID), flags(flags)
{
    const RecordTimes times = recordTimes(header, flags);
    stamp(times.capture, times.processing);
    const std::uint32_t capLen = std::min(header.caplen, header.len);
    setLengths(capLen, header.len);
    if (Quorvane* service = Quorvane::getInstance()) {
        std::uint8_t* apart = nullptr;
        {
            auto lock = lockData();
            chargeMemory(sizeof(Packet));
            if (service->memoryStore && bytes && capLen > 0)
                apart = service->memoryStore->allocate(capLen);
        }
        if (apart) {
            std::memcpy(apart, bytes, capLen);
            std::lock_guard table(heapRecordsMutex);
            heapRecordBytes[this] = apart;
            placement_ = bytesApart;
        }
    }
    decode();
}

std::uint8_t* Packet::bytesOfHeapRecord() const
{
    std::lock_guard table(heapRecordsMutex);
    const auto it = heapRecordBytes.find(this);
    return it == heapRecordBytes.end() ? nullptr : it->second;
}

Packet* Packet::create(const SourceName& source, std::uint16_t segmentID, const pcap_pkthdr& header,
                       const std::uint8_t* bytes, std::uint8_t flags)
{
    const std::uint32_t capLen = std::min(header.caplen, header.len);
    Quorvane* service = Quorvane::getInstance();
    std::uint8_t* block = nullptr;
    std::uint8_t placement = alignedBlock;
    const RecordTimes times = recordTimes(header, flags);
    const std::uint32_t wideBytes = wideBytesFor(header, times, capLen, sizeof(WideFields));
    if (service && bytes && capLen > 0 && capLen <= largestStoredFrame) {
        auto lock = lockData();
        if (MemoryStore* store = service->memoryStore) {
            block = store->allocate(packetBlockSize(capLen, true, wideBytes));
            if (block && shiftToBoundary(block) != 0) {
                store->free(block, packetBlockSize(capLen, true, wideBytes));
                block = store->allocate(packetBlockSize(capLen, false, wideBytes));
                placement = block ? static_cast<std::uint8_t>(shiftedBlock + shiftToBoundary(block)) : 0;
            }
        }
    }
    if (block)
        return new (block + blockShift(placement))
            Packet(source, segmentID, header, bytes, flags, placement, wideBytes != 0, times.capture, times.processing);
    return new Packet(source, segmentID, header, bytes, flags);
}

namespace {

// Origins whose distance back from the id does not fit the record (or set before the id).
std::mutex farOriginsMutex;
std::unordered_map<const Packet*, std::int64_t> farOrigins;  // farOriginsMutex

} // namespace

void Packet::setOriginID(std::int64_t origin)
{
    // Wraps rather than overflows; such a distance never fits.
    const auto distance = static_cast<std::int64_t>(static_cast<std::uint64_t>(id) - static_cast<std::uint64_t>(origin));
    const bool fits = id != -1 && origin != -1 && distance > farOrigin && distance <= INT32_MAX;
    if (originDistance_ == farOrigin && (fits || origin == -1)) {
        std::lock_guard lock(farOriginsMutex);
        farOrigins.erase(this);
    }
    if (origin == -1) {
        originDistance_ = noOrigin;
    } else if (fits) {
        originDistance_ = static_cast<std::int32_t>(distance);
    } else {
        std::lock_guard lock(farOriginsMutex);
        farOrigins[this] = origin;
        originDistance_ = farOrigin;
    }
}

std::int64_t Packet::farOriginID() const
{
    std::lock_guard lock(farOriginsMutex);
    const auto it = farOrigins.find(this);
    return it == farOrigins.end() ? -1 : it->second;
}

Packet::~Packet()
{
    if (originDistance_ == farOrigin) {
        std::lock_guard lock(farOriginsMutex);
        farOrigins.erase(this);
    }
    // Read before the wide fields go.
    const std::uint32_t capLen = this->capLen();
    if (wide_ == wideApart) {
        std::lock_guard lock(wideApartMutex);
        wideFieldsApart.erase(this);
    }
    if (placement_ != noBytes && placement_ != bytesApart)
        return;  // the block goes back in operator delete
    std::uint8_t* apart = nullptr;
    if (placement_ == bytesApart) {
        std::lock_guard table(heapRecordsMutex);
        if (const auto it = heapRecordBytes.find(this); it != heapRecordBytes.end()) {
            apart = it->second;
            heapRecordBytes.erase(it);
        }
    }
    Quorvane* service = Quorvane::getInstance();
    if (!service)
        return;
    auto lock = lockData();
    if (apart && service->memoryStore)
        service->memoryStore->free(apart, capLen);
    unchargeMemory(sizeof(Packet));
}

void* Packet::operator new(std::size_t size)
{
    return ::operator new(size);
}

void Packet::operator delete(void* record)
{
    ::operator delete(record);
}

void Packet::operator delete(Packet* packet, std::destroying_delete_t)
{
    if (packet->placement_ == noBytes || packet->placement_ == bytesApart) {
        packet->~Packet();
        ::operator delete(packet);
        return;
    }
    std::uint8_t* block = reinterpret_cast<std::uint8_t*>(packet) - blockShift(packet->placement_);
    const std::uint32_t size = packetBlockSize(packet->capLen(), packet->placement_ == alignedBlock,
                                               packet->wide_ == wideInBlock ? sizeof(WideFields) : 0);
    auto lock = lockData();
    packet->~Packet();
    if (Quorvane* service = Quorvane::getInstance(); service && service->memoryStore)
        service->memoryStore->free(block, size);
}

} // namespace qv2
