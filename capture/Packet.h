// One captured Ethernet frame that may carry a PTP message, and its frame decoder. The
// frame's bytes live in the service's MemoryStore; the decoder only notes where each layer
// starts (VLAN tag, HSR tag, IPv4/IPv6, UDP, PTP header, body, TLVs) and names the network
// protocol, the PTP version and the message kind. Every later reader goes through these
// offsets. Also here: the small helpers every reader of PTP bytes shares (ids, duplicate
// test, own-request identities, 48-bit seconds).
//
// Namespace qv2 (not qv2::capture): the packet travels through every subsystem.
//
// Threads: a Packet is built and decoded on a capture thread without the data lock; once
// handed to the service it is read and changed only under the data lock. The accounting,
// the id counter and the own-host test take the data lock themselves (it is recursive).
#pragma once

#include <pcap/pcap.h>

#include <concepts>
#include <cstdint>
#include <cstddef>
#include <cstring>
#include <limits>
#include <functional>
#include <iosfwd>
#include <new>
#include <string>
#include <string_view>

#include "capture/PtpVocabulary.h"
#include "foundation/PointerList.h"
#include "model/PtpTypes.h"

namespace qv2 {

// Bits of Packet::flags.
struct PacketFlag {
    enum : std::uint8_t {
        ownHostTested = 0x01,       // isSentByThisHost has run; loopback holds its result
        loopback = 0x02,            // sent by this host
        remote = 0x04,              // received through a remote capture
        nanosecondPrecision = 0x08, // the record's sub-second field is in nanoseconds
        hardwareTimestamp = 0x10,   // adapter time stamp
        fromFile = 0x20,            // read from a capture file
        answersOwnRequest = 0x40,   // a management answer to a cycle this service sent
    };
};

// Seconds and nanoseconds of a capture or processing time; nanoseconds below 10^9.
struct PacketTime {
    std::int64_t seconds = 0;
    std::int32_t nanoseconds = 0;
    friend bool operator==(const PacketTime&, const PacketTime&) = default;
};

inline constexpr std::int64_t nanosPerSecond = 1000000000;

// Nanoseconds since the epoch. A time past what 64 bits hold (a damaged or made-up file)
// gives the nearest that fits.
inline std::int64_t nanosecondsOf(PacketTime time)
{
    std::int64_t scaled = 0;
    std::int64_t sum = 0;
    if (__builtin_mul_overflow(time.seconds, nanosPerSecond, &scaled) ||
        __builtin_add_overflow(scaled, std::int64_t{time.nanoseconds}, &sum))
        return time.seconds < 0 ? std::numeric_limits<std::int64_t>::min() : std::numeric_limits<std::int64_t>::max();
    return sum;
}

// later - earlier of two such times, in nanoseconds: the nearest that fits when the
// difference does not (times taken from a damaged file may lie at either end of the range).
inline std::int64_t nanosecondsBetween(std::int64_t earlier, std::int64_t later)
{
    std::int64_t difference = 0;
    if (__builtin_sub_overflow(later, earlier, &difference))
        return later < earlier ? std::numeric_limits<std::int64_t>::min() : std::numeric_limits<std::int64_t>::max();
    return difference;
}

// A time moved on by span nanoseconds, the nearest that fits.
inline std::int64_t nanosecondsAfter(std::int64_t time, std::int64_t span)
{
    std::int64_t sum = 0;
    if (__builtin_add_overflow(time, span, &sum))
        return span < 0 ? std::numeric_limits<std::int64_t>::min() : std::numeric_limits<std::int64_t>::max();
    return sum;
}

// A capture's source name, shared by every packet it builds: one text per capture instead
// of a copy (for a file import a path on the heap) per packet. A name is a 4-byte index
// into a process-wide table of texts (one entry per distinct live name); copying it counts
// a reference, and an entry is given back when its last name goes. The text never changes.
// Any thread may read a name it holds.
class SourceName {
public:
    SourceName() = default;  // ""
    SourceName(const std::string& text);
    SourceName(const char* text) : SourceName(std::string(text)) {}
    SourceName(const SourceName& other) noexcept;
    SourceName& operator=(const SourceName& other) noexcept;
    ~SourceName();

