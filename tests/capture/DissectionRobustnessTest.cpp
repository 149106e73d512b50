// Hostile frames: one frame of each kind from the fixtures (and every frame of the crafted
// PTPv1 and maker traces) cut at every length, and with each length field the decoder and the
// writers read set to 0, 1, one less, one more and the maximum. The summary and the details
// tree must build and dump with the default, throwing UTF-8 handler; the frame is stored with
// poisoned bytes behind it, so a read past its end stops an AddressSanitizer build.
#include <gtest/gtest.h>
#include <pcap/pcap.h>

#include <filesystem>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "PacketFrames.h"
#include "foundation/NetworkOrder.h"

using namespace qv2;
using namespace qv2::test;

namespace layerRobustness {

using RawFrame = std::vector<std::uint8_t>;

// The frames to torture: the first of each kind, every frame of the crafted traces.
std::vector<std::pair<std::string, RawFrame>> framesOfEachKind()
{
    const std::set<std::string> everyFrame = {"ptp-v1-datasets.pcap", "ptp-maker-tlv.pcap", "ptp-v1.pcap"};
    const std::vector<std::string> files = qv2::test::fixturePcaps();
    std::set<std::tuple<int, int, int, bool, bool, std::size_t>> seen;
    std::vector<std::pair<std::string, RawFrame>> frames;
    for (const std::string& path : files) {
        const std::string file = std::filesystem::path(path).filename().string();
        char error[PCAP_ERRBUF_SIZE];
        pcap_t* in = pcap_open_offline_with_tstamp_precision(path.c_str(), PCAP_TSTAMP_PRECISION_NANO, error);
        if (!in)
            continue;
        pcap_pkthdr* header;
        const u_char* bytes;
        for (int i = 1; pcap_next_ex(in, &header, &bytes) == 1; ++i) {
            if (header->caplen < header->len)
                continue;  // already cut
            Packet packet("fixture", 0xFFFF, *header, bytes, PacketFlag::fromFile);
            const auto kind = std::make_tuple(int(packet.protocol), int(packet.version), int(packet.messageKind),
                                              packet.vlanOffset() != 0, packet.hsrOffset() != 0,
                                              std::size_t(packet.tlvOffsets().size()));
            if (!packet.isValid() || (!seen.insert(kind).second && !everyFrame.count(file)))
                continue;
            frames.emplace_back(file + " frame " + std::to_string(i), RawFrame(bytes, bytes + header->caplen));
        }
        pcap_close(in);
    }
    return frames;
}

struct LengthField {
    std::uint32_t offset;
    int bits;  // 16, or 4 for the IHL (low nibble)
};

// Every length field of the frame that the decoder or a writer reads.
std::vector<LengthField> lengthFields(const Packet& p)
{
    std::vector<LengthField> fields;
    if (p.ipOffset && p.protocol == Transport::ipv4) {
        fields.push_back({p.ipOffset, 4});
        fields.push_back({p.ipOffset + 2u, 16});
    }
    if (p.ipOffset && p.protocol == Transport::ipv6)
        fields.push_back({p.ipOffset + 4u, 16});
    if (p.udpOffset)
        fields.push_back({p.udpOffset + 4u, 16});
    if (p.ptpOffset && isPtpV2(p.version))
        fields.push_back({p.ptpOffset + 2u, 16});
    if (p.bodyOffset && p.version == PtpVersion::v1 && p.messageKind == MessageKind::management)
        fields.push_back({p.bodyOffset + 18u, 16});
    for (const std::uint32_t tlv : p.tlvOffsets())
        fields.push_back({tlv + 2, 16});
    return fields;
}

void setField(RawFrame& frame, const LengthField& field, std::uint32_t value)
{
    if (field.bits == 4) {
        frame[field.offset] = static_cast<std::uint8_t>((frame[field.offset] & 0xF0) | (value & 0x0F));
        return;
    }
    frame[field.offset] = static_cast<std::uint8_t>(value >> 8);
    frame[field.offset + 1] = static_cast<std::uint8_t>(value);
}

using DissectionRobustness = PacketTest;

// Builds and dumps both views; the default dump throws on invalid UTF-8.
void dumpsCleanly(const Packet& packet)
{
    const nlohmann::json summary = packet.toSummaryJson(0);
    const nlohmann::json details = packet.toJson("details");
    ASSERT_TRUE(details.is_object());
    EXPECT_NO_THROW(summary.dump());
    EXPECT_NO_THROW(details.dump());
}

TEST_F(DissectionRobustness, EveryCutAndEveryLengthField)
{
    const auto frames = framesOfEachKind();
    ASSERT_GT(frames.size(), 60u);
    std::size_t packets = 0;
    for (const auto& [name, frame] : frames) {
        SCOPED_TRACE(name);
        for (std::size_t capLen = 0; capLen <= frame.size(); ++capLen) {
            dumpsCleanly(*packetOf(frame, capLen));
            ++packets;
        }
        const auto whole = packetOf(frame);
        for (const LengthField& field : lengthFields(*whole)) {
            const std::uint32_t max = field.bits == 4 ? 0x0F : 0xFFFF;
            const std::uint32_t now = field.bits == 4 ? (frame[field.offset] & 0x0F) : readU16(&frame[field.offset]);
            for (const std::uint32_t value : {0u, 1u, now - 1, now + 1, max}) {
                SCOPED_TRACE("field at " + std::to_string(field.offset) + " = " + std::to_string(value));
                RawFrame changed = frame;
                setField(changed, field, value);
                dumpsCleanly(*packetOf(changed));
                ++packets;
            }
        }
    }
    EXPECT_GT(packets, 10000u);
}

} // namespace layerRobustness
