// Hostile TLVs: every frame of the traces that carry TLVs (recorded and generated), cut at
// every length, and each length field inside its TLVs (lengthField, PTPText lengths,
// PortAddress and physical address lengths) set to 0, 1, one less, one more and the
// maximum. The summary and the details tree must build and dump with the default, throwing
// UTF-8 handler, and each TLV, handed over alone in a buffer of exactly its size, must
// dissect without reading past it (an AddressSanitizer build stops on such a read).
#include <gtest/gtest.h>
#include <pcap/pcap.h>

#include <string>
#include <vector>

#include "PacketFrames.h"
#include "TlvBytes.h"
#include "capture/dissection/TlvDissection.h"
#include "foundation/NetworkOrder.h"

using namespace qv2;
using namespace qv2::test;
using nlohmann::json;

namespace tlv_robustness {
namespace {

using Frame = std::vector<std::uint8_t>;

// Every frame with a TLV of the traces that hold TLVs.
std::vector<std::pair<std::string, Frame>> framesWithTlvs()
{
    std::vector<std::pair<std::string, Frame>> frames;
    for (const char* file : {"ptp-tlv.pcap", "ptp-maker-tlv.pcap", "ptp-gptp.pcap", "ptp-unicast.pcap",
                             "ptp-mgmt-ids.pcap", "ptp-mgmt.pcap", "ptp-v21.pcap"}) {
        const std::string path = std::string(QV_SOURCE_DIR) + "/tests/fixtures/" + file;
        char error[PCAP_ERRBUF_SIZE];
        pcap_t* in = pcap_open_offline_with_tstamp_precision(path.c_str(), PCAP_TSTAMP_PRECISION_NANO, error);
        EXPECT_NE(in, nullptr) << error;
        if (!in)
            continue;
        pcap_pkthdr* header;
        const u_char* bytes;
        int kept = 0;
        for (int i = 1; pcap_next_ex(in, &header, &bytes) == 1; ++i) {
            const Packet packet("fixture", 0xFFFF, *header, bytes, PacketFlag::fromFile);
            // The recorded gPTP trace repeats itself: a few of each TLV frame are enough.
            if (packet.tlvOffsets().empty() || (std::string(file) == "ptp-gptp.pcap" && ++kept > 6))
                continue;
            frames.emplace_back(std::string(file) + " frame " + std::to_string(i),
                                Frame(bytes, bytes + header->caplen));
        }
        pcap_close(in);
    }
    return frames;
}

struct LengthField {
    std::size_t offset;  // in the frame
    int size;            // 1 or 2 bytes
};

// The length fields our own tree shows inside the frame's TLVs.
void collectLengths(const json& node, std::int64_t base, std::vector<LengthField>& out)
{
    for (const auto& [key, child] : node.items()) {
        if (!child.is_object() || !child.contains("_pos"))
            continue;
        const std::int64_t at = base + child.value("_offset", 0);
        const int size = child.value("_len", 0);
        if ((key == "length" || key.ends_with("Length")) && (size == 1 || size == 2))
            out.push_back({static_cast<std::size_t>(at), size});
        collectLengths(child, at, out);
    }
}

std::vector<LengthField> tlvLengthFields(const Packet& packet)
{
    std::vector<LengthField> fields;
    const json details = packet.toJson("details");
    for (const json& tlv : details.value("ptp2TLVs", json::array()))
        collectLengths(tlv, tlv["_offset"].get<std::int64_t>(), fields);
    return fields;
}

std::uint32_t readField(const Frame& frame, const LengthField& field)
{
    return field.size == 1 ? frame[field.offset] : readU16(&frame[field.offset]);
}

void writeField(Frame& frame, const LengthField& field, std::uint32_t value)
{
    if (field.size == 2)
        frame[field.offset] = static_cast<std::uint8_t>(value >> 8);
    frame[field.offset + field.size - 1] = static_cast<std::uint8_t>(value);
}

using DissectionTlvRobustness = PacketTest;

// Both views build and dump; each TLV also dissects alone from a buffer of its own size.
void dumpsCleanly(const Packet& packet)
{
    const json summary = packet.toSummaryJson(0);
    const json details = packet.toJson("details");
    ASSERT_TRUE(details.is_object());
    EXPECT_NO_THROW(summary.dump());
    EXPECT_NO_THROW(details.dump());
    for (const std::uint32_t offset : packet.tlvOffsets()) {
        if (offset + 4u > packet.capLen())
            continue;
        const std::size_t size = std::min<std::size_t>(4u + readU16(packet.data() + offset + 2), packet.capLen() - offset);
        const ExactBuffer tlv(Frame(packet.data() + offset, packet.data() + offset + size));
        EXPECT_NO_THROW(dissectTlv(tlv.span(), true, true, 0, 0).dump());
        EXPECT_NO_THROW(dissectTlv(tlv.span(), false, false, 0, 0).dump());
    }
}

TEST_F(DissectionTlvRobustness, EveryCutAndEveryLengthInsideTlvs)
{
    const auto frames = framesWithTlvs();
    ASSERT_GT(frames.size(), 80u);
    std::size_t packets = 0, lengths = 0;
    for (const auto& [name, frame] : frames) {
        SCOPED_TRACE(name);
        for (std::size_t capLen = 0; capLen <= frame.size(); ++capLen) {
            dumpsCleanly(*packetOf(frame, capLen));
            ++packets;
        }
        for (const LengthField& field : tlvLengthFields(*packetOf(frame))) {
            ++lengths;
            const std::uint32_t now = readField(frame, field), max = field.size == 1 ? 0xFF : 0xFFFF;
            for (const std::uint32_t value : {0u, 1u, (now - 1) & max, (now + 1) & max, max}) {
                SCOPED_TRACE("length at " + std::to_string(field.offset) + " = " + std::to_string(value));
                Frame changed = frame;
                writeField(changed, field, value);
                dumpsCleanly(*packetOf(changed));
                ++packets;
            }
        }
    }
    EXPECT_GT(lengths, 150u);
    EXPECT_GT(packets, 10000u);
}

// Texts with bytes that are no UTF-8 anywhere a TLV carries text: the tree still dumps.
TEST_F(DissectionTlvRobustness, InvalidUtf8InEveryText)
{
    const std::string bad = "03 ff c0 80";  // a PTPText of three bytes that are no UTF-8
    const std::vector<std::vector<std::uint8_t>> tlvs = {
        tlvBytes(0x0001, "0002 " + bad),
        tlvBytes(0x0001, "0001 8000 " + bad + " 0000 0000 0000 000000 00 " + bad + " " + bad + " " + bad +
                             " 000000000000 00"),
        tlvBytes(0x0009, "01 00000000 00000000 000000000000 " + bad + " 00"),
        tlvBytes(0x2203, "00 00 00 00 0000000000000000 000000 " + bad + " 00"),
    };
    for (const auto& bytes : tlvs) {
        const ExactBuffer tlv(bytes);
        const json node = dissectTlv(tlv.span(), true, true, 0, 0);
        EXPECT_FALSE(node.contains("value")) << node.dump(-1, ' ', false, json::error_handler_t::replace);
        EXPECT_NO_THROW(node.dump());
    }
}

} // namespace
} // namespace tlv_robustness