    const std::string& str() const;
    const char* c_str() const { return str().c_str(); }
    bool empty() const { return str().empty(); }
    operator const std::string&() const { return str(); }

    friend bool operator==(const SourceName& a, const SourceName& b) { return a.str() == b.str(); }
    friend bool operator==(const SourceName& a, const std::string& b) { return a.str() == b; }
    friend bool operator==(const SourceName& a, const char* b) { return a.str() == b; }
    friend std::ostream& operator<<(std::ostream& out, const SourceName& name);

private:
    std::uint32_t index_ = 0;  // 0: ""
};

// An unsigned value kept in 3 bytes: one above 0xFFFFFF is kept as 0xFFFFFF. Reads and
// assigns like a std::uint32_t.
class [[gnu::packed]] ClampedU24 {
public:
    static constexpr std::uint32_t largest = 0xFFFFFF;
    ClampedU24(std::uint32_t value = 0) { *this = value; }
    ClampedU24& operator=(std::uint32_t value)
    {
        const std::uint32_t kept = value > largest ? largest : value;
        bytes_[0] = static_cast<std::uint8_t>(kept);
        bytes_[1] = static_cast<std::uint8_t>(kept >> 8);
        bytes_[2] = static_cast<std::uint8_t>(kept >> 16);
        return *this;
    }
    operator std::uint32_t() const
    {
        return bytes_[0] | static_cast<std::uint32_t>(bytes_[1]) << 8 | static_cast<std::uint32_t>(bytes_[2]) << 16;
    }

private:
    std::uint8_t bytes_[3];
};

// A signed value kept in 6 bytes (-2^47 .. 2^47 - 1; -1 stays -1). Reads and assigns like
// a std::int64_t; a value outside the range keeps its low 48 bits.
class [[gnu::packed]] Int48 {
public:
    Int48(std::int64_t value = 0) { *this = value; }
    // Two plain loads and stores: ids are read in the model's hottest loops.
    Int48& operator=(std::int64_t value)
    {
        const auto bits = static_cast<std::uint64_t>(value);
        const auto low = static_cast<std::uint32_t>(bits);
        const auto high = static_cast<std::uint16_t>(bits >> 32);
        std::memcpy(bytes_, &low, sizeof low);
        std::memcpy(bytes_ + sizeof low, &high, sizeof high);
        return *this;
    }
    operator std::int64_t() const
    {
        std::uint32_t low;
        std::int16_t high;  // signed: bit 47 extends
        std::memcpy(&low, bytes_, sizeof low);
        std::memcpy(&high, bytes_ + sizeof low, sizeof high);
        return static_cast<std::int64_t>(static_cast<std::uint64_t>(std::int64_t{high}) << 32 | low);
    }
    // Equal ids are equal bytes (only between two Int48: a comparison with a number reads
    // the value).
    template <std::same_as<Int48> Same>
    friend bool operator==(const Same& a, const Same& b)
    {
        return std::memcmp(a.bytes_, b.bytes_, sizeof a.bytes_) == 0;
    }
    // A JSON number like the std::int64_t it reads as.
    friend void to_json(nlohmann::json& json, const Int48& value) { json = static_cast<std::int64_t>(value); }

private:
    std::uint8_t bytes_[6];
};

class Packet;

// Frame offsets of a PTPv2 packet's TLVs, in order. Not stored: walked from the stored
// bytes on each use, with the decoder's bounds (messageLength and the stored bytes; an
// overlong TLV ends the walk). The model's byte-order conversions change TLV values only,
// never a TLV's type and length, so the walk gives the same offsets while they run.
// Read like a vector (size, [], range-for).
class TlvOffsets {
public:
    class iterator {
    public:
        using value_type = std::uint32_t;
        using difference_type = std::ptrdiff_t;
        iterator() = default;
        iterator(const std::uint8_t* frame, std::uint32_t pos, std::uint32_t limit);
        std::uint32_t operator*() const { return pos_; }
        iterator& operator++();
        iterator operator++(int)
        {
            iterator before = *this;
            ++*this;
            return before;
        }
        bool operator==(const iterator& other) const { return pos_ == other.pos_; }

