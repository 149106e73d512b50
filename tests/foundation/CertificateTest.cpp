// createCertificate refuses what would make a wrong or unsafe pair before it writes
// anything (the key generation and the files are checked with the openssl command line in
// the quorvane-certgen tests).
#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>

#include "foundation/Certificate.h"
#include "support/TestSupport.h"

namespace certificateTest {

// Each case spoils one argument and leaves the others valid, and createCertificate must then
// return false, give the exact reason and leave the directory empty. The exact text matters: a
// case refused on some other ground fails.
TEST(Certificate, RefusedInputsWriteNothing)
{
    qv2::test::TempDir dir;
    const std::string certificate = dir.file("c.pem");
    const std::string key = dir.file("k.pem");
    // The smallest value refused. The limit can only shrink as time passes, so this is still too
    // large by the time the case runs.
    const std::uint64_t tooLong = qv2::maxValidityDays(std::time(nullptr)) + 1;
    struct Case {
        std::string commonName;
        std::vector<std::string> domains;
        std::vector<std::string> addresses;
        std::uint64_t days;
        std::string certificateFile;
        std::string keyFile;
        std::string reason;
    };
    // The names with a comma would read as two entries in an OpenSSL subject alternative name
    // list, for example a and 10.0.0.1. The path cases name one file in two spellings, so
    // comparing the strings would not catch them.
    const Case cases[] = {
        {"", {}, {}, 1, certificate, key, "Common name \"\" is no host name"},
        {"host", {"a, IP: 10.0.0.1"}, {}, 1, certificate, key, "Domain name \"a, IP: 10.0.0.1\" is no host name"},
        {"host", {"a\x7f"}, {}, 1, certificate, key, "Domain name \"a\x7f\" is no host name"},
        {"host", {}, {"10.0.0.1, DNS:b"}, 1, certificate, key, "\"10.0.0.1, DNS:b\" is no IP address"},
        {"host", {}, {"fe80::1%eth0"}, 1, certificate, key, "\"fe80::1%eth0\" is no IP address"},
        {"host", {}, {}, 0, certificate, key, "Validity of 0 days is out of range"},
        {"host", {}, {}, tooLong, certificate, key, "Validity of " + std::to_string(tooLong) + " days is out of range"},
        {"host", {}, {}, 1, certificate, dir.path() + "/./c.pem", "Certificate and key must go to different files"},
        {"host", {}, {}, 1, "c.pem", "./c.pem", "Certificate and key must go to different files"},
        {"host", {}, {}, 1, certificate, "", "Output file name is empty"},
        {"host", {}, {}, 1, dir.path(), key, "\"" + dir.path() + "\" exists and is no regular file"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reason);
        std::string reason;
        EXPECT_FALSE(qv2::createCertificate(c.commonName, "", "", "", "", "", "", c.domains, c.addresses, c.days,
                                            false, c.certificateFile, c.keyFile, &reason));
        EXPECT_EQ(reason, c.reason);
        EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
    }
}

TEST(Certificate, DaysUpToTheYear9999)
{
    // 9999-12-31T23:59:59Z less one day and one second, and the last second itself.
    EXPECT_EQ(qv2::maxValidityDays(253402300799 - 86401), 1u);
    // Exactly 86400 seconds are left, one whole day; a second less gives 0.
    EXPECT_EQ(qv2::maxValidityDays(253402300799 - 86400), 1u);
    EXPECT_EQ(qv2::maxValidityDays(253402300799 - 86399), 0u);
    // Past the end the result is 0, not a negative difference turned into a huge unsigned number.
    EXPECT_EQ(qv2::maxValidityDays(253402300799 + 1), 0u);
    // 253402300799 / 86400 is just under 2932897, and the started day does not count.
    EXPECT_EQ(qv2::maxValidityDays(0), 2932896u);  // 1970-01-01 to 9999-12-31
}

} // namespace certificateTest
