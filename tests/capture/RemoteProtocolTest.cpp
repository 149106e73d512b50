// Remote-capture wire format: messages built by the sending side, cut up as a TCP stream
// may deliver them, and framed again by the receiving side. The openssl command line is
// the second opinion on the ciphertext.
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "capture/RemoteProtocol.h"
#include "core/Quorvane.h"
#include "foundation/Logger.h"
#include "support/TestSupport.h"

namespace {

using namespace qv2::remote;
using Bytes = std::string;

// These 32 bytes serve directly as the 256-bit key; the openssl test passes the same bytes in hex,
// with no derivation step.
const std::string key = "0123456789abcdefghijklmnopqrstuv"; // 32 characters
const std::string otherKey = "vutsrqponmlkjihgfedcba9876543210";
// The tests use these as numbers too: 16 * enc below relies on 0 for plain and 1 for encrypted.
constexpr std::int32_t none = encryptionNone;
constexpr std::int32_t aes = encryptionAes256;

// The pointer borrows b's storage, so b must outlive every use of it.
const std::uint8_t* u8(const Bytes& b) { return reinterpret_cast<const std::uint8_t*>(b.data()); }

// Byte i is (31 * i + 7) mod 256: 7, 38, 69 and so on. As 31 is odd, the pattern repeats only
// after 256 bytes, so a shifted frame shows up. A shorter frame is a prefix of a longer one, which
// lets a received frame be checked from its size alone.
Bytes frameBytes(std::size_t n)
{
    Bytes out;
    for (std::size_t i = 0; i < n; ++i)
        out.push_back(static_cast<char>((i * 31 + 7) & 0xff));
    return out;
}

PacketRecord samplePacket(const Bytes& frame)
{
    PacketRecord r;
    r.seconds = 0x01020304;
    r.fraction = 999999;
    r.caplen = static_cast<std::uint32_t>(frame.size());
    r.len = static_cast<std::uint32_t>(frame.size());
    // Fills the field to the last byte, so a reader that counted on a terminating zero inside it
    // would fail.
    r.source = "enp3s0-with-16ch"; // exactly 16 characters
    r.flags = 0x18;
    r.segment = 7;
    r.interval = 16;
    // The record only points at the frame, which must stay alive until the record has been
    // encoded.
    r.frame = u8(frame);
    return r;
}

Bytes packetPayload(const PacketRecord& r)
{
    // The buffer has room for the fixed record plus the frame, and is then cut to the length the
    // encoder reports.
    Bytes out(remoteRecordSize + r.len, '\0');
    out.resize(encodePacketRecord(r, reinterpret_cast<std::uint8_t*>(out.data()), out.size()));
    return out;
}

Bytes measurementPayload(std::uint8_t metric)
{
    MeasurementRecord m;
    for (int i = 0; i < 8; ++i)
        m.clockIdentity[i] = static_cast<std::uint8_t>(0xa0 + i);
    m.portNumber = 2;
    m.metric = metric;
    m.sampleCode = 3;
    m.time = 1700000000;
    // Negative and wider than 32 bits, so a lost sign or a truncated value is noticed.
    m.value = -1234567890123;
    Bytes out(remoteRecordSize, '\0');
    encodeMeasurementRecord(m, reinterpret_cast<std::uint8_t*>(out.data()));
    return out;
}

// One message as the server sends it to a recipient of encType.
Bytes message(RemoteMessageType type, const Bytes& payload, std::int32_t encType,
              const std::string& withKey = key)
{
    RemoteMessageHeader header;
    // The header is filled in host order and must be converted before buildMessage gets it.
    header.init(type, 0, static_cast<std::uint16_t>(payload.size()));
    header.toNetworkOrder();
    Bytes out(remoteBufferSize, '\0');
    // buildMessage returns the bytes written, or 0 for a payload that doesn't fit, which leaves an
    // empty string.
    out.resize(buildMessage(reinterpret_cast<std::uint8_t*>(out.data()), header, u8(payload), encType, withKey));
    return out;
}

Bytes keepAlive(std::int32_t encType)
{
    Bytes out(remoteHeaderSize, '\0');
    buildKeepAlive(reinterpret_cast<std::uint8_t*>(out.data()), encType);
    return out;
}

// Overwrites two bytes in big-endian order, so 5000 (0x1388) is stored as 0x13, 0x88. The string
// is taken by value, and the caller's message stays intact.
Bytes withU16(Bytes b, std::size_t offset, std::uint16_t v)
{
    b[offset] = static_cast<char>(v >> 8);
    b[offset + 1] = static_cast<char>(v & 0xff);
    return b;
}

// The temporary frame lives until the whole expression ends, which covers the encoding. With 90
// frame bytes the payload is 128 + 90 = 218, so a plain message is 64 + 218 = 282 bytes and an
// encrypted one, padded to 224, is 288.
Bytes packetMsg(std::int32_t encType) { return message(RemoteMessageType::packet, packetPayload(samplePacket(frameBytes(90))), encType); }

// types lists every message the framer handed out, while packets and frames grow together for type
// 4 only. The frame bytes are copied at once because the record holds just a pointer to them.
struct Received {
    std::vector<int> types;
    std::vector<PacketRecord> packets;
    std::vector<Bytes> frames;
};

// Feeds stream in chunks of chunk bytes (0: as much as fits) and drains the framer after
// every chunk, as the capture thread does after every receive.
Received feed(RemoteFramer& framer, const Bytes& stream, std::size_t chunk)
{
    Received got;
    RemoteMessage m;
    std::size_t pos = 0;
    while (pos < stream.size()) {
        const std::size_t want = chunk ? std::min(chunk, stream.size() - pos) : stream.size() - pos;
        // append may take fewer bytes than offered. The rest is offered again on the next round,
        // after the messages already complete have been drained.
        const std::size_t taken = framer.append(u8(stream) + pos, want);
        EXPECT_GT(taken, 0u) << "framer full at " << pos; // framing must always make room
        if (taken == 0)
            break;
        pos += taken;
        while (framer.next(m)) {
            got.types.push_back(m.type);
            if (m.type == 4) {
                got.packets.push_back(m.packet);
                got.frames.emplace_back(reinterpret_cast<const char*>(m.packet.frame), m.packet.len);
            }
        }
    }
    return got;
}

TEST(RemoteProtocol, HeaderOnlyMessagesAreBareHeaders)
{
    for (std::int32_t enc : {none, aes}) {
        const Bytes k = keepAlive(enc);
        EXPECT_EQ(k.substr(0, 16), Bytes(remoteMarker, 16));
        EXPECT_EQ(k[16], 3);
        EXPECT_EQ(k[17], enc);
        // The 46 bytes begin at header offset 18, so offset 4 within them is 22, where the total
        // length sits. A message without a payload is 64 bytes long.
        EXPECT_EQ(k.substr(18), withU16(Bytes(46, '\0'), 4, 64)) << "lengths 0 and 64, rest zero";
        Bytes init(remoteHeaderSize, '\0');
        EXPECT_EQ(buildInit(reinterpret_cast<std::uint8_t*>(init.data()), enc), remoteHeaderSize);
        // An init differs from a keep-alive in the type byte alone, 1 instead of 3.
        EXPECT_EQ(init, Bytes(k).replace(16, 1, 1, '\1'));
    }
}

// types, warnings and leftBuffered are the expected outcome: the messages handed out in order, the
// count in invalidMessages, and the bytes still waiting in the framer at the end.
struct FramingCase {
    const char* name;
    std::int32_t receiverEnc;
    std::string receiverKey;
    Bytes stream;
    std::size_t chunk;
    std::vector<int> types;
    std::uint64_t warnings;
    std::size_t leftBuffered;
};

TEST(RemoteProtocol, FramingOfReceivedStreams)
{
    const Bytes garbage = frameBytes(300);
    const Bytes ka0 = keepAlive(none);
    const Bytes ka1 = keepAlive(aes);
    // Ten of the marker's 16 bytes, followed in the stream by a real marker: the search must drop
    // the false start without swallowing the true one.
    const Bytes partialMarker = Bytes(remoteMarker, 10);
    // Valid markers with impossible lengths must not stall the parser.
    const Bytes shortTotal = withU16(ka0, 22, 10);
    // The limits are 64, a bare header, and 4288, the largest message; 10 and 5000 lie on either
    // side.
    const Bytes longTotal = withU16(ka0, 22, 5000);
    // Unencrypted payload of 138 bytes whose record announces 20 frame bytes ("short"),
    // and one whose record announces 4 of its 10 ("long": the rest is ignored).
    Bytes shortRecord = packetPayload(samplePacket(frameBytes(10)));
    shortRecord = withU16(shortRecord, 14, 20);
    Bytes longRecord = withU16(packetPayload(samplePacket(frameBytes(10))), 14, 4);
    // caplen has to shrink along with len, or the record would be refused for a caplen above its
    // len, as in bigCaplen.
    longRecord = withU16(longRecord, 10, 4); // caplen 4
    const Bytes tinyRecord = message(RemoteMessageType::packet, Bytes(100, '\0'), none);
    // The frame has 10 bytes, so a caplen of 11 is the smallest that breaks the rule caplen <=
    // len.
    const Bytes bigCaplen = message(RemoteMessageType::packet,
                                    withU16(packetPayload(samplePacket(frameBytes(10))), 10, 11), none);
    // The total stays 282 while the payload length says 200, and 64 + 200 = 264 doesn't match it.
    const Bytes lengthMismatch = withU16(packetMsg(none), 20, 200);

    // Messages of the other encryption type and impossible total lengths are passed over without a
    // warning; a failed decryption, contradictory lengths or a bad record counts one. The
    // keep-alive behind most bad messages proves that the framer finds its way to the next one.
    // With the wrong key it still arrives, since it has no payload to decrypt.
    const std::vector<FramingCase> cases = {
        {"garbage before the marker", none, "", garbage + partialMarker + packetMsg(none), 0, {4}, 0, 0},
        {"no marker keeps the last 64 bytes", none, "", garbage, 0, {}, 0, 64},
        {"byte by byte, plain", none, "", ka0 + packetMsg(none), 1, {3, 4}, 0, 0},
        {"byte by byte, encrypted", aes, key, packetMsg(aes) + ka1, 1, {4, 3}, 0, 0},
        {"two messages in one read", aes, key, packetMsg(aes) + packetMsg(aes), 0, {4, 4}, 0, 0},
        {"odd chunks across messages", none, "", packetMsg(none) + garbage + ka0 + packetMsg(none), 7, {4, 3, 4}, 0, 0},
        {"other encryption type skipped silently", none, "", packetMsg(aes) + ka1 + ka0, 0, {3}, 0, 0},
        {"plain message to an encrypting client", aes, key, packetMsg(none) + ka1, 0, {3}, 0, 0},
        {"wrong key", aes, otherKey, packetMsg(aes) + ka1, 0, {3}, 1, 0},
        {"length mismatch", none, "", lengthMismatch + ka0, 0, {3}, 1, 0},
        {"short record", none, "", message(RemoteMessageType::packet, shortRecord, none) + ka0, 0, {3}, 1, 0},
        {"long record", none, "", message(RemoteMessageType::packet, longRecord, none), 0, {4}, 0, 0},
        {"record under 128 bytes", none, "", tinyRecord + ka0, 0, {3}, 1, 0},
        {"caplen above len", none, "", bigCaplen + ka0, 0, {3}, 1, 0},
        {"totalLength below 64", none, "", shortTotal + ka0, 0, {3}, 0, 0},
        {"totalLength below 64, byte by byte", none, "", shortTotal + ka0, 1, {3}, 0, 0},
        {"totalLength above 4288", none, "", longTotal + garbage + ka0, 0, {3}, 0, 0},
        {"keep-alive, plain", none, "", ka0, 0, {3}, 0, 0},
        {"keep-alive, encrypted", aes, key, ka1, 0, {3}, 0, 0},
        {"measurement of a known series", aes, key, message(RemoteMessageType::measurement, measurementPayload(8), aes), 0, {5}, 0, 0},
        {"measurement of series 10", none, "", message(RemoteMessageType::measurement, measurementPayload(10), none) + ka0, 0, {3}, 1, 0},
        {"unknown type handed to the caller", none, "", message(static_cast<RemoteMessageType>(9), Bytes(5, 'x'), none), 0, {9}, 0, 0},
        {"incomplete message waits", none, "", packetMsg(none).substr(0, 100), 0, {}, 0, 100},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new framer for every case, so neither buffered bytes nor the warning count carry over.
        RemoteFramer framer(c.receiverEnc, c.receiverKey, "192.0.2.1");
        const Received got = feed(framer, c.stream, c.chunk);
        EXPECT_EQ(got.types, c.types);
        EXPECT_EQ(framer.invalidMessages, c.warnings);
        EXPECT_EQ(framer.buffered(), c.leftBuffered);
        for (const Bytes& f : got.frames)
            EXPECT_EQ(f, frameBytes(f.size()));
    }
}

TEST(RemoteProtocol, RecordsArriveIntactInBothModes)
{
    const Bytes frame = frameBytes(1500);
    const PacketRecord sent = samplePacket(frame);
    for (std::int32_t enc : {none, aes}) {
        SCOPED_TRACE(enc);
        RemoteFramer framer(enc, key, "192.0.2.1");
        const Received got = feed(framer, message(RemoteMessageType::packet, packetPayload(sent), enc), 0);
        ASSERT_EQ(got.packets.size(), 1u);
        const PacketRecord& r = got.packets[0];
        EXPECT_EQ(r.seconds, sent.seconds);
        EXPECT_EQ(r.fraction, sent.fraction);
        EXPECT_EQ(r.caplen, sent.caplen);
        EXPECT_EQ(r.len, sent.len);
        EXPECT_EQ(r.source, "enp3s0-with-16ch");
        EXPECT_EQ(r.flags, sent.flags);
        EXPECT_EQ(r.segment, sent.segment);
        EXPECT_EQ(r.interval, sent.interval);
        EXPECT_EQ(got.frames[0], frame);

        RemoteMessage m;
        // Header and record make 64 + 128 = 192 bytes. The record is already a multiple of the
        // 16-byte AES block, so padding adds a whole block and the encrypted message is 208.
        ASSERT_EQ(framer.append(u8(message(RemoteMessageType::measurement, measurementPayload(4), enc)), 192 + 16 * enc), 192u + 16 * enc);
        ASSERT_TRUE(framer.next(m));
        EXPECT_EQ(Bytes(reinterpret_cast<const char*>(m.measurement.clockIdentity), 8), "\xa0\xa1\xa2\xa3\xa4\xa5\xa6\xa7");
        EXPECT_EQ(m.measurement.portNumber, 2);
        EXPECT_EQ(m.measurement.metric, 4);
        EXPECT_EQ(m.measurement.sampleCode, 3);
        EXPECT_EQ(m.measurement.time, 1700000000u);
        EXPECT_EQ(m.measurement.value, -1234567890123);
    }
    // Longer names are cut to 16 characters; the byte after the field stays zero.
    PacketRecord longName = sent;
    longName.source = "a-name-of-twenty-chars";
    const Bytes payload = packetPayload(longName);
    // The name field starts at offset 16 of the record; the 17th byte compared is the one just
    // after it.
    EXPECT_EQ(payload.substr(16, 17), Bytes("a-name-of-twenty") + '\0');
}

TEST(RemoteProtocol, FrameSizeLimits)
{
    // A plain message is 64 + 128 + len bytes, so 4096 gives exactly 4288. Encryption pads to the
    // next block and always adds at least one byte: 4095 gives 4223, padded to 4224, which still
    // fits, while 4096 gives 4224, padded to 4240, which is too much.
    struct Row {
        std::size_t len;
        std::int32_t enc;
        std::size_t wire; // 0: refused
    } rows[] = {
        {4095, aes, 4288}, {4096, aes, 0}, {4096, none, 4288}, {4097, none, 0}, {0, none, 192},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.len);
        const Bytes frame = frameBytes(row.len);
        PacketRecord r = samplePacket(frame);
        Bytes payload(remoteBufferSize, '\0');
        const std::size_t n = encodePacketRecord(r, reinterpret_cast<std::uint8_t*>(payload.data()), payload.size());
        // Frames are refused at two stages. One above maxFramePlain already fails in the encoder;
        // one of 4096 bytes is encoded, and only building the encrypted message turns it down.
        if (row.len > maxFramePlain) {
            EXPECT_EQ(n, 0u);
            continue;
        }
        ASSERT_EQ(n, remoteRecordSize + row.len);
        const Bytes sent = message(RemoteMessageType::packet, payload.substr(0, n), row.enc);
        EXPECT_EQ(sent.size(), row.wire);
        if (row.wire == 0)
            continue;
        RemoteFramer framer(row.enc, key, "192.0.2.1");
        const Received got = feed(framer, sent, 0);
        ASSERT_EQ(got.frames.size(), 1u);
        EXPECT_EQ(got.frames[0], frame);
    }
}