    private:
        static constexpr std::uint32_t endPosition = 0xFFFFFFFF;
        void settle();
        const std::uint8_t* frame_ = nullptr;
        std::uint32_t pos_ = endPosition;
        std::uint32_t limit_ = 0;
    };

    explicit TlvOffsets(const Packet& packet);
    iterator begin() const { return begin_; }
    iterator end() const { return {}; }
    std::uint32_t size() const;
    bool empty() const { return begin_ == end(); }
    // The offset of TLV i; i below size().
    std::uint32_t operator[](std::uint32_t i) const;

private:
    iterator begin_;
};

class Packet {
public:
    // A record on the heap with the captured bytes (header.caplen of them, never more
    // than header.len) copied into the MemoryStore on their own, then decoded. Without a
    // service or a store, or when the store has no room, the packet holds no bytes and
    // stays invalid. Takes the data lock. For tools and tests; captures use create().
    Packet(const SourceName& source, std::uint16_t segmentID, const pcap_pkthdr& header,
           const std::uint8_t* bytes, std::uint8_t flags);
    // Builds a packet from a capture record: the record and the captured bytes
    // (header.caplen of them, never more than header.len) right behind it, in one
    // MemoryStore block (one allocation per packet; record and bytes go together when
    // their chunk is relocated), then decodes them. Without a service or a store, or when
    // the store has no room for both, as the constructor above. Takes the data lock for
    // the store and the accounting. Called by the capture that read the frame.
    static Packet* create(const SourceName& source, std::uint16_t segmentID, const pcap_pkthdr& header,
                          const std::uint8_t* bytes, std::uint8_t flags);
    // Gives heap-record bytes back to the store and uncharges the record. Takes the data lock.
    ~Packet();
    // delete of a packet: a record in the store goes back with its block.
    static void operator delete(Packet* packet, std::destroying_delete_t);
    // The plain deletes only undo a constructor that did not finish.
    static void* operator new(std::size_t size);
    static void* operator new(std::size_t, void* where) noexcept { return where; }
    static void operator delete(void* record);
    static void operator delete(void*, void*) noexcept {}
    Packet(const Packet&) = delete;
    Packet& operator=(const Packet&) = delete;

    // The frame decoder: sets protocol, version, messageKind and the offsets from the
    // capLen stored bytes. Run by the constructor; running it again gives the same result.
    void decode();

    // protocol, version and messageKind were all decoded.
    bool isValid() const { return protocol != 0 && version != 0 && messageKind != -1; }

    // Next packet id (0, 1, ..., 2^47 - 1, then 0 again). Takes the data lock. Called when
    // the service accepts a packet.
    static std::uint64_t assignId();
    // Restarts the ids at 0. Takes the data lock.
    static void resetIdCounter();

    // Same wire length, protocol, version and kind, and equal bytes as far as both
    // packets stored them (a packet without bytes equals none). Caller holds the data
    // lock for packets owned by the service.
    bool sameFrame(const Packet& other) const;

    // A management message that asks (PTPv1 GET keys; PTPv2 actionField GET).
    bool isManagementRequest() const;
    // A management request carrying one of the identities this system sends its own
    // requests with.
    bool isFromOwnProbe() const;
    // A PTPv2 management message addressed to one of those identities: an answer to one of
    // our own requests, not to another tool's.
    bool answersOwnProbe() const;
    // True when the packet is one of this host's own probes: the MAC address formed from
    // its source identity equals the first interface's (see setFirstInterfaceMac). Caches
    // the result in flags. Takes the data lock.
    bool isSentByThisHost();
    // Installs the source of "the first interface's MAC address text" (six lower-case hex
    // pairs joined by ":"; "" when there is no interface). The network inventory sets it
    // once it exists; until then (or after an empty function) no packet is sent by this
    // host. The function is called under the data lock. Takes the data lock.
    static void setFirstInterfaceMac(std::function<std::string()> provider);

    // IPv4/IPv6 source address or Ethernet source MAC as text; "Unknown" when the
    // protocol is none or the header is missing.
    std::string sourceAddress() const;
    // Sender of the PTP message: PTPv2 sourcePortIdentity; for PTPv1 an identity formed
    // from sourceUuid and sourcePortId. All zero without a PTP header.
    PortIdentity sourcePortIdentity() const;
    // One-line text for log lines: version, kind, [sequenceId], (protocol, domain,
    // length), from <port identity>, via <source>.
    std::string describe(bool withProtocol, bool withDomain, bool withLength, bool withSource,
                         bool withVia) const;

