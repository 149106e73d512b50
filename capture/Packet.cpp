#include "capture/Packet.h"

#include <arpa/inet.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <ostream>
#include <unordered_map>
#include <vector>

#include "core/Quorvane.h"
#include "foundation/Memory.h"
#include "foundation/MemoryStore.h"
#include "foundation/NetworkOrder.h"

namespace qv2 {

namespace {

std::uint64_t nextPacketId = 0;                  // dataMutex
constexpr std::uint64_t largestPacketId = (std::uint64_t{1} << 47) - 1;
std::function<std::string()> firstInterfaceMac;  // dataMutex

constexpr std::uint32_t ethernetHeaderSize = 14;
constexpr std::uint32_t vlanTagSize = 4;
constexpr std::uint32_t hsrTagSize = 6;
constexpr std::uint32_t ipv4MinimumHeaderSize = 20;
constexpr std::uint32_t ipv6HeaderSize = 40;
constexpr std::uint32_t udpHeaderSize = 8;
constexpr std::uint32_t ptpV1HeaderSize = 40;
constexpr std::uint32_t ptpV2HeaderSize = 34;
constexpr std::uint32_t tlvHeaderSize = 4;
// Offsets are kept in one byte each.
constexpr std::uint32_t largestOffset = 0xFF;
// Port numbers above this one mark this system's own management requests.
constexpr std::uint16_t ownRequestPorts = 0xFF7E;

// "%02x:%02x:..." without the formatter: built for every tenth packet of a port.
std::string macText(const std::uint8_t* mac)
{
    static constexpr char digits[] = "0123456789abcdef";
    std::string text(17, ':');
    for (int i = 0; i < 6; ++i) {
        text[i * 3] = digits[mac[i] >> 4];
        text[i * 3 + 1] = digits[mac[i] & 0x0F];
    }
    return text;
}

// Layers a frame may hold, outermost first.
enum class Layer : std::uint8_t { ethernet, vlan, hsr, ipv4, ipv6, udp, ptp, none };

constexpr std::uint8_t bit(Layer layer)
{
    return static_cast<std::uint8_t>(1u << static_cast<unsigned>(layer));
}
constexpr std::uint8_t linkLayers = bit(Layer::ethernet) | bit(Layer::vlan) | bit(Layer::hsr);
constexpr std::uint8_t ipLayers = bit(Layer::ipv4) | bit(Layer::ipv6);

// Which layer follows which. The key is the ethertype after Ethernet, VLAN and HSR, the
// IP protocol after IPv4 and IPv6, a UDP port after UDP. One VLAN tag is skipped, and an
// HSR tag only after it, never before; anything else ends the frame.
struct Successor {
    std::uint8_t after;  // bits of the layers this row follows
    std::uint16_t key;
    Layer next;
};
constexpr Successor successors[] = {
    {bit(Layer::ethernet), 0x8100, Layer::vlan},
    {bit(Layer::ethernet) | bit(Layer::vlan), 0x892F, Layer::hsr},
    {linkLayers, 0x86DD, Layer::ipv6},
    {linkLayers, 0x0800, Layer::ipv4},
    {linkLayers, 0x88F7, Layer::ptp},  // PTP directly over Ethernet (IEEE 1588 Annex E)
    {ipLayers, 17, Layer::udp},
    {bit(Layer::udp), 319, Layer::ptp},  // event messages (Annex C)
    {bit(Layer::udp), 320, Layer::ptp},  // general messages
};

Layer successor(Layer layer, std::uint16_t key)
{
    for (const Successor& row : successors)
        if ((row.after & bit(layer)) != 0 && row.key == key)
            return row.next;
    return Layer::none;
}

// PTPv1 bodies by control field: the body size the message needs and its kind.
struct PtpV1Body {
    std::uint8_t control;
    std::uint8_t size;
    std::int8_t kind;
};
constexpr PtpV1Body ptpV1Bodies[] = {
    {0, 84, MessageKind::sync},      {1, 84, MessageKind::delayReq},   {2, 12, MessageKind::followUp},
    {3, 20, MessageKind::delayResp}, {4, 20, MessageKind::management},
};

// PTPv2 body size by messageType; -1 for the reserved types, which have none.
constexpr std::int8_t ptpV2BodySize[16] = {
    10,  // 0x0 Sync
    10,  // 0x1 Delay_Req
    20,  // 0x2 Pdelay_Req
    20,  // 0x3 Pdelay_Resp
    -1, -1, -1, -1,
    10,  // 0x8 Follow_Up
    20,  // 0x9 Delay_Resp
    20,  // 0xA Pdelay_Resp_Follow_Up
    30,  // 0xB Announce
    10,  // 0xC Signaling
    14,  // 0xD Management
    -1, -1,
};

// What the maker's TLVs say about a message.
enum TlvMark : unsigned {
    monitoringRequest = 1,
    monitoringResponse = 2,
    syncRequest = 4,
    syncResponse = 8,
};

struct MarkRow {
    std::uint32_t key;
    TlvMark mark;
};
constexpr std::uint16_t organizationExtension = 0x0003;
constexpr std::uint32_t makerOrganization = 0x7AD351;
// organizationSubType of the maker's organisation extensions.
constexpr MarkRow makerSubtypes[] = {
    {0x000001, monitoringRequest},  {0x000003, monitoringRequest}, {0x000005, monitoringRequest},
    {0x000002, monitoringResponse}, {0x000004, monitoringResponse}, {0x000006, monitoringResponse},
    {0x526571, syncRequest},  // "Req"
    {0x526573, syncResponse}, // "Res"
};
// The maker's own TLV types of older nodes.
constexpr MarkRow makerTlvTypes[] = {
    {0x21FE, monitoringRequest},  {0x2200, monitoringRequest},  {0x2202, monitoringRequest},
    {0x21FF, monitoringResponse}, {0x2201, monitoringResponse}, {0x2203, monitoringResponse},
};

template <std::size_t N>
unsigned markOf(const MarkRow (&rows)[N], std::uint32_t key)
{
    for (const MarkRow& row : rows)
        if (row.key == key)
            return row.mark;
    return 0;
}

// Marks of one TLV of lengthField length (its value bytes are stored).
unsigned tlvMarks(const std::uint8_t* tlv, std::uint16_t length)
{
    const std::uint16_t type = readU16(tlv);
    if (type != organizationExtension)
        return markOf(makerTlvTypes, type);
    // organizationId and organizationSubType count only when the TLV holds both.
    if (length < 6 || readU24(tlv + 4) != makerOrganization)
        return 0;
    return markOf(makerSubtypes, readU24(tlv + 7));
}

// Kind of a PTPv2 message from its messageType and the marks of its TLVs.
std::int8_t ptpV2Kind(std::uint8_t messageType, unsigned marks)
{
    const auto same = static_cast<std::int8_t>(messageType);
    if (marks & syncRequest) {
        if (messageType == 0x0)
            return MessageKind::syncReq;
        return messageType == 0x8 ? static_cast<std::int8_t>(MessageKind::syncReqFollowUp) : same;
    }
    if (marks & syncResponse) {
        if (messageType == 0x0)
            return MessageKind::syncResp;
        return messageType == 0x8 ? static_cast<std::int8_t>(MessageKind::syncRespFollowUp) : same;
    }
    if (messageType == 0x1 && (marks & monitoringRequest))
        return MessageKind::monitoringReq;
    if (messageType == 0x9 && (marks & monitoringResponse))
        return MessageKind::monitoringResp;
    return same;
}

// One pass over a packet's stored bytes. Each layer's step checks its header at pos, notes
// its offset, moves past it and names the key that selects the next layer; a step that
// fails leaves the packet invalid.
class FrameDecoder {
public:
    // The tags seen; they sit at fixed offsets (Packet::vlanOffset, hsrOffset).
    bool vlanTagged = false;
    bool hsrTagged = false;

