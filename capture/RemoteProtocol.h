// Wire format shared by the remote-capture server and its clients: one TCP stream per
// client carrying messages of a 64-byte header and a payload, the payload optionally
// AES-256-CBC encrypted per recipient. This file only builds and parses bytes; sockets,
// allowlists and the hand-over of packets and samples belong to the callers.
// No state is shared between objects; a RemoteFramer belongs to one thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace qv2::remote {

inline constexpr std::size_t remoteHeaderSize = 64;
inline constexpr std::size_t remoteRecordSize = 128;
// Largest message on the wire, header included; send and receive buffers have this size.
inline constexpr std::size_t remoteBufferSize = 4288;
// Largest frame a packet message can carry (128 + len plaintext bytes, 4,288 on the wire;
// PKCS#7 padding always adds at least one byte when encrypted).
inline constexpr std::uint32_t maxFramePlain = 4096;
inline constexpr std::uint32_t maxFrameEncrypted = 4095;
// 15 characters and the NUL: the 16 bytes that open every header.
inline constexpr char remoteMarker[16] = "Rf7#qLp2!Zt9vXe";

// Values of header byte 17. Names "none" and "aes-256" are parsed by the configuration
// code; an unusable entry there has -1, which never matches a header.
inline constexpr std::int32_t encryptionNone = 0;
inline constexpr std::int32_t encryptionAes256 = 1;

enum class RemoteMessageType : std::uint8_t {
    init = 1,         // client to server, header only
    initResponse = 2, // server to client, 128 reserved bytes
    keepAlive = 3,    // server to client, header only, never encrypted
    packet = 4,       // server to client, packet record and frame
    measurement = 5,  // server to client, measurement record
};

// The header exactly as it lies on the wire (64 bytes, no padding). After init the two
// lengths are in host order, after toNetworkOrder (and in parsed headers) big-endian;
// payloadSize()/totalSize() read them in host order from the big-endian form.
struct RemoteMessageHeader {
    char marker[16];
    std::uint8_t type;
    std::uint8_t encType;
    std::uint8_t reserved1[2];
    std::uint16_t payloadLength; // plaintext payload bytes
    std::uint16_t totalLength;   // 64 + payload bytes on the wire (ciphertext when encrypted)
    std::uint8_t reserved2[24];
    std::uint8_t iv[16];         // AES-CBC IV when encrypted, else zero

    // Marker, type, encType, payloadLength, totalLength = payloadLength + 64 (host order);
    // every other byte zero.
    void init(RemoteMessageType messageType, std::uint8_t encryption, std::uint16_t payload);
    // Swaps both lengths from host to network order; call once after init.
    void toNetworkOrder();
    std::uint16_t payloadSize() const; // from network order
    std::uint16_t totalSize() const;   // from network order
    bool hasMarker() const;
    // Copies the 64 wire bytes to out / from in (lengths stay in network order).
    void writeTo(std::uint8_t* out) const;
    static RemoteMessageHeader readFrom(const std::uint8_t* in);
};

// Host form of the 128-byte packet record (payload of type 4). frame points to len bytes
// (the record's len is also the number of frame bytes on the wire).
struct PacketRecord {
    std::uint32_t seconds = 0;
    std::uint32_t fraction = 0; // nanoseconds with flag 0x08, else microseconds
    std::uint32_t caplen = 0;
    std::uint32_t len = 0;
    std::string source;         // at most 16 characters are sent
    std::uint8_t flags = 0;     // 0x08 nanosecond precision, 0x10 hardware time stamp
    std::uint16_t segment = 0xFFFF;
    std::uint32_t interval = 0;
    const std::uint8_t* frame = nullptr;
};

// Host form of the 128-byte measurement record (payload of type 5).
struct MeasurementRecord {
    std::uint8_t clockIdentity[8] = {};
    std::uint16_t portNumber = 0;
    std::uint8_t metric = 0;     // series number 0..9; the server sends 4, 6 and 8
    std::uint8_t sampleCode = 0;
    std::uint32_t time = 0;
    std::int64_t value = 0;      // nanoseconds
};

// Writes the record and its len frame bytes to out (128 + len bytes, out holds at least
// that much; capacity is checked). Returns the payload length, 0 when len exceeds
// maxFramePlain or capacity: such a frame fits no message and is not sent (nor truncated:
// a cut frame would be decoded as a different one).
std::size_t encodePacketRecord(const PacketRecord& record, std::uint8_t* out, std::size_t capacity);
// Writes the 128-byte record to out; returns 128.
std::size_t encodeMeasurementRecord(const MeasurementRecord& record, std::uint8_t* out);

