/*
 * Replays capture files through the packet and dataset code and turns records into text that can
 * be compared. fileCapture passes the frames from forEachPacket to a dataset in file order, with
 * capture time driving the watchdogs. recordLine and tsharkRecordLines produce the same four
 * columns, so a packet in memory can be checked against a record on disk.
 */
#include "support/PacketFiles.h"

#include <gtest/gtest.h>
#include <pcap/pcap.h>

#include <openssl/evp.h>

#include <cstdint>
#include <cstdio>

#include "capture/Packet.h"
#include "foundation/Memory.h"
#include "model/Dataset.h"
#include "model/Instance.h"
#include "support/TestSupport.h"

namespace qv2::test {

bool forEachPacket(const std::string& path, const std::string& source, const std::function<void(Packet*)>& each)
{
    char error[PCAP_ERRBUF_SIZE];
    // Makes libpcap scale the fraction of each stamp to nanoseconds, which the nanosecondPrecision
    // flag below promises.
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
        // Assigned after the validity check, so rejected frames use up no id.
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
        // A tick of 0 means no packet yet, so the first one only sets it. Packets at 100.9 and
        // then 103.1 give one pass, at 103, before the second is filed; an earlier second gives
        // none.
        const std::int64_t second = p->processingTimestamp().seconds;
        if (watchdogEachSecond && tick != 0 && second > tick)
            for (model::Instance* instance : dataset.instances.items())
                instance->watchdogPass(second * 1000000000);
        if (second > tick)
            tick = second;
        dataset.processPacket(p);
    });
}

std::string recordLine(const Packet& p)
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned length = 0;
    // Hashes only the captured bytes, so a record cut short still matches its own copy in the
    // file.
    EVP_Digest(p.data(), p.capLen(), digest, &length, EVP_md5(), nullptr);
    char text[160];
    int at = std::snprintf(text, sizeof text, "%lld.%09lld\t%u\t%u\t", static_cast<long long>(p.captureTimestamp().seconds),
                           static_cast<long long>(p.captureTimestamp().nanoseconds), p.len(), p.capLen());
    for (unsigned i = 0; i < length; ++i)
        at += std::snprintf(text + at, sizeof text - static_cast<std::size_t>(at), "%02x", digest[i]);
    return std::string(text) + "\n";
}

std::string tsharkRecordLines(const std::string& path)
{
    // tshark fills frame.md5_hash only with this preference on.
    return run("tshark -r " + path + " -o frame.generate_md5_hash:TRUE -T fields -e frame.time_epoch -e frame.len "
               "-e frame.cap_len -e frame.md5_hash 2>/dev/null");
}

} // namespace qv2::test