    explicit FrameDecoder(Packet& packet) : p(packet), frame(packet.data()), end(packet.capLen()) {}

    void run()
    {
        Layer layer = Layer::ethernet;
        while (layer != Layer::ptp) {
            const Next next = step(layer);
            if (!next.ok)
                return;
            Layer following = successor(layer, next.key);
            if (following == Layer::none)
                following = successor(layer, next.otherKey);
            if (following == Layer::none)
                return;
            layer = following;
        }
        ptp();
    }

private:
    struct Next {
        bool ok;
        std::uint16_t key;
        std::uint16_t otherKey;  // tried when key selects nothing
    };
    static constexpr Next stop{false, 0, 0};
    static constexpr Next to(std::uint16_t key, std::uint16_t otherKey) { return {true, key, otherKey}; }
    static constexpr Next to(std::uint16_t key) { return {true, key, key}; }

    std::uint32_t remaining() const { return end - pos; }
    // Notes the layer at pos; false when its offset would not fit in a byte.
    bool note(std::uint8_t& offset) const
    {
        if (pos > largestOffset)
            return false;
        offset = static_cast<std::uint8_t>(pos);
        return true;
    }

    Next step(Layer layer)
    {
        switch (layer) {
        case Layer::ethernet: return ethernet();
        case Layer::vlan: return vlan();
        case Layer::hsr: return hsr();
        case Layer::ipv4: return ipv4();
        case Layer::ipv6: return ipv6();
        case Layer::udp: return udp();
        default: return stop;
        }
    }

