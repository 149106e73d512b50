// Arbitrary bytes, cut into arbitrary reads, through the receive side of a remote-capture
// connection in both encryption modes. The first input byte seeds the read sizes; half of
// the inputs get a real message spliced in so the parser is driven past the marker search.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "capture/RemoteProtocol.h"

using namespace qv2::remote;

namespace {

const std::string key = "0123456789abcdefghijklmnopqrstuv";

void check(bool condition)
{
    if (!condition)
        std::abort();
}

void drive(std::int32_t encType, const std::uint8_t* data, std::size_t size, std::uint8_t seed)
{
    static RemoteFramer* framers[2] = {new RemoteFramer(encryptionNone, key, "fuzz"),
                                       new RemoteFramer(encryptionAes256, key, "fuzz")};
    RemoteFramer& framer = *framers[encType];
    framer.clear();
    RemoteMessage message;
    std::size_t pos = 0;
    unsigned state = seed;
    while (pos < size) {
        state = state * 1103515245u + 12345u;
        const std::size_t chunk = 1 + (state >> 16) % 700;
        const std::size_t n = framer.append(data + pos, std::min(chunk, size - pos));
        check(n > 0); // the framer always makes room before the buffer fills
        pos += n;
        while (framer.next(message)) {
            check(message.payloadLength <= remoteBufferSize - remoteHeaderSize);
            if (message.type == 4) {
                check(message.packet.frame == message.payload + remoteRecordSize);
                check(remoteRecordSize + message.packet.len <= message.payloadLength);
            }
            if (message.type == 5)
                check(message.measurement.metric < 10);
        }
        check(framer.buffered() <= remoteBufferSize);
        RemoteMessageHeader init;
        framer.takeInit(init);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size == 0)
        return 0;
    const std::uint8_t seed = data[0];
    std::vector<std::uint8_t> input(data + 1, data + size);
    if (seed & 1) {
        // Splice a genuine packet message (in both encodings) into the middle of the input.
        std::uint8_t payload[remoteRecordSize + 64] = {};
        PacketRecord record;
        record.len = record.caplen = 64;
        record.frame = payload; // any 64 bytes
        std::uint8_t plain[remoteRecordSize + 64];
        const std::size_t n = encodePacketRecord(record, plain, sizeof plain);
        RemoteMessageHeader header;
        header.init(RemoteMessageType::packet, 0, static_cast<std::uint16_t>(n));
        header.toNetworkOrder();
        for (std::int32_t enc : {encryptionNone, encryptionAes256}) {
            std::uint8_t wire[remoteBufferSize];
            const std::size_t w = buildMessage(wire, header, plain, enc, key);
            input.insert(input.begin() + static_cast<std::ptrdiff_t>(input.size() / 2), wire, wire + w);
        }
    }
    drive(encryptionNone, input.data(), input.size(), seed);
    drive(encryptionAes256, input.data(), input.size(), seed);
    PacketRecord record;
    MeasurementRecord measurement;
    decodePacketRecord(input.data(), input.size(), record);
    decodeMeasurementRecord(input.data(), input.size(), measurement);
    return 0;
}