TEST(RemoteProtocol, HandshakeMessages)
{
    // The server accepts only a complete, exact init; anything else stays buffered.
    Bytes init(remoteHeaderSize, '\0');
    buildInit(reinterpret_cast<std::uint8_t*>(init.data()), aes);
    Bytes dirtyInit = init;
    // Offsets 18, 30 and 50 lie outside the marker, type, encryption type and both lengths. An
    // init with other values there is still accepted, and the response test below follows these
    // bytes.
    dirtyInit[18] = 'r';
    dirtyInit[30] = 's';
    dirtyInit[50] = 'v';
    struct Row {
        const char* name;
        Bytes stream;
        bool accepted;
        std::size_t leftBuffered;
    } rows[] = {
        {"init", init, true, 0},
        {"garbage, then init", frameBytes(100) + dirtyInit, true, 0},
        {"keep-alive", keepAlive(none), false, 64},
        {"payloadLength 1", withU16(init, 20, 1), false, 64},
        {"totalLength 65", withU16(init, 22, 65), false, 64},
        {"half an init", init.substr(0, 40), false, 40},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // The framer gets -1, which is neither encryption type, and an empty key; the init carries
        // the AES type and must be accepted all the same.
        RemoteFramer server(-1, "", "192.0.2.9");
        server.append(u8(row.stream), row.stream.size());
        RemoteMessageHeader received{};
        EXPECT_EQ(server.takeInit(received), row.accepted);
        EXPECT_EQ(server.buffered(), row.leftBuffered);
    }

    // The response is built over the received init and keeps its reserved bytes.
    const RemoteMessageHeader received = RemoteMessageHeader::readFrom(u8(dirtyInit));
    for (std::int32_t enc : {none, aes}) {
        SCOPED_TRACE(enc);
        Bytes response(remoteBufferSize, '\0');
        response.resize(buildInitResponse(reinterpret_cast<std::uint8_t*>(response.data()), received, enc, key));
        // The payload is 128 zero bytes, giving 64 + 128 = 192, plus one whole padding block when
        // encrypted.
        ASSERT_EQ(response.size(), enc == aes ? 208u : 192u);
        EXPECT_EQ(response[16], 2);
        EXPECT_EQ(response[17], enc);
        EXPECT_EQ(response.substr(18, 2), dirtyInit.substr(18, 2));
        EXPECT_EQ(response.substr(24, 24), dirtyInit.substr(24, 24));
        // Offsets 48 to 63 carry the IV. An encrypted response must overwrite what the init had
        // there, and a plain one must leave it alone.
        EXPECT_EQ(response.substr(48, 16) == dirtyInit.substr(48, 16), enc == none);
        RemoteFramer client(enc, key, "192.0.2.9");
        RemoteMessage m;
        client.append(u8(response), response.size());
        ASSERT_TRUE(client.next(m));
        EXPECT_EQ(m.type, 2);
        EXPECT_EQ(Bytes(reinterpret_cast<const char*>(m.payload), m.payloadLength), Bytes(128, '\0'));
    }
}