    Next ethernet()
    {
        if (end < ethernetHeaderSize)
            return stop;
        pos = ethernetHeaderSize;
        return to(readU16(frame + 12));
    }

    Next vlan()
    {
        // The tag is noted even when it is cut short after its control information.
        vlanTagged = true;
        if (remaining() < vlanTagSize)
            return stop;
        const std::uint16_t ethertype = readU16(frame + pos + 2);
        pos += vlanTagSize;
        return to(ethertype);
    }

    Next hsr()
    {
        if (remaining() < hsrTagSize)
            return stop;
        hsrTagged = true;
        const std::uint16_t ethertype = readU16(frame + pos + 4);
        pos += hsrTagSize;
        return to(ethertype);
    }

    Next ipv4()
    {
        if (remaining() < ipv4MinimumHeaderSize)
            return stop;
        // Options lengthen the header (IHL, in 32-bit words).
        const std::uint32_t headerSize = (frame[pos] & 0x0Fu) * 4;
        if (headerSize < ipv4MinimumHeaderSize || headerSize > remaining() || !note(p.ipOffset))
            return stop;
        transport = Transport::ipv4;
        const std::uint8_t ipProtocol = frame[pos + 9];
        pos += headerSize;
        return to(ipProtocol);
    }

    Next ipv6()
    {
        if (remaining() < ipv6HeaderSize || !note(p.ipOffset))
            return stop;
        // Extension headers are not walked: PTP is sent without them.
        transport = Transport::ipv6;
        const std::uint8_t nextHeader = frame[pos + 6];
        pos += ipv6HeaderSize;
        return to(nextHeader);
    }

    Next udp()
    {
        if (remaining() < udpHeaderSize || !note(p.udpOffset))
            return stop;
        // PTP is sent to port 319 or 320; a reply to a unicast request may come from one
        // of them to the requester's port. Either marks PTP, as in the capture filter.
        const std::uint16_t sourcePort = readU16(frame + pos);
        const std::uint16_t destinationPort = readU16(frame + pos + 2);
        pos += udpHeaderSize;
        return to(destinationPort, sourcePort);
    }

    void ptp()
    {
        if (remaining() < 2)
            return;
        const std::uint8_t v = frame[pos + 1];  // versionPTP, minorVersionPTP in the high nibble
        if (v == PtpVersion::v1)
            ptpV1();
        else if ((v & 0xEF) == PtpVersion::v2)
            ptpV2(v);
    }

    void ptpV1()
    {
        if (remaining() < ptpV1HeaderSize || !note(p.ptpOffset))
            return;
        const std::uint8_t* header = frame + pos;
        if (header[21] != 1)  // sourceCommunicationTechnology: Ethernet
            return;
        std::int8_t kind = MessageKind::invalid;
        for (const PtpV1Body& body : ptpV1Bodies) {
            if (body.control != header[32])
                continue;
            if (remaining() - ptpV1HeaderSize < body.size)
                return;
            pos += ptpV1HeaderSize;
            if (!note(p.bodyOffset))
                return;
            kind = body.kind;
            break;
        }
        decided(PtpVersion::v1, kind);
    }

    void ptpV2(std::uint8_t v)
    {
        if (remaining() < ptpV2HeaderSize || !note(p.ptpOffset))
            return;
        const std::uint8_t* header = frame + pos;
        const std::uint8_t messageType = header[0] & 0x0F;
        const std::uint16_t messageLength = readU16(header + 2);
        pos += ptpV2HeaderSize;
        const std::int8_t bodySize = ptpV2BodySize[messageType];
        if (bodySize >= 0) {
            if (remaining() < static_cast<std::uint32_t>(bodySize) || !note(p.bodyOffset))
                return;
            pos += static_cast<std::uint32_t>(bodySize);
        }
        const unsigned marks = scanTlvs(messageLength);
        decided(v, ptpV2Kind(messageType, marks));
    }

