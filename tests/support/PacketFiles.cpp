#include "support/PacketFiles.h"

#include <gtest/gtest.h>
#include <pcap/pcap.h>

#include <cstdint>

#include "capture/Packet.h"
#include "foundation/Memory.h"
#include "model/Dataset.h"
#include "model/Instance.h"

namespace qv2::test {

bool forEachPacket(const std::string& path, const std::string& source, const std::function<void(Packet*)>& each)
{
    char error[PCAP_ERRBUF_SIZE];
    pcap_t* in = pcap_open_offline_with_tstamp_precision(path.c_str(), PCAP_TSTAMP_PRECISION_NANO, error);
    EXPECT_NE(in, nullptr) << error;
    if (!in)
        return false;
    pcap_pkthdr* header;
    const u_char* bytes;
    while (pcap_next_ex(in, &header, &bytes) == 1) {
        auto* p = new Packet(source, 0xFFFF, *header, bytes, PacketFlag::fromFile | PacketFlag::nanosecondPrecision);
        if (!p->isValid()) {
            delete p;
            continue;
        }
        p->id = static_cast<std::int64_t>(Packet::assignId());
        each(p);
    }
    pcap_close(in);
    return true;
}

void fileCapture(model::Dataset& dataset, const std::string& path, const std::string& source, bool watchdogEachSecond)
{
    auto lock = lockData();
    std::int64_t tick = 0;
    forEachPacket(path, source, [&](Packet* p) {
        const std::int64_t second = p->processingTimestamp.seconds;
        if (watchdogEachSecond && tick != 0 && second > tick)
            for (model::Instance* instance : dataset.instances.items())
                instance->watchdogPass(second * 1000000000);
        if (second > tick)
            tick = second;
        dataset.processPacket(p);
    });
}

} // namespace qv2::test
