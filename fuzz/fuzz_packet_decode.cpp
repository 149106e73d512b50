// libFuzzer target: any bytes as one captured frame. The first byte also says by how much
// the wire frame was longer than what was captured. Every accessor runs on the packet, the
// decoder's offsets are checked against the stored bytes, and the summary and the details
// tree are built and dumped with the default handler, which throws on invalid UTF-8.
// Built by scripts/fuzz.sh (cmake -DQV_FUZZ=ON with clang).
#include <pcap/pcap.h>

#include <cstdint>
#include <cstdlib>

#include "capture/Packet.h"
#include "core/Quorvane.h"
#include "foundation/MemoryStore.h"

namespace {

struct Service {
    Service()
    {
        quorvane = new qv2::Quorvane(0, 0);
        quorvane->memoryStore = new qv2::MemoryStore(64ull << 20, 1ull << 20);
        qv2::Packet::setFirstInterfaceMac([] { return std::string("00:11:22:33:44:55"); });
    }
    qv2::Quorvane* quorvane;
    // The last packets, for the duplicate test.
    qv2::PointerDeque<qv2::Packet> recent{true};
};

void check(bool holds)
{
    if (!holds)
        std::abort();
}

// Every offset the decoder noted lies inside the stored bytes, with its header.
void checkOffsets(const qv2::Packet& p)
{
    check(p.capLen() <= p.len());
    if (!p.data()) {
        check(!p.isValid());
        return;
    }
    if (p.ipOffset)
        check(p.ipOffset + 20u <= p.capLen());
    if (p.udpOffset)
        check(p.udpOffset + 8u <= p.capLen());
    if (p.ptpV1Header())
        check(p.ptpOffset + 40u <= p.capLen());
    if (p.ptpV2Header())
        check(p.ptpOffset + 34u <= p.capLen());
    if (p.bodyOffset)
        check(p.bodyOffset < p.capLen() || p.bodyOffset == p.capLen());
    for (std::uint32_t offset : p.tlvOffsets()) {
        check(offset + 4u <= p.capLen());
        const std::uint32_t length = static_cast<std::uint32_t>(p.data()[offset + 2] << 8 | p.data()[offset + 3]);
        check(offset + 4u + length <= p.capLen());
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static Service service;
    if (size > 65535)
        return 0;
    pcap_pkthdr header{};
    header.ts.tv_sec = 1700000000;
    header.caplen = static_cast<std::uint32_t>(size);
    header.len = static_cast<std::uint32_t>(size) + (size > 0 && (data[0] & 1) ? data[0] : 0);
    const std::uint8_t flags = size > 1 ? data[1] & 0x3C : 0;
    auto* packet = new qv2::Packet("fuzz", 1, header, data, flags);
    checkOffsets(*packet);
    std::size_t sink = 0;
    sink += packet->describe(true, true, true, true, true).size();
    sink += packet->describe(false, true, false, false, false).size();
    sink += packet->sourceAddress().size();
    sink += packet->sourcePortIdentity().portNumber;
    sink += packet->sequenceId() + packet->domainNumber() + packet->sdoId() + packet->vlanId();
    sink += packet->isManagementRequest() + packet->isFromOwnProbe() + packet->isSentByThisHost();
    if (const std::uint8_t* h = packet->ptpV2Header())
        sink += static_cast<std::size_t>(qv2::readSeconds48(h + 20)) + qv2::isOwnRequestIdentity(h + 20, true);
    if (const std::uint8_t* h = packet->ptpV1Header())
        sink += h[0];
    const nlohmann::json summary = packet->toSummaryJson(0);
    const nlohmann::json details = packet->toJson("details");
    // toJson answers null when building failed: never for a stored frame.
    check(summary.is_object() && details.is_object());
    sink += summary.dump().size() + details.dump().size();
    packet->id = static_cast<std::int64_t>(qv2::Packet::assignId());
    qv2::markDuplicate(service.recent, *packet);
    service.recent.pushBack(packet);
    if (service.recent.size() > 12)
        service.recent.popFront();
    return sink == 0xFFFFFFFFFFFF ? 1 : 0;
}