    // Walks the TLVs from pos, bounded by messageLength and the stored bytes, and returns
    // their marks (TlvOffsets walks them the same way). An overlong TLV ends the walk (IEEE 1588 clause 14.1).
    unsigned scanTlvs(std::uint16_t messageLength)
    {
        const std::uint32_t limit = std::min(static_cast<std::uint32_t>(p.ptpOffset) + messageLength, end);
        unsigned marks = 0;
        while (pos + tlvHeaderSize <= limit) {
            const std::uint16_t length = readU16(frame + pos + 2);
            if (length > limit - pos - tlvHeaderSize)
                break;
            marks |= tlvMarks(frame + pos, length);
            pos += tlvHeaderSize + length;
        }
        return marks;
    }

    void decided(std::uint8_t v, std::int8_t kind)
    {
        p.protocol = transport;
        p.version = v;
        p.messageKind = kind;
    }

    Packet& p;
    const std::uint8_t* frame;
    const std::uint32_t end;
    std::uint32_t pos = 0;
    std::uint8_t transport = Transport::ieee8023;  // until an IP header is seen
};

} // namespace

namespace {

// The texts of the live source names. Entries sit in chunks that never move, so a holder
// of a name reads its text without a lock; the mutex guards finding, adding and giving back.
struct SourceNameTable {
    struct Entry {
        std::atomic<std::uint32_t> references{0};
        bool live = false;  // mutex
        std::string text;   // changed under the mutex while no name refers to the entry
    };
    static constexpr std::uint32_t entriesPerChunk = 4096;
    static constexpr std::uint32_t chunkCount = 4096;

    Entry& at(std::uint32_t index) const
    {
        return chunks[index / entriesPerChunk].load(std::memory_order_acquire)[index % entriesPerChunk];
    }

