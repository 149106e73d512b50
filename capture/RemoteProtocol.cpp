/*
 * Builds and takes apart the messages of the remote-capture stream: a fixed header followed by a
 * payload that is either plain or AES-encrypted. Senders encode a record and wrap it with
 * buildMessage, which gives the byte count, or 0 on failure. Receivers feed stream bytes into
 * RemoteFramer, whose next finds a marker, waits for the whole message, opens the payload and
 * decodes the record. Header lengths are in network order except between init and toNetworkOrder.
 * payloadLength counts plain bytes, totalLength the header and the bytes after it on the wire, so
 * padding shows only in the latter.
 */
#include "capture/RemoteProtocol.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <utility>

#include "foundation/Crypto.h"
#include "foundation/Logger.h"
#include "foundation/Memory.h"
#include "foundation/NetworkOrder.h"

namespace qv2::remote {

// The header is copied to and from the wire as raw memory, so the struct's layout is the wire
// format; padding or a moved field would break the exchange, and these checks stop the build
// first.
static_assert(sizeof(RemoteMessageHeader) == remoteHeaderSize);
static_assert(offsetof(RemoteMessageHeader, type) == 16);
static_assert(offsetof(RemoteMessageHeader, payloadLength) == 20);
static_assert(offsetof(RemoteMessageHeader, totalLength) == 22);
static_assert(offsetof(RemoteMessageHeader, iv) == 48);

namespace {

constexpr std::size_t markerSize = sizeof remoteMarker; // with its NUL
constexpr std::size_t ivSize = 16;
constexpr std::size_t sourceSize = 16;
constexpr std::uint8_t seriesCount = 10;

// Big-endian, byte by byte, so p needs no alignment: 0x1234 is stored as 0x12, 0x34. putU32 and
// putU64 build on it, high half first.
void putU16(std::uint8_t* p, std::uint16_t v)
{
    p[0] = static_cast<std::uint8_t>(v >> 8);
    p[1] = static_cast<std::uint8_t>(v);
}

void putU32(std::uint8_t* p, std::uint32_t v)
{
    putU16(p, static_cast<std::uint16_t>(v >> 16));
    putU16(p + 2, static_cast<std::uint16_t>(v));
}

void putU64(std::uint8_t* p, std::uint64_t v)
{
    putU32(p, static_cast<std::uint32_t>(v >> 32));
    putU32(p + 4, static_cast<std::uint32_t>(v));
}

bool validEncryption(std::int32_t encType)
{
    return encType == encryptionNone || encType == encryptionAes256;
}

// Payload after the header in out: plain copy or ciphertext with a fresh IV written into
// the header bytes. Returns the payload bytes produced, 0 on failure.
std::size_t sealPayload(std::uint8_t* out, const std::uint8_t* payload, std::size_t length,
                        std::int32_t encType, const std::string& key)
{
    if (encType == encryptionNone) {
        if (remoteHeaderSize + length > remoteBufferSize)
            return 0;
        std::memcpy(out + remoteHeaderSize, payload, length);
        return length;
    }
    // PKCS#7 always pads: length + 1 rounded up to a whole block.
    const std::size_t sealed = (length / 16 + 1) * 16;
    // Tested on the padded size and before encrypting: a 40-byte payload needs 48 bytes, a 48-byte
    // one 64.
    if (remoteHeaderSize + sealed > remoteBufferSize)
        return 0;
    std::string iv;
    const int n = aesEncryptRandomIv(out + remoteHeaderSize, payload, static_cast<int>(length), key, iv);
    if (n <= 0 || iv.size() != ivSize)
        return 0;
    // The receiver needs this IV to decrypt. Callers must write their header to out before
    // sealing, since writing it afterwards would wipe the IV.
    std::memcpy(out + offsetof(RemoteMessageHeader, iv), iv.data(), ivSize);
    return static_cast<std::size_t>(n);
}

// Called after sealing, when the wire size is known; payloadLength keeps the plain size. 40 plain
// bytes under AES give a total of remoteHeaderSize + 48.
void setTotal(std::uint8_t* out, std::size_t payloadBytes)
{
    putU16(out + offsetof(RemoteMessageHeader, totalLength),
           static_cast<std::uint16_t>(remoteHeaderSize + payloadBytes));
}

} // namespace

// Leaves both lengths in host order, so toNetworkOrder must follow, once, before the header is
// written or payloadSize and totalSize are read.
void RemoteMessageHeader::init(RemoteMessageType messageType, std::uint8_t encryption, std::uint16_t payload)
{
    std::memset(this, 0, sizeof *this);
    std::memcpy(marker, remoteMarker, markerSize);
    type = static_cast<std::uint8_t>(messageType);
    encType = encryption;
    payloadLength = payload;
    totalLength = static_cast<std::uint16_t>(payload + remoteHeaderSize);
}

void RemoteMessageHeader::toNetworkOrder()
{
    payloadLength = htons(payloadLength);
    totalLength = htons(totalLength);
}

std::uint16_t RemoteMessageHeader::payloadSize() const { return ntohs(payloadLength); }
std::uint16_t RemoteMessageHeader::totalSize() const { return ntohs(totalLength); }

bool RemoteMessageHeader::hasMarker() const
{
    return std::memcmp(marker, remoteMarker, markerSize) == 0;
}

void RemoteMessageHeader::writeTo(std::uint8_t* out) const
{
    std::memcpy(out, this, sizeof *this);
}

RemoteMessageHeader RemoteMessageHeader::readFrom(const std::uint8_t* in)
{
    RemoteMessageHeader header;
    std::memcpy(&header, in, sizeof header);
    return header;
}

std::size_t encodePacketRecord(const PacketRecord& record, std::uint8_t* out, std::size_t capacity)
{
    const std::size_t length = remoteRecordSize + record.len;
    // Checked before the first write, so a refused record leaves out untouched. An empty frame is
    // allowed and then needs no pointer.
    if (record.len > maxFramePlain || length > capacity || (record.len > 0 && !record.frame))
        return 0;
    std::memset(out, 0, remoteRecordSize);
    putU32(out, record.seconds);
    putU32(out + 4, record.fraction);
    putU32(out + 8, record.caplen);
    putU32(out + 12, record.len);
    // A 16-character name fills the field; the zero byte at 32 ends it.
    std::memcpy(out + 16, record.source.data(), std::min(record.source.size(), sourceSize));
    out[33] = record.flags;
    putU16(out + 34, record.segment);
    putU32(out + 36, record.interval);
    if (record.len > 0)
        std::memcpy(out + remoteRecordSize, record.frame, record.len);
    return length;
}

// out must hold remoteRecordSize bytes. The signed value travels as its 64 bits, so -1 is eight
// 0xFF bytes and decodeMeasurementRecord gets -1 back.
std::size_t encodeMeasurementRecord(const MeasurementRecord& record, std::uint8_t* out)
{
    std::memset(out, 0, remoteRecordSize);
    std::memcpy(out, record.clockIdentity, sizeof record.clockIdentity);
    putU16(out + 8, record.portNumber);
    out[10] = record.metric;
    out[11] = record.sampleCode;
    putU32(out + 12, record.time);
    putU64(out + 16, static_cast<std::uint64_t>(record.value));
    return remoteRecordSize;
}

bool decodePacketRecord(const std::uint8_t* payload, std::size_t length, PacketRecord& record)
{
    if (length < remoteRecordSize)
        return false;
    const std::uint32_t len = readU32(payload + 12);
    const std::uint32_t caplen = readU32(payload + 8);
    // The length test above keeps the subtraction from wrapping. With 60 bytes after the record, a
    // len of 61 is refused; spare bytes behind the frame are accepted.
    if (len > length - remoteRecordSize || caplen > len)
        return false;
    record.seconds = readU32(payload);
    record.fraction = readU32(payload + 4);
    record.caplen = caplen;
    record.len = len;
    // Never rely on the zero byte after the field: read at most 16 characters.
    const char* name = reinterpret_cast<const char*>(payload + 16);
    record.source.assign(name, strnlen(name, sourceSize));
    record.flags = payload[33];
    record.segment = readU16(payload + 34);
    record.interval = readU32(payload + 36);
    // Points into payload, not to a copy, so the frame is valid only as long as that buffer keeps
    // its bytes.
    record.frame = payload + remoteRecordSize;
    return true;
}

bool decodeMeasurementRecord(const std::uint8_t* payload, std::size_t length, MeasurementRecord& record)
{
    if (length < remoteRecordSize || payload[10] >= seriesCount)
        return false;
    std::memcpy(record.clockIdentity, payload, sizeof record.clockIdentity);
    record.portNumber = readU16(payload + 8);
    record.metric = payload[10];
    record.sampleCode = payload[11];
    record.time = readU32(payload + 12);
    record.value = static_cast<std::int64_t>(readU64(payload + 16));
    return true;
}

std::size_t buildMessage(std::uint8_t* out, const RemoteMessageHeader& header,
                         const std::uint8_t* payload, std::int32_t encType, const std::string& key)
{
    // header must already be in network order, since payloadSize converts from it.
    const std::size_t length = header.payloadSize();
    // An empty payload is refused here because sealPayload's 0 means failure; messages without one
    // come from buildInit and buildKeepAlive.
    if (length == 0 || !payload || !validEncryption(encType))
        return 0;
    header.writeTo(out);
    // The mode named in the header is taken from encType, with which the payload is sealed;
    // RemoteFramer::next skips messages whose mode differs from its own.
    out[offsetof(RemoteMessageHeader, encType)] = static_cast<std::uint8_t>(encType);
    std::memset(out + offsetof(RemoteMessageHeader, iv), 0, ivSize);
    const std::size_t sealed = sealPayload(out, payload, length, encType, key);
    if (sealed == 0)
        return 0;
    setTotal(out, sealed);
    return remoteHeaderSize + sealed;
}

std::size_t buildInit(std::uint8_t* out, std::int32_t encType)
{
    RemoteMessageHeader header;
    header.init(RemoteMessageType::init, static_cast<std::uint8_t>(encType), 0);
    header.toNetworkOrder();
    header.writeTo(out);
    return remoteHeaderSize;
}

std::size_t buildKeepAlive(std::uint8_t* out, std::int32_t encType)
{
    RemoteMessageHeader header;
    header.init(RemoteMessageType::keepAlive, static_cast<std::uint8_t>(encType), 0);
    header.toNetworkOrder();
    header.writeTo(out);
    return remoteHeaderSize;
}

// Starts from the client's own header, so fields not set here go back as received; init must be in
// network order, as takeInit gives it. The payload is one record of zeros.
std::size_t buildInitResponse(std::uint8_t* out, const RemoteMessageHeader& init,
                              std::int32_t encType, const std::string& key)
{
    if (!validEncryption(encType))
        return 0;
    RemoteMessageHeader header = init;
    header.type = static_cast<std::uint8_t>(RemoteMessageType::initResponse);
    header.encType = static_cast<std::uint8_t>(encType);
    header.payloadLength = htons(static_cast<std::uint16_t>(remoteRecordSize));
    header.writeTo(out);
    static const std::uint8_t zeros[remoteRecordSize] = {};
    const std::size_t sealed = sealPayload(out, zeros, sizeof zeros, encType, key);
    if (sealed == 0)
        return 0;
    setTotal(out, sealed);
    return remoteHeaderSize + sealed;
}

bool isValidInit(const RemoteMessageHeader& header)
{
    return header.hasMarker() && header.type == static_cast<std::uint8_t>(RemoteMessageType::init)
        && header.payloadSize() == 0 && header.totalSize() == remoteHeaderSize;
}

RemoteFramer::RemoteFramer(std::int32_t encType, std::string key, std::string peer)
    : encType_(encType), key_(std::move(key)), peer_(std::move(peer))
{
    chargeMemory(sizeof *this);
}

RemoteFramer::~RemoteFramer()
{
    unchargeMemory(sizeof *this);
}

void RemoteFramer::commit(std::size_t n)
{
    buffered_ += std::min(n, freeBytes());
}

std::size_t RemoteFramer::append(const std::uint8_t* data, std::size_t n)
{
    n = std::min(n, freeBytes());
    if (n > 0)
        std::memcpy(buffer_ + buffered_, data, n);
    buffered_ += n;
    return n;
}

// Moves the remaining bytes to the front, so a message found by synchronise starts at buffer_[0].
// The ranges can overlap, hence memmove.
void RemoteFramer::drop(std::size_t n)
{
    n = std::min(n, buffered_);
    std::memmove(buffer_, buffer_ + n, buffered_ - n);
    buffered_ -= n;
}

// On true a marker stands at buffer_[0] and a whole header is buffered, so callers may read it at
// once. When no marker is found, only the last remoteHeaderSize bytes are kept: with 100 bytes
// more than that, 100 are dropped.
bool RemoteFramer::synchronise()
{
    if (buffered_ < remoteHeaderSize)
        return false;
    const std::size_t last = buffered_ - remoteHeaderSize;
    for (std::size_t p = 0; p <= last; ++p) {
        if (std::memcmp(buffer_ + p, remoteMarker, markerSize) == 0) {
            drop(p);
            return true;
        }
    }
    // A marker may still begin in the last 64 bytes.
    drop(last);
    return false;
}

void RemoteFramer::warnInvalid()
{
    ++invalidMessages;
    qlog().log(LogKey{peer_}, logWarning,
               "Invalid packet received from remote server %s, differing encryption settings?", peer_.c_str());
}

bool RemoteFramer::openPayload(const RemoteMessageHeader& header, std::uint16_t total)
{
    const std::size_t onWire = total - remoteHeaderSize;
    std::size_t plain = 0;
    if (onWire == 0) {
        plain = 0; // keep-alives pass in both modes
    } else if (encType_ == encryptionAes256) {
        const std::string iv(reinterpret_cast<const char*>(header.iv), ivSize);
        const int n = aesDecrypt(plain_, buffer_ + remoteHeaderSize, static_cast<int>(onWire), key_, iv);
        if (n <= 0) {
            warnInvalid();
            return false;
        }
        plain = static_cast<std::size_t>(n);
    } else {
        std::memcpy(plain_, buffer_ + remoteHeaderSize, onWire);
        plain = onWire;
    }
    // The opened size must match the plain size in the header: 48 encrypted bytes with a
    // payloadLength of 40 must open to 40.
    if (plain != header.payloadSize()) {
        warnInvalid();
        return false;
    }
    return true;
}

// Types other than packet and measurement pass with just their raw payload. A false makes next go
// on to the following message.
bool RemoteFramer::decodeRecord(RemoteMessage& message)
{
    if (message.type == static_cast<std::uint8_t>(RemoteMessageType::packet)) {
        if (decodePacketRecord(plain_, message.payloadLength, message.packet))
            return true;
        ++invalidMessages;
        qlog().log(LogKey{peer_}, logWarning,
                   "Invalid packet record received from remote server %s, "
                   "frame longer than its payload of %u bytes",
                   peer_.c_str(), static_cast<unsigned>(message.payloadLength));
        return false;
    }
    if (message.type == static_cast<std::uint8_t>(RemoteMessageType::measurement)) {
        if (decodeMeasurementRecord(plain_, message.payloadLength, message.measurement))
            return true;
        ++invalidMessages;
        qlog().log(LogKey{peer_}, logWarning,
                   "Invalid measurement received from remote server %s, "
                   "unknown series or payload of %u bytes",
                   peer_.c_str(), static_cast<unsigned>(message.payloadLength));
        return false;
    }
    return true;
}

// Call it until it gives false, which means more bytes are needed; message may have been changed
// by then. message.payload and a packet's frame point into plain_, so use them before the next
// call.
bool RemoteFramer::next(RemoteMessage& message)
{
    // Every pass either returns or drops at least one byte.
    while (synchronise()) {
        const RemoteMessageHeader header = RemoteMessageHeader::readFrom(buffer_);
        const std::uint16_t total = header.totalSize();
        if (total < remoteHeaderSize || total > remoteBufferSize) {
            drop(1); // a marker with an impossible length is garbage, not a reason to wait
            continue;
        }
        if (buffered_ < total)
            return false;
        if (header.encType != encType_) {
            drop(total);
            continue;
        }
        const bool opened = openPayload(header, total);
        // openPayload has copied what it needs and header is a copy, so the bytes can go now,
        // opened or not; a bad message left here would be met again on every pass.
        drop(total);
        if (!opened)
            continue;
        message = RemoteMessage{};
        message.header = header;
        message.type = header.type;
        message.payload = plain_;
        message.payloadLength = header.payloadSize();
        if (decodeRecord(message))
            return true;
    }
    return false;
}

// False covers both too few bytes and a header that is not a valid init; the latter stays at the
// front, so a repeated call gives the same answer.
bool RemoteFramer::takeInit(RemoteMessageHeader& init)
{
    if (!synchronise())
        return false;
    const RemoteMessageHeader header = RemoteMessageHeader::readFrom(buffer_);
    if (!isValidInit(header))
        return false;
    init = header;
    drop(remoteHeaderSize);
    return true;
}

} // namespace qv2::remote