    // The PTP header within data, or null when the version differs or there is none.
    const std::uint8_t* ptpV1Header() const;
    const std::uint8_t* ptpV2Header() const;
    // sequenceId of a PTPv1 or PTPv2 header, 0 otherwise.
    std::uint16_t sequenceId() const;
    // domainNumber of a PTPv2 header, 0xFF otherwise.
    std::uint8_t domainNumber() const;
    // majorSdoId << 8 | minorSdoId of a PTPv2 header, 0 otherwise.
    std::uint16_t sdoId() const;
    // VLAN id (low 12 bits of the tag control information), 0xFFFF when untagged.
    std::uint16_t vlanId() const;

    // JSON views for the API and the event texts (capture/PacketJson.cpp). Caller holds
    // the data lock: the bytes live in the MemoryStore.
    // The value of one field by key: the summary for "", the dissection tree for
    // "details", null for an unknown key.
    nlohmann::json toJson(std::string_view key) const;
    // The summary object; "_index" holds position when it is not negative.
    nlohmann::json toSummaryJson(std::int64_t position) const;

    // Frame offsets of the TLVs of a PTPv2 message (none for other versions).
    TlvOffsets tlvOffsets() const { return TlvOffsets(*this); }
    // Where the TLVs of a PTPv2 message start, 0 when it has none (the decoder's rule).
    std::uint32_t firstTlvOffset() const;

    // For a duplicate, the id of the first copy; -1 when none. Kept as its distance back
    // from id (4 bytes instead of 8); set it after id. A distance that does not fit, or an
    // origin set while id is still -1, is kept whole in a side table.
    std::int64_t originID() const
    {
        if (originDistance_ == noOrigin)
            return -1;
        if (originDistance_ == farOrigin)
            return farOriginID();
        return id - originDistance_;
    }
    void setOriginID(std::int64_t origin);

    // The capLen stored bytes, behind the record; null when the packet has none.
    std::uint8_t* data() const
    {
        if (placement_ == noBytes)
            return nullptr;
        if (placement_ == bytesApart)
            return bytesOfHeapRecord();
        return reinterpret_cast<std::uint8_t*>(const_cast<Packet*>(this)) + sizeof(Packet) +
               (wide_ & wideInBlock) * sizeof(WideFields);
    }

    // Capture time (the record's) and processing time (arrival here; the capture time for
    // a file). Any value is kept exactly.
    PacketTime captureTimestamp() const
    {
        const std::int64_t capture = captureTime_;
        return capture != wideTime ? timeOf(capture) : PacketTime{wide()->captureSeconds, wide()->captureNanoseconds};
    }
    PacketTime processingTimestamp() const
    {
        return processingDelta_ != wideDelta ? timeOf(captureTime_ + processingDelta_)
                                             : PacketTime{wide()->processingSeconds, wide()->processingNanoseconds};
    }
    // Keeps the processing time as it was.
    void setCaptureTimestamp(PacketTime time);
    void setProcessingTimestamp(PacketTime time);
    // Bytes captured and stored in data() (<= len), and the wire length of the frame.
    std::uint32_t capLen() const { return capLen_ != wideLength ? capLen_ : wide()->capLen; }
    std::uint32_t len() const { return len_ != wideLength ? len_ : wide()->len; }
    // Changes the lengths without touching the bytes: for a record in a store block,
    // capLen must be back at its first value before the packet is deleted (benchmarks).
    void setLengths(std::uint32_t capLen, std::uint32_t len);

    // Frame offsets of the VLAN tag's control information and of the HSR tag; 0 when
    // absent. Both follow the Ethernet header directly (the HSR tag after the VLAN tag).
    std::uint32_t vlanOffset() const { return vlanTagged_ ? ethernetHeaderBytes : 0; }
    std::uint32_t hsrOffset() const
    {
        return hsrTagged_ ? ethernetHeaderBytes + (vlanTagged_ ? vlanTagBytes : 0) : 0;
    }