TEST(RemoteProtocol, OpensslDecryptsThePayload)
{
    const Bytes plain = packetPayload(samplePacket(frameBytes(77)));
    const Bytes a = message(RemoteMessageType::packet, plain, aes);
    const Bytes b = message(RemoteMessageType::packet, plain, aes);
    // The plaintext is 128 + 77 = 205 bytes, which padding brings up to 208.
    ASSERT_EQ(a.size(), remoteHeaderSize + 208);
    EXPECT_NE(a.substr(48, 16), b.substr(48, 16)) << "every message draws its own IV";
    auto hex = [](const Bytes& bytes) {
        std::string out;
        for (unsigned char c : bytes) {
            static const char digits[] = "0123456789abcdef";
            out += digits[c >> 4];
            out += digits[c & 15];
        }
        return out;
    };
    qv2::test::TempDir dir;
    // openssl expects bare ciphertext, so the header is cut off and its IV goes on the command
    // line.
    qv2::test::writeFile(dir.file("cipher"), a.substr(remoteHeaderSize));
    int status = -1;
    const std::string out = qv2::test::run("openssl enc -d -aes-256-cbc -K " + hex(key) + " -iv "
                                           + hex(a.substr(48, 16)) + " -in " + dir.file("cipher"), &status);
    EXPECT_EQ(status, 0);
    // openssl checks and strips the padding when it decrypts, so the output must be the 205
    // original bytes without a tail.
    EXPECT_EQ(out, plain);
}

TEST(RemoteProtocol, InvalidMessageWarningNamesTheServer)
{
    qv2::test::TempDir dir;
    auto* service = new qv2::Quorvane(0, 0);
    service->configureLogging({{"file", {{"enabled", true}, {"severity", "warning"}, {"filename", dir.file("log")}}}});
    {
        RemoteFramer framer(aes, otherKey, "198.51.100.7");
        // The differing key makes decryption fail, and the warning has to carry the peer address
        // given to the framer.
        feed(framer, packetMsg(aes), 0);
    }
    // The log is read only once the service is gone, so lines written while it shuts down are
    // included.
    delete service;
    EXPECT_NE(qv2::test::readFile(dir.file("log")).find(
                  "Invalid packet received from remote server 198.51.100.7, differing encryption settings?"),
              std::string::npos);
}

} // namespace