    std::atomic<Entry*> chunks[chunkCount] = {};
    std::mutex mutex;
    std::unordered_map<std::string, std::uint32_t> byText;  // mutex
    std::vector<std::uint32_t> unused;                     // mutex; entries given back
    std::uint32_t nextIndex = 1;                           // mutex; 0 is ""
};

// Never destroyed: packets may outlive the static objects at exit.
SourceNameTable& sourceNames()
{
    static SourceNameTable* const table = new SourceNameTable;
    return *table;
}

void releaseSourceName(std::uint32_t index)
{
    if (index == 0)
        return;
    SourceNameTable& table = sourceNames();
    SourceNameTable::Entry& entry = table.at(index);
    if (entry.references.fetch_sub(1, std::memory_order_acq_rel) != 1)
        return;
    std::lock_guard lock(table.mutex);
    // Found again or already given back (and maybe reused) while this waited: keep it.
    if (!entry.live || entry.references.load(std::memory_order_acquire) != 0)
        return;
    table.byText.erase(entry.text);
    entry.live = false;
    std::string().swap(entry.text);
    table.unused.push_back(index);
}

} // namespace

SourceName::SourceName(const std::string& text)
{
    if (text.empty())
        return;
    SourceNameTable& table = sourceNames();
    std::lock_guard lock(table.mutex);
    if (const auto it = table.byText.find(text); it != table.byText.end()) {
        table.at(it->second).references.fetch_add(1, std::memory_order_relaxed);
        index_ = it->second;
        return;
    }
    std::uint32_t index = 0;
    if (!table.unused.empty()) {
        index = table.unused.back();
        table.unused.pop_back();
    } else {
        const std::uint32_t chunk = table.nextIndex / SourceNameTable::entriesPerChunk;
        if (chunk >= SourceNameTable::chunkCount)
            return;  // some 16 million live names: this one reads as ""
        if (!table.chunks[chunk].load(std::memory_order_relaxed))
            table.chunks[chunk].store(new SourceNameTable::Entry[SourceNameTable::entriesPerChunk],
                                      std::memory_order_release);
        index = table.nextIndex++;
    }
    SourceNameTable::Entry& entry = table.at(index);
    entry.text = text;
    entry.live = true;
    entry.references.store(1, std::memory_order_release);
    table.byText.emplace(text, index);
    index_ = index;
}

SourceName::SourceName(const SourceName& other) noexcept : index_(other.index_)
{
    if (index_)
        sourceNames().at(index_).references.fetch_add(1, std::memory_order_relaxed);
}

SourceName& SourceName::operator=(const SourceName& other) noexcept
{
    if (other.index_)
        sourceNames().at(other.index_).references.fetch_add(1, std::memory_order_relaxed);
    releaseSourceName(index_);
    index_ = other.index_;
    return *this;
}

SourceName::~SourceName()
{
    releaseSourceName(index_);
    index_ = 0;
}

const std::string& SourceName::str() const
{
    static const std::string none;
    return index_ ? sourceNames().at(index_).text : none;
}

std::ostream& operator<<(std::ostream& out, const SourceName& name)
{
    return out << name.str();
}

TlvOffsets::iterator::iterator(const std::uint8_t* frame, std::uint32_t pos, std::uint32_t limit)
    : frame_(frame), pos_(pos), limit_(limit)
{
    settle();
}

void TlvOffsets::iterator::settle()
{
    if (pos_ == endPosition)
        return;
    if (!frame_ || std::uint64_t{pos_} + tlvHeaderSize > limit_ ||
        readU16(frame_ + pos_ + 2) > limit_ - pos_ - tlvHeaderSize)
        pos_ = endPosition;
}

TlvOffsets::iterator& TlvOffsets::iterator::operator++()
{
    if (pos_ != endPosition) {
        pos_ += tlvHeaderSize + readU16(frame_ + pos_ + 2);
        settle();
    }
    return *this;
}

TlvOffsets::TlvOffsets(const Packet& packet)
{
    const std::uint32_t first = packet.firstTlvOffset();
    if (first == 0)
        return;
    const std::uint32_t messageLength = readU16(packet.data() + packet.ptpOffset + 2);
    const std::uint32_t limit = std::min(static_cast<std::uint32_t>(packet.ptpOffset) + messageLength, packet.capLen());
    begin_ = iterator(packet.data(), first, limit);
}

std::uint32_t TlvOffsets::size() const
{
    std::uint32_t n = 0;
    for (iterator it = begin_; it != end(); ++it)
        ++n;
    return n;
}

std::uint32_t TlvOffsets::operator[](std::uint32_t i) const
{
    iterator it = begin_;
    while (i-- > 0 && it != end())
        ++it;
    return *it;
}

std::uint32_t Packet::firstTlvOffset() const
{
    const std::uint8_t* header = ptpV2Header();
    if (!header)
        return 0;
    const std::int8_t bodySize = ptpV2BodySize[header[0] & 0x0F];
    if (bodySize < 0)
        return ptpOffset + ptpV2HeaderSize;
    return bodyOffset != 0 ? bodyOffset + static_cast<std::uint32_t>(bodySize) : 0;
}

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

void Packet::decode()
{
    protocol = 0;
    version = 0;
    messageKind = MessageKind::invalid;
    ipOffset = udpOffset = ptpOffset = bodyOffset = 0;
    vlanTagged_ = hsrTagged_ = 0;
    if (!data())
        return;
    FrameDecoder decoder(*this);
    decoder.run();
    vlanTagged_ = decoder.vlanTagged;
    hsrTagged_ = decoder.hsrTagged;
}

const std::uint8_t* Packet::stored(std::uint32_t offset, std::uint32_t n) const
{
    std::uint8_t* bytes = data();
    if (!bytes || offset > capLen() || n > capLen() - offset)
        return nullptr;
    return bytes + offset;
}

std::uint64_t Packet::assignId()
{
    auto lock = lockData();
    // Ids are kept in 48 bits: after 2^47 - 1 (years at any packet rate) they start again.
    if (nextPacketId > largestPacketId)
        nextPacketId = 0;
    return nextPacketId++;
}

void Packet::resetIdCounter()
{
    auto lock = lockData();
    nextPacketId = 0;
}

bool Packet::sameFrame(const Packet& other) const
{
    // Short lengths compare as stored (the wide mark is no length); the wide ones by value.
    if (len_ != other.len_ || protocol != other.protocol || version != other.version ||
        messageKind != other.messageKind || (len_ == wideLength && len() != other.len()))
        return false;
    const std::uint32_t n = capLen_ != wideLength && other.capLen_ != wideLength
                                ? std::min(capLen_, other.capLen_)
                                : std::min(capLen(), other.capLen());
    const std::uint8_t* mine = data();
    const std::uint8_t* theirs = other.data();
    if (!mine || !theirs)
        return false;
    // Frames of one sender differ first in their sequenceId (PTP header bytes 30-31, in
    // both versions): looked at before the whole frame, which it rarely needs then.
    const std::uint32_t sequence = ptpOffset + 30u;
    if (ptpOffset != 0 && ptpOffset == other.ptpOffset && sequence + 2 <= n &&
        (mine[sequence] != theirs[sequence] || mine[sequence + 1] != theirs[sequence + 1]))
        return false;
    return std::memcmp(mine, theirs, n) == 0;
}

bool Packet::isManagementRequest() const
{
    if (messageKind != MessageKind::management || bodyOffset == 0)
        return false;
    if (version == PtpVersion::v1) {
        const std::uint8_t* key = stored(bodyOffset + 15u, 1);  // managementMessageKey
        if (!key)
            return false;
        switch (*key) {
        case 1: case 7: case 10: case 12: case 14: case 16: return true;  // the GET keys
        default: return false;
        }
    }
    const std::uint8_t* action = stored(bodyOffset + 12u, 1);
    return isPtpV2(version) && action && (*action & 0x0F) == ManagementAction::get;
}

bool Packet::isFromOwnProbe() const
{
    if (!isManagementRequest())
        return false;
    if (const std::uint8_t* header = ptpV1Header())
        return readU16(header + 28) > ownRequestPorts;  // sourcePortId
    if (const std::uint8_t* header = ptpV2Header())
        return isOwnRequestIdentity(header + 20, true);
    return false;
}

bool Packet::isSentByThisHost()
{
    auto lock = lockData();
    if (flags & PacketFlag::ownHostTested)
        return (flags & PacketFlag::loopback) != 0;
    bool result = false;
    if (firstInterfaceMac && isFromOwnProbe()) {
        // The sender's MAC: PTPv1 sourceUuid; PTPv2 clockIdentity without bytes 3 and 4.
        std::uint8_t mac[6];
        if (const std::uint8_t* header = ptpV1Header()) {
            std::memcpy(mac, header + 22, 6);
        } else {
            const std::uint8_t* clockIdentity = ptpV2Header() + 20;
            std::memcpy(mac, clockIdentity, 3);
            std::memcpy(mac + 3, clockIdentity + 5, 3);
        }
        const std::string own = firstInterfaceMac();
        result = !own.empty() && own == macText(mac);
    }
    if (result)
        flags |= PacketFlag::loopback;
    flags |= PacketFlag::ownHostTested;
    return result;
}

void Packet::setFirstInterfaceMac(std::function<std::string()> provider)
{
    auto lock = lockData();
    firstInterfaceMac = std::move(provider);
}

std::string Packet::sourceAddress() const
{
    switch (protocol) {
    case Transport::ipv4:
        if (const std::uint8_t* a = ipOffset ? stored(ipOffset + 12u, 4) : nullptr) {
            char text[16];
            std::snprintf(text, sizeof text, "%u.%u.%u.%u", a[0], a[1], a[2], a[3]);
            return text;
        }
        break;
    case Transport::ipv6:
        if (const std::uint8_t* a = ipOffset ? stored(ipOffset + 8u, 16) : nullptr) {
            char text[INET6_ADDRSTRLEN];
            if (inet_ntop(AF_INET6, a, text, sizeof text))
                return text;
        }
        break;
    case Transport::ieee8023:
        if (const std::uint8_t* a = stored(6, 6))
            return macText(a);
        break;
    default:
        break;
    }
    return "Unknown";
}

PortIdentity Packet::sourcePortIdentity() const
{
    PortIdentity identity;
    if (const std::uint8_t* header = ptpV2Header()) {
        std::memcpy(identity.clockIdentity.data(), header + 20, 8);
        identity.portNumber = readU16(header + 28);
    } else if (const std::uint8_t* header = ptpV1Header()) {
        // EUI-48 sourceUuid to EUI-64; own requests carry 29 03 in the middle instead.
        const std::uint8_t* uuid = header + 22;
        identity.portNumber = readU16(header + 28);
        const bool own = identity.portNumber > ownRequestPorts;
        identity.clockIdentity = {uuid[0], uuid[1], uuid[2], static_cast<std::uint8_t>(own ? 0x29 : 0xFF),
                                  static_cast<std::uint8_t>(own ? 0x03 : 0xFE), uuid[3], uuid[4], uuid[5]};
    }
    return identity;
}

std::string Packet::describe(bool withProtocol, bool withDomain, bool withLength, bool withSource,
                             bool withVia) const
{
    std::string text = ptpVersionName(version);
    text += ' ';
    text += messageTypeName(messageKind);
    if (const std::uint8_t* header = ptpV2Header()) {
        const bool unicast = (header[6] & 0x04) != 0;
        const bool periodic = messageKind == MessageKind::sync || messageKind == MessageKind::delayReq ||
                              messageKind == MessageKind::pDelayReq || messageKind == MessageKind::announce;
        if (!unicast && periodic)
            text += " [" + std::to_string(sequenceId()) + "]";
    }
    if (withProtocol || withDomain || withLength) {
        text += " (";
        if (withProtocol)
            text += transportName(protocol);
        if (withDomain) {
            if (withProtocol)
                text += ", ";
            if (const std::uint8_t* header = ptpV1Header()) {
                const char* subdomain = reinterpret_cast<const char*>(header + 4);
                text += "Subdomain ";
                text.append(subdomain, strnlen(subdomain, 16));
            } else {
                text += "Domain " + std::to_string(domainNumber());
                if (version == PtpVersion::v2_1) {
                    char sdo[12];
                    std::snprintf(sdo, sizeof sdo, "(0x%03x) ", static_cast<unsigned>(sdoId()));
                    text += sdo;
                }
            }
        }
        if (withLength) {
            if (withProtocol || withDomain)
                text += ", ";
            text += std::to_string(len()) + " bytes";
        }
        text += ")";
    }
    if (withSource)
        text += " from " + portIdentityToString(sourcePortIdentity());
    if (withVia)
        text += " via " + source.str();
    return text;
}

const std::uint8_t* Packet::ptpV1Header() const
{
    return version == PtpVersion::v1 && ptpOffset != 0 ? stored(ptpOffset, ptpV1HeaderSize) : nullptr;
}

const std::uint8_t* Packet::ptpV2Header() const
{
    return isPtpV2(version) && ptpOffset != 0 ? stored(ptpOffset, ptpV2HeaderSize) : nullptr;
}

std::uint16_t Packet::sequenceId() const
{
    if (const std::uint8_t* header = ptpV2Header())
        return readU16(header + 30);
    if (const std::uint8_t* header = ptpV1Header())
        return readU16(header + 30);
    return 0;
}

std::uint8_t Packet::domainNumber() const
{
    const std::uint8_t* header = ptpV2Header();
    return header ? header[4] : 0xFF;
}

std::uint16_t Packet::sdoId() const
{
    const std::uint8_t* header = ptpV2Header();
    return header ? static_cast<std::uint16_t>((header[0] >> 4) << 8 | header[5]) : 0;
}

std::uint16_t Packet::vlanId() const
{
    const std::uint8_t* tag = vlanTagged_ ? stored(vlanOffset(), 2) : nullptr;
    return tag ? readU16(tag) & 0x0FFF : 0xFFFF;
}

void writeSeconds48(std::uint8_t* destination, std::int64_t seconds)
{
    const auto value = static_cast<std::uint64_t>(seconds);
    for (int i = 0; i < 6; ++i)
        destination[i] = static_cast<std::uint8_t>(value >> (40 - 8 * i));
}

std::int64_t readSeconds48(const std::uint8_t* source)
{
    std::uint64_t value = 0;
    for (int i = 0; i < 6; ++i)
        value = value << 8 | source[i];
    if (value & (1ull << 47))
        value |= 0xFFFF000000000000ull;
    return static_cast<std::int64_t>(value);
}

bool isZeroTimestamp(const std::uint8_t* timestamp)
{
    for (int i = 0; i < 10; ++i)
        if (timestamp[i] != 0)
            return false;
    return true;
}

bool isOwnRequestIdentity(const std::uint8_t* portIdentity, bool networkOrder)
{
    std::uint16_t port;
    if (networkOrder) {
        port = readU16(portIdentity + 8);
    } else {
        std::memcpy(&port, portIdentity + 8, sizeof port);
    }
    return portIdentity[3] == 0x29 && portIdentity[4] == 0x03 && port > ownRequestPorts;
}

} // namespace qv2