    // The exact values behind wideTime and wideLength (below). A record built in a store
    // block that needs them has them in its block, between record and bytes (they go with
    // the block); any other record in a side table. Packed: behind a record they are only
    // 4-byte aligned.
    struct [[gnu::packed]] WideFields {
        std::int64_t captureSeconds = 0;
        std::int64_t processingSeconds = 0;
        std::int32_t captureNanoseconds = 0;
        std::int32_t processingNanoseconds = 0;
        std::uint32_t capLen = 0;
        std::uint32_t len = 0;
    };

    // Ordered widest first, so that the record has no holes (see bench_processing for what
    // a stored packet costs). Values a field cannot hold (far time stamps, a processing
    // time far from the capture time, frames of 64 KiB and more) are kept whole in the wide
    // fields (see WideFields).
private:
    // An int64 kept in 4-byte aligned storage, so that the record (and its store block)
    // needs 4-byte alignment only.
    class Unaligned64 {
    public:
        Unaligned64(std::int64_t value = 0) { *this = value; }
        Unaligned64& operator=(std::int64_t value)
        {
            std::memcpy(halves_, &value, sizeof value);
            return *this;
        }
        operator std::int64_t() const
        {
            std::int64_t value;
            std::memcpy(&value, halves_, sizeof value);
            return value;
        }

    private:
        std::uint32_t halves_[2];
    };

    Unaligned64 captureTime_ = 0;         // nanoseconds since the epoch, or wideTime
    // Nanoseconds from the capture time (0 for a file; the capture's latency for a live
    // one), or wideDelta: the processing time is in the wide fields, and always when the
    // capture time is.
    std::int32_t processingDelta_ = 0;
public:
    SourceName source;                    // source name of the receiving capture
private:
    std::int32_t originDistance_ = noOrigin;  // see originID()
    std::uint16_t capLen_ = 0;            // or wideLength
    std::uint16_t len_ = 0;               // or wideLength
public:
    std::uint16_t segmentID = 0xFFFF;     // 0xFFFF: none
    // Set when the service accepts the packet (ids stay below 2^47, see assignId).
    Int48 id = -1;
    // Management interval of the receiving capture in seconds (configured up to 900; a
    // remote capture's value above 0xFFFFFF, some 194 days, is kept as that).
    ClampedU24 interval = 0;
    std::uint8_t flags;                   // PacketFlag bits
    std::uint8_t protocol = 0;            // Transport: 1 IPv4, 2 IPv6, 3 IEEE 802.3, 0 none
    std::uint8_t version = 0;             // PtpVersion: 1, 2 or 0x12; 0 not decoded
    std::int8_t messageKind = -1;         // MessageKind 0..15; -1 invalid
    // Frame offsets of the layers; 0 means absent (no layer starts at byte 0).
    std::uint8_t ipOffset = 0;
    std::uint8_t udpOffset = 0;
    std::uint8_t ptpOffset = 0;
    std::uint8_t bodyOffset = 0;          // 0 also for messages without a body

private:
    static constexpr std::uint32_t ethernetHeaderBytes = 14;
    static constexpr std::uint32_t vlanTagBytes = 4;

    // Values of placement_ besides the placements of records in store blocks (Packet.cpp).
    static constexpr std::uint8_t noBytes = 0;
    static constexpr std::uint8_t bytesApart = 0x0F;  // heap record, bytes in the store on their own

    static constexpr std::int64_t wideTime = INT64_MIN;
    static constexpr std::int32_t wideDelta = INT32_MIN;
    static constexpr std::uint16_t wideLength = 0xFFFF;
    // Values of wide_.
    static constexpr std::uint8_t wideNone = 0;
    static constexpr std::uint8_t wideInBlock = 1;
    static constexpr std::uint8_t wideApart = 2;

