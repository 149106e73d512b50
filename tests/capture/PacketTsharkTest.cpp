// tshark, reading the same fixtures, is the second opinion on every decoded field.
#include <gtest/gtest.h>
#include <pcap/pcap.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <sstream>
#include <vector>

#include "PacketFrames.h"
#include "capture/Packet.h"
#include "core/Quorvane.h"
#include "foundation/MemoryStore.h"
#include "support/TestSupport.h"

namespace {

// The names become tshark's -e options in this order, so a name's position is its column in every
// row. Field numbers the same columns: a name added, dropped or moved here needs the same change
// there.
const char* const fields[] = {
    "frame.number",        "ptp.v2.messagetype", "ptp.v2.sequenceid",   "ptp.v2.domainnumber",
    "ptp.v2.flags",        "ptp.v2.messagelength", "ptp.v2.clockidentity", "ptp.v2.sourceportid",
    "ptp.versionptp",      "ptp.sequenceid",       "ptp.controlfield",     "ptp.messagetype",
    "ptp.sourceuuid",      "ptp.sourceportid",
};
// Unscoped on purpose of indexing: each enumerator converts directly to a subscript into a row,
// with frameNumber as column 0 and v1PortId as column 13.
enum Field {
    frameNumber, messageType, sequenceId, domain, flags, messageLength, clockId, portId,
    v1Version, v1Sequence, v1Control, v1MessageType, v1Uuid, v1PortId,
};

// A PTPv1 sourceUuid as tshark prints it, "02:51:00:00:00:01".
std::string uuidText(const std::uint8_t* uuid)
{
    // Six bytes take 12 hex digits and 5 colons, so 17 characters plus the terminating zero fill
    // the array exactly.
    char text[18];
    std::snprintf(text, sizeof text, "%02x:%02x:%02x:%02x:%02x:%02x", uuid[0], uuid[1], uuid[2], uuid[3], uuid[4],
                  uuid[5]);
    return text;
}

// Frames where we deliberately differ from tshark, with the reason.
struct Exception {
    const char* file;
    // The range is inclusive at both ends and uses tshark's frame numbers, which start at 1.
    int first;
    int last;
    const char* reason;
};
const Exception exceptions[] = {
#include "capture/PacketTsharkExceptions.inc"
};

// The exception covering the frame, or null; counts the frames each exception excused.
const Exception* exceptionFor(const std::string& file, int frame, std::vector<int>& used)
{
    // The first matching entry takes the frame. If two ranges overlapped, the later one would miss
    // those frames and fail the count check at the end of the test.
    for (std::size_t i = 0; i < std::size(exceptions); ++i) {
        const Exception& e = exceptions[i];
        if (file == e.file && frame >= e.first && frame <= e.last) {
            ++used[i];
            return &e;
        }
    }
    return nullptr;
}

std::vector<std::vector<std::string>> tsharkRows(const std::string& path)
{
    // With -n tshark resolves no names, and occurrence=f prints just the first value of a field
    // that appears several times in a frame, so a column never holds a list. The tab separator is
    // what the loop below splits on.
    std::string command = "tshark -n -r '" + path + "' -T fields -E occurrence=f -E separator=/t";
    for (const char* f : fields)
        command += std::string(" -e ") + f;
    int status = 0;
    std::istringstream out(qv2::test::run(command + " 2>/dev/null", &status));
    std::vector<std::vector<std::string>> rows;
    std::string line;
    while (std::getline(out, line)) {
        std::vector<std::string> row;
        std::size_t start = 0;
        for (;;) {
            const std::size_t tab = line.find('\t', start);
            // Empty columns are kept, because dropping one would shift all later fields. For
            // example "7<tab><tab>5" yields "7", "" and "5"; the last piece runs to the end of the
            // line.
            row.push_back(line.substr(start, tab == std::string::npos ? std::string::npos : tab - start));
            if (tab == std::string::npos)
                break;
            start = tab + 1;
        }
        // A line with fewer columns is padded with empty strings, so any Field is a valid index
        // into the row.
        row.resize(std::size(fields));
        rows.push_back(row);
    }
    return rows;
}

// A field tshark left empty reads as a value no decoded field has.
std::uint64_t number(const std::string& text)
{
    // Base 0 lets one parser read both forms tshark prints: "0x0200" gives 512 and "44" gives 44.
    char* end = nullptr;
    const std::uint64_t value = std::strtoull(text.c_str(), &end, 0);
    // Text with trailing characters counts as unreadable too. Returning all ones instead of 0
    // keeps a missing field from matching a decoded zero.
    return text.empty() || *end ? ~std::uint64_t(0) : value;
}

std::uint64_t clockIdentityValue(const qv2::PortIdentity& identity)
{
    // The first byte ends up most significant, the same order in which tshark's single hexadecimal
    // number is read by number().
    std::uint64_t value = 0;
    for (std::uint8_t b : identity.clockIdentity)
        value = value << 8 | b;
    return value;
}

using PacketTshark = qv2::test::PacketTest;

TEST_F(PacketTshark, EveryFixtureFrameAgrees)
{
    const std::vector<std::string> files = qv2::test::fixturePcaps();
    // Without a minimum, a run that found few or no fixtures would pass with nothing compared.
    ASSERT_GE(files.size(), 13u);

    int compared = 0, excused = 0;
    // One counter per exception, kept across all files, so the counts are complete only after the
    // outer loop.
    std::vector<int> used(std::size(exceptions));
    for (const std::string& path : files) {
        const std::string file = std::filesystem::path(path).filename().string();
        const auto rows = tsharkRows(path);
        char error[PCAP_ERRBUF_SIZE];
        // At this precision libpcap delivers nanoseconds in the header's tv_usec field, which is
        // why the Packet below is built with the nanosecondPrecision flag.
        pcap_t* in = pcap_open_offline_with_tstamp_precision(path.c_str(), PCAP_TSTAMP_PRECISION_NANO, error);
        ASSERT_NE(in, nullptr) << error;
        pcap_pkthdr* header;
        const u_char* bytes;
        std::size_t i = 0;
        // The loop pairs the i-th captured frame with the i-th row. A read error ends it just as
        // the end of the file does, and then shows up as a row count mismatch after the loop.
        while (pcap_next_ex(in, &header, &bytes) == 1) {
            ASSERT_LT(i, rows.size()) << file;
            const auto& row = rows[i++];
            const int frame = static_cast<int>(number(row[frameNumber]));
            SCOPED_TRACE(file + " frame " + row[frameNumber]);
            qv2::Packet packet("fixture", 0xFFFF, *header, bytes,
                               qv2::PacketFlag::fromFile | qv2::PacketFlag::nanosecondPrecision);
            const bool tsharkV2 = !row[messageType].empty();
            const bool tsharkV1 = row[v1Version] == "1";
            const bool oursV2 = packet.isValid() && packet.version != 1;
            const bool oursV1 = packet.isValid() && packet.version == 1;
            // The two decoders must first agree on whether the frame is PTP and which version. If
            // they don't, one side has no fields to compare, so the frame needs an exception.
            if (tsharkV2 != oursV2 || tsharkV1 != oursV1) {
                const Exception* reason = exceptionFor(file, frame, used);
                EXPECT_NE(reason, nullptr) << "tshark v2 " << tsharkV2 << " v1 " << tsharkV1 << ", ours valid "
                                           << packet.isValid() << " version " << int(packet.version) << " kind "
                                           << int(packet.messageKind);
                ++excused;
                continue;
            }
            // Frames that both sides take for something other than PTP are counted here as well,
            // since agreeing on that is also a result.
            ++compared;
            if (tsharkV1) {
                EXPECT_EQ(packet.sequenceId(), number(row[v1Sequence]));
                // PTPv1 header: messageType at 20, sourceUuid at 22, sourcePortId at 28,
                // control at 32.
                const std::uint8_t* v1 = packet.ptpV1Header();
                ASSERT_NE(v1, nullptr);
                EXPECT_EQ(v1[20], number(row[v1MessageType]));
                EXPECT_EQ(uuidText(v1 + 22), row[v1Uuid]);
                EXPECT_EQ(std::uint64_t(v1[28]) << 8 | v1[29], number(row[v1PortId]));
                EXPECT_EQ(v1[32], number(row[v1Control]));
                continue;
            }
            if (!tsharkV2)
                continue;
            const std::uint8_t* ptp = packet.ptpV2Header();
            ASSERT_NE(ptp, nullptr);
            // The low four bits of the first byte hold the message type; the high four are a
            // separate field and are masked off.
            EXPECT_EQ(ptp[0] & 0x0F, number(row[messageType]));
            EXPECT_EQ(std::uint64_t(ptp[2]) << 8 | ptp[3], number(row[messageLength]));
            // tshark reads no further than a messageLength shorter than the header; we
            // read the header as captured.
            if ((ptp[2] << 8 | ptp[3]) < 34)
                continue;
            EXPECT_EQ(packet.sequenceId(), number(row[sequenceId]));
            EXPECT_EQ(packet.domainNumber(), number(row[domain]));
            EXPECT_EQ(std::uint64_t(ptp[6]) << 8 | ptp[7], number(row[flags]));
            const qv2::PortIdentity source = packet.sourcePortIdentity();
            EXPECT_EQ(clockIdentityValue(source), number(row[clockId]));
            EXPECT_EQ(source.portNumber, number(row[portId]));
            // Our kind is the message type unless the maker's TLVs mark it.
            if (packet.messageKind <= 3 || (packet.messageKind >= 8 && packet.messageKind <= 13)) {
                // Kinds 0 to 3 and 8 to 13 carry the wire value unchanged. Kinds 4 to 7, 14 and 15
                // are not compared with it.
                EXPECT_EQ(static_cast<std::uint64_t>(packet.messageKind), number(row[messageType]));
            }
        }
        pcap_close(in);
        // Catches rows left over, when tshark saw more frames than libpcap delivered.
        EXPECT_EQ(i, rows.size()) << file;
    }
    // The floor shows that the bulk of the fixtures was really compared, and the ceiling stops the
    // exception list from growing unnoticed.
    EXPECT_GT(compared, 1200);
    EXPECT_LT(excused, 60);
    // An exception no longer needed would hide a regression in its frames: each one must
    // excuse every frame of its range.
    for (std::size_t i = 0; i < std::size(exceptions); ++i) {
        const Exception& e = exceptions[i];
        // A range of 5 to 7 must have excused exactly 3 frames. If one of them starts to agree
        // with tshark, the count is 2 and the entry has to be narrowed.
        EXPECT_EQ(used[i], e.last - e.first + 1)
            << "stale exception " << e.file << " " << e.first << "-" << e.last << ": " << e.reason;
    }
}

} // namespace