// Reads a packet record from a plaintext payload; record.frame then points into payload.
// False when the payload is shorter than 128 + len, or caplen exceeds len (the frame
// would be read past its bytes). Logs nothing.
bool decodePacketRecord(const std::uint8_t* payload, std::size_t length, PacketRecord& record);
// False when the payload is shorter than 128 or metric is not a series number (0..9).
bool decodeMeasurementRecord(const std::uint8_t* payload, std::size_t length, MeasurementRecord& record);

// One message for one recipient into out (remoteBufferSize bytes): the header (from
// init and toNetworkOrder; its payloadLength says how many payload bytes to take) with
// byte 17 = encType and a zero IV, then the payload, encrypted with key and a fresh IV for
// encryptionAes256. Returns the bytes to send in one call; 0 (send nothing) when the
// payload is empty, encryption fails, encType is neither value, or the message would
// exceed 4,288 bytes (a frame longer than maxFrameEncrypted to an encrypting recipient).
std::size_t buildMessage(std::uint8_t* out, const RemoteMessageHeader& header,
                         const std::uint8_t* payload, std::int32_t encType, const std::string& key);
// Client's opening message: 64 bytes, type 1, byte 17 = encType, all else zero.
std::size_t buildInit(std::uint8_t* out, std::int32_t encType);
// Bare header of type 3 with the recipient's encType; always 64 bytes, never encrypted.
std::size_t buildKeepAlive(std::uint8_t* out, std::int32_t encType);
// Server's answer over the received init: type 2, byte 17 = encType, 128 zero payload
// bytes (encrypted with key and a fresh IV for aes-256); the init's reserved bytes (and its
// IV bytes when unencrypted) are kept. Returns 192 or 208, 0 when encryption fails.
std::size_t buildInitResponse(std::uint8_t* out, const RemoteMessageHeader& init,
                              std::int32_t encType, const std::string& key);
// Server's test of a client's opening header: marker, type 1, payloadLength 0,
// totalLength 64. Bytes 17-19 and 24-63 are not examined.
bool isValidInit(const RemoteMessageHeader& header);

// One framed, validated message. payload points to the plaintext inside the framer and
// stays valid until the next call of any framer method. For packets and measurements
// the record is decoded already.
struct RemoteMessage {
    RemoteMessageHeader header{};
    std::uint8_t type = 0;               // any value; callers warn about unknown ones
    const std::uint8_t* payload = nullptr;
    std::uint16_t payloadLength = 0;
    PacketRecord packet;                 // type 4
    MeasurementRecord measurement;       // type 5
};

// Receive side of one connection: a 4,288-byte buffer of received bytes cut into
// messages. Owned and used by one thread (the capture thread, or the server's accept
// thread for the init).
class RemoteFramer {
public:
    // encType and key of this side; peer is the server's address text for the warnings.
    RemoteFramer(std::int32_t encType, std::string key, std::string peer);
    ~RemoteFramer();
    RemoteFramer(const RemoteFramer&) = delete;
    RemoteFramer& operator=(const RemoteFramer&) = delete;

    // Where a receive may write, and how much (never ask recv for more).
    std::uint8_t* freeSpace() { return buffer_ + buffered_; }
    std::size_t freeBytes() const { return remoteBufferSize - buffered_; }
    // n bytes were received into freeSpace(); n above freeBytes() is cut to it.
    void commit(std::size_t n);
    // Copies up to freeBytes() of data; returns the bytes taken.
    std::size_t append(const std::uint8_t* data, std::size_t n);
    std::size_t buffered() const { return buffered_; }
    void clear() { buffered_ = 0; }

    // Client: the next complete valid message, false when more bytes are needed.
    // Garbage before a marker is dropped; a header whose totalLength is below 64 or above
    // 4,288 is taken for garbage (one byte dropped, the search goes on). A message with
    // another encryption type is skipped silently; a decryption failure, a length mismatch,
    // a packet record with more frame bytes than its payload or a measurement of an unknown
    // series is skipped with a warning (counted in invalidMessages).
    bool next(RemoteMessage& message);
    // Server: true when the buffer starts with a valid init (removed, copied to init).
    // A complete header that is not an init stays in the buffer.
    bool takeInit(RemoteMessageHeader& init);

    std::uint64_t invalidMessages = 0; // warnings given by next()

private:
    // Drops garbage up to the next marker; true when a whole header lies at the start.
    bool synchronise();
    void drop(std::size_t n);
    // Decrypts or copies the payload of the message at the start; false with a warning.
    bool openPayload(const RemoteMessageHeader& header, std::uint16_t total);
    bool decodeRecord(RemoteMessage& message);
    void warnInvalid();

    std::int32_t encType_;
    std::string key_;
    std::string peer_;
    std::uint8_t buffer_[remoteBufferSize];
    std::uint8_t plain_[remoteBufferSize];
    std::size_t buffered_ = 0;
};

} // namespace qv2::remote