    static PacketTime timeOf(std::int64_t nanoseconds)
    {
        constexpr std::int64_t second = 1000000000;
        std::int64_t seconds = nanoseconds / second;
        std::int64_t rest = nanoseconds % second;
        if (rest < 0) {
            rest += second;
            --seconds;
        }
        return {seconds, static_cast<std::int32_t>(rest)};
    }
    const WideFields* wide() const
    {
        if (wide_ == wideInBlock)
            return reinterpret_cast<const WideFields*>(reinterpret_cast<const std::uint8_t*>(this) + sizeof(Packet));
        return wideApartFields();
    }
    const WideFields* wideApartFields() const;
    // The wide fields to write, moved to the side table when the record has none.
    WideFields& writableWide();

    // A record in a store block, with the bytes behind it; placement says where the
    // record lies in the block (Packet.cpp), withWide that the block holds wide fields.
    Packet(const SourceName& source, std::uint16_t segmentID, const pcap_pkthdr& header,
           const std::uint8_t* bytes, std::uint8_t flags, std::uint8_t placement, bool withWide,
           PacketTime captureTime, PacketTime processingTime);
    void stamp(PacketTime captureTime, PacketTime processingTime);
    std::uint8_t* bytesOfHeapRecord() const;
    // The n bytes at offset within data(), or null when they are not all stored.
    const std::uint8_t* stored(std::uint32_t offset, std::uint32_t n) const;

    static constexpr std::int32_t noOrigin = INT32_MIN;
    static constexpr std::int32_t farOrigin = INT32_MIN + 1;
    std::int64_t farOriginID() const;

    std::uint8_t placement_ : 4 = 0;   // the placement given to the constructor
    std::uint8_t wide_ : 2 = wideNone;
    std::uint8_t vlanTagged_ : 1 = 0;
    std::uint8_t hsrTagged_ : 1 = 0;
};

// A copy of a frame arrives with it, by another path (a second capture, a mirror, the
// other ring of a redundant network): an equal frame that came more than this long before
// is a new message. A sender that restarts repeats its first messages byte for byte (the
// same sequence ids, zero origin timestamps), and those are no copies.
constexpr std::int64_t duplicateWindowNs = 2'000'000'000;

// The two arrived within duplicateWindowNs of each other (processing times).
inline bool arrivedTogether(const Packet& a, const Packet& b)
{
    const PacketTime x = a.processingTimestamp(), y = b.processingTimestamp();
    const __int128 gap = (static_cast<__int128>(x.seconds) - y.seconds) * 1'000'000'000 + (x.nanoseconds - y.nanoseconds);
    return gap < duplicateWindowNs && gap > -duplicateWindowNs;
}

// One element of the duplicate test's walk, counting the compared ones in compared: true
// when the walk ends (packet.originID set, or 10 compared).
inline bool duplicateStep(const Packet* element, Packet& packet, int& compared)
{
    if (!element || element == &packet || element->id == packet.id)
        return false;
    ++compared;
    if (element->sameFrame(packet) && arrivedTogether(*element, packet)) {
        const std::int64_t origin = element->originID();
        packet.setOriginID(origin != -1 ? origin : static_cast<std::int64_t>(element->id));
        return true;
    }
    return compared >= 10;
}

// The duplicate test: walks list from its end, skipping elements with packet's id, and
// compares at most 10 others with sameFrame; at the first equal one that arrived within
// duplicateWindowNs of it, packet.originID
// becomes that element's originID (or its id when it is none). Caller holds the data lock.
// List: anything with size() and at(position) giving Packet* (null slots are passed over).
template <typename List>
void markDuplicate(const List& list, Packet& packet)
{
    int compared = 0;
    for (std::uint32_t i = list.size(); i-- > 0;)
        if (duplicateStep(list.at(i), packet, compared))
            return;
}

// The low 48 bits of seconds as 6 big-endian bytes.
void writeSeconds48(std::uint8_t* destination, std::int64_t seconds);
// 6 big-endian bytes, sign-extended from bit 47.
std::int64_t readSeconds48(const std::uint8_t* source);
// A 10-byte PTP timestamp whose seconds and nanoseconds are both 0.
bool isZeroTimestamp(const std::uint8_t* timestamp);
// A 10-byte port identity this system sends its own requests with: clockIdentity bytes 3
// and 4 are 0x29 0x03 and the port number (big-endian when networkOrder, else host order)
// is above 0xFF7E.
bool isOwnRequestIdentity(const std::uint8_t* portIdentity, bool networkOrder);

} // namespace qv2
