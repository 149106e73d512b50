// quorvane-certgen checked with the openssl command line: the key, the certificate or
// request it writes, HTTPS with the pair, and what it refuses. Keys take about a second
// each, so the suite makes its pairs once.
#include <gtest/gtest.h>

#include <chrono>

#include <arpa/inet.h>
#include <csignal>
#include <ctime>
#include <algorithm>
#include <filesystem>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "foundation/Certificate.h"
#include "support/TestSupport.h"

namespace certgenTest {

using qv2::test::freePort;
using qv2::test::readFile;
using qv2::test::run;

// Each check runs the built program in a shell and compares its exit status, its printed text and
// the files it leaves behind. The fixture generates one certificate pair and one request up front
// and keeps paths, output and exit status in static members, which its tests only read. The HTTPS
// test hands that certificate pair to a real service process and talks to it with curl. The
// argument tests stand apart from the fixture, each in its own temporary directory, and mostly
// expect refusal, so they also look at what is left in that directory.
const std::string certgen = QV_BINARY_DIR "/quorvane-certgen";

// The arguments go through a shell, so callers quote values with spaces or empty values
// themselves. The fixed umask makes file modes predictable: an ordinary new file becomes 0644, so
// a key at 0600 shows that the program narrowed the mode itself. Standard error is merged in, so
// exact comparisons cover messages on both streams.
std::string certgenRun(const std::string& arguments, int* status)
{
    return run("umask 022; " + certgen + " " + arguments + " </dev/null 2>&1", status);
}

// Merging standard error matters because some results that the tests compare, such as verification
// messages, may be printed there rather than on standard output.
std::string openssl(const std::string& arguments, int* status = nullptr)
{
    return run("openssl " + arguments + " 2>&1", status);
}

// Gives the permission bits including setuid, setgid and sticky, without the file type. A file
// that can't be examined gives 0, which matches none of the modes expected here.
unsigned fileMode(const std::string& path)
{
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 ? info.st_mode & 07777 : 0;
}

// Seconds since the epoch of an openssl date line such as "notAfter=Dec 12 21:00:00 2027 GMT".
std::time_t opensslTime(const std::string& line)
{
    std::tm parts{};
    const std::size_t at = line.find('=');
    // The text after the equals sign is parsed up to the year; what follows, such as " GMT" and a
    // newline, is left unread. A blank in the format matches any run of blanks, so a padded
    // single-digit day parses too.
    if (at == std::string::npos || !strptime(line.c_str() + at + 1, "%b %d %H:%M:%S %Y", &parts))
        return -1;
    // timegm reads the fields as UTC, as the line states; mktime would apply the machine's time
    // zone and could shift the result by a daylight saving change.
    return timegm(&parts);
}

// Sorted because directory iteration has no defined order, and callers compare whole listings for
// equality.
std::vector<std::string> directoryListing(const std::string& path)
{
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(path))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// GoogleTest runs the suite set-up once before the first test here, and it asserts nothing itself.
// Each test therefore starts by asserting the stored exit status, with the program's output as the
// message. The statuses start at -1, so a set-up that never got that far can't look like success.
class Certgen : public ::testing::Test {
protected:
    // The pairs every test reads: a certificate with every field and a request.
    static void SetUpTestSuite()
    {
        dir = new qv2::test::TempDir;
        certificate = dir->file("c.pem");
        key = dir->file("k.pem");
        // Short and long option forms are mixed on purpose of coverage: -i and --ip both add an
        // address. The name from -n isn't repeated with -d, yet the test expects it as the first
        // DNS entry.
        certificateOutput = certgenRun("-n host1 -o 'Example Org' -u 'Software Development' -e admin@example.org "
                                       "-c DE -s Bavaria -l Munich -d host2 -i 192.0.2.7 --ip fe80::1 -v 365 -f "
                                           + certificate + " -k " + key,
                                       &certificateStatus);
        request = dir->file("r.csr");
        requestKey = dir->file("r.key");
        // No -v is passed: a request carries no validity period, and the program must accept its
        // absence together with -r.
        requestOutput = certgenRun("--name host1 -r -f " + request + " -k " + requestKey, &requestStatus);
    }
    static void TearDownTestSuite()
    {
        delete dir;
        dir = nullptr;
    }

    static inline qv2::test::TempDir* dir = nullptr;
    static inline std::string certificate, key, certificateOutput;
    static inline std::string request, requestKey, requestOutput;
    static inline int certificateStatus = -1, requestStatus = -1;
};

TEST_F(Certgen, CertificateWithEveryField)
{
    ASSERT_EQ(certificateStatus, 0) << certificateOutput;
    EXPECT_EQ(certificateOutput, "Self-signed certificate file \"" + certificate + "\" created, successfully.\n"
                                     "Key file \"" + key + "\" created, successfully.\n");
    // The key: 4096 bits of three primes, exponent 65537, readable by its owner only.
    int status = -1;
    EXPECT_EQ(openssl("rsa -check -noout -in " + key, &status), "RSA key ok\n");
    EXPECT_EQ(status, 0);
    const std::string keyText = openssl("rsa -noout -text -in " + key);
    EXPECT_NE(keyText.find("Private-Key: (4096 bit, 3 primes)"), std::string::npos) << keyText;
    EXPECT_NE(keyText.find("publicExponent: 65537 (0x10001)"), std::string::npos) << keyText;
    EXPECT_EQ(fileMode(key), 0600u);
    EXPECT_EQ(fileMode(certificate), 0644u);

    const std::string text = openssl("x509 -noout -text -in " + certificate);
    // The alternative names are one string, so their order counts too: the common name, then the
    // -d value, then the addresses as given. openssl prints fe80::1 written out in upper case.
    for (const char* expected : {"Version: 3 (0x2)", "Signature Algorithm: sha512WithRSAEncryption",
                                 "DNS:host1, DNS:host2, IP Address:192.0.2.7, IP Address:FE80:0:0:0:0:0:0:1",
                                 "CA:TRUE", "Digital Signature, Key Encipherment, Certificate Sign",
                                 "TLS Web Server Authentication"})
        EXPECT_NE(text.find(expected), std::string::npos) << expected << "\n" << text;
    // Exactly these four extensions, in this order.
    std::string order;
    // Each hit is cut at the next colon, so "X509v3 Key Usage: critical" would add "X509v3 Key
    // Usage;". The heading "X509v3 extensions" has the same prefix and so comes first in the
    // expected text. Searching on from at + 1 keeps the loop from finding the same hit again.
    for (std::size_t at = text.find("X509v3 "); at != std::string::npos; at = text.find("X509v3 ", at + 1))
        order += text.substr(at, text.find(':', at) - at) + ";";
    EXPECT_EQ(order, "X509v3 extensions;X509v3 Subject Alternative Name;X509v3 Basic Constraints;"
                     "X509v3 Key Usage;X509v3 Extended Key Usage;");
    const std::string subject = "CN = host1, O = Example Org, OU = Software Development, "
                                "emailAddress = admin@example.org, C = DE, ST = Bavaria, L = Munich\n";
    // Subject and issuer must be the same text, as a self-signed certificate names itself as its
    // issuer.
    EXPECT_EQ(openssl("x509 -noout -subject -issuer -in " + certificate), "subject=" + subject + "issuer=" + subject);

    const std::string dates = openssl("x509 -noout -startdate -enddate -in " + certificate);
    // The first line holds the start and the second the end. For -v 365 the difference must be 365
    // * 86400 = 31536000 seconds.
    const std::size_t split = dates.find('\n');
    EXPECT_EQ(opensslTime(dates.substr(split + 1)) - opensslTime(dates.substr(0, split)), 31536000) << dates;
    // A positive serial of at least 64 random bits.
    const std::string serial = openssl("x509 -noout -serial -in " + certificate);
    // "serial=" and the newline take 8 characters, and 64 bits are 16 hex digits, so the line
    // needs at least 24 characters.
    EXPECT_GE(serial.size(), std::string("serial=\n").size() + 16) << serial;
    // Position 7 is the first hex digit after "serial=". Below "8" its top bit is clear; "7"
    // passes, while "8", "9" and the letters A to F sort at or above the limit and fail.
    EXPECT_LT(serial.substr(7, 1), "8") << serial;

    // Equal public keys prove that the certificate and the key file belong together.
    EXPECT_EQ(openssl("x509 -noout -pubkey -in " + certificate), openssl("pkey -pubout -in " + key));
    // The certificate serves as its own trust anchor, which works only if its signature verifies
    // with its own key.
    EXPECT_EQ(openssl("verify -CAfile " + certificate + " " + certificate, &status), certificate + ": OK\n");
    EXPECT_EQ(status, 0);
}

TEST_F(Certgen, RequestWithoutValidity)
{
    ASSERT_EQ(requestStatus, 0) << requestOutput;
    EXPECT_EQ(requestOutput,
              "Certificate signing request (CSR) file \"" + request + "\" created, successfully.\n"
              "You can now forward this file to the certification authority (CA) of your trust.\n"
              "Key file \"" + requestKey + "\" created, successfully.\n");
    int status = -1;
    // A request is signed with the key it carries, so this check needs no other file.
    EXPECT_EQ(openssl("req -verify -noout -in " + request, &status), "Certificate request self-signature verify OK\n");
    EXPECT_EQ(status, 0);
    const std::string text = openssl("req -noout -text -in " + request);
    // The newline after "DNS:host1" makes it the last entry on its line, so no further alternative
    // name may follow it.
    for (const char* expected : {"Subject: CN = host1", "Signature Algorithm: sha512WithRSAEncryption",
                                 "Requested Extensions:", "DNS:host1\n", "Digital Signature, Key Encipherment",
                                 "TLS Web Server Authentication"})
        EXPECT_NE(text.find(expected), std::string::npos) << expected << "\n" << text;
    // The certificate of this suite has CA:TRUE, but a request must not ask for any basic
    // constraints; that choice is left to the authority.
    EXPECT_EQ(text.find("Basic Constraints"), std::string::npos) << text;
    EXPECT_EQ(openssl("req -noout -pubkey -in " + request), openssl("pkey -pubout -in " + requestKey));
    EXPECT_EQ(fileMode(requestKey), 0600u);
}

TEST_F(Certgen, ServiceServesHttpsWithThePair)
{
    ASSERT_EQ(certificateStatus, 0) << certificateOutput;
    const int port = freePort();
    // One object reused for each part to switch off, leaving HTTPS as the only API listener and no
    // log output. The outer braces hold a list of name and value pairs, which is what makes
    // nlohmann::json build an object instead of an array.
    const nlohmann::json off = {{"enabled", false}};
    const std::string config = dir->file("https.json");
    qv2::test::writeFile(config, nlohmann::json{{"api",
                                                 {{"http", off},
                                                  {"https",
                                                   {{"enabled", true},
                                                    {"port", port},
                                                    {"cert", certificate},
                                                    {"key", key}}}}},
                                                {"logging", {{"standardStreams", off}, {"file", off}, {"syslog", off}}}}
                                     .dump());
    const pid_t service = fork();
    ASSERT_GE(service, 0);
    // In the child, execl returns only on failure. _exit then ends the process at once, without
    // running the test program's exit handlers or going on with the tests in a second copy. The
    // early exit is noticed by the waitpid in the polling loop.
    if (service == 0) {
        execl(QV_BINARY_DIR "/quorvane-service", "quorvane-service", "-c", config.c_str(), nullptr);
        _exit(127);
    }
    // The destructor stops the service on any way out of the test, an exception included, and
    // waits for its end so that neither a running process nor a zombie remains.
    struct StopService {
        pid_t pid;
        ~StopService()
        {
            kill(pid, SIGTERM);
            waitpid(pid, nullptr, 0);
        }
    } stop{service};
    const std::string url = "https://host1:" + std::to_string(port) + "/api/info";
    // --resolve maps host1 to the loopback address without DNS, so curl still checks the
    // certificate against the name host1. The body is discarded and only the HTTP status is
    // printed, which lets the output be compared with "200" as a whole.
    const std::string curl = "curl -s -o /dev/null -w '%{http_code}' -u quorvane:vemp --cacert " + certificate
                             + " --resolve host1:" + std::to_string(port) + ":127.0.0.1 " + url;
    // Starting at 7 lets the loop run its first round. It ends on any other curl result, at the
    // time limit, or once waitpid with WNOHANG returns something other than 0, meaning the service
    // is no longer running. A status still at 7 then fails the check below.
    int status = 7;
    std::string code;
    // Until the listener accepts (curl's exit 7: connection refused); a busy machine may
    // take long to start the service, so the bound is generous.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (int i = 0; std::chrono::steady_clock::now() < end && status == 7 && waitpid(service, nullptr, WNOHANG) == 0;
         ++i) {
        // The first try is made at once; later ones wait 50 ms so that polling doesn't keep the
        // processor busy.
        if (i > 0)
            usleep(50000);
        code = run(curl, &status);
    }
    EXPECT_EQ(status, 0);
    EXPECT_EQ(code, "200");
    // A name the certificate does not carry fails the host check.
    run("curl -s -o /dev/null --cacert " + certificate + " --resolve other:" + std::to_string(port)
            + ":127.0.0.1 https://other:" + std::to_string(port) + "/api/info",
        &status);
    // Exit 60 is curl's failed peer verification. Port and trusted certificate are the same as
    // before, so only the host name differs from the request that succeeded.
    EXPECT_EQ(status, 60);
}

TEST(CertgenArguments, RefusedWithTheUsage)
{
    qv2::test::TempDir dir;
    const std::string same = dir.file("same.pem");
    const std::string tail = " -f " + dir.file("c.pem") + " -k " + dir.file("k.pem");
    struct Case {
        std::string arguments;
        std::string output;  // before the usage
    };
    // The rows also pin how arguments are read. An option takes the next word as its value even if
    // it starts with a dash: "-n -o" names the host "-o", so the complaint is about the missing
    // validity. "-name" is accepted while "--Name" is not. Missing items are reported in the order
    // name, validity, certificate file, key file. Output paths are compared as files, not as text,
    // so "same.pem" and "./same.pem" count as equal.
    const Case cases[] = {
        {"", "Common name (hostname) must be specified!\n"},
        {"-h", ""},
        {"-n host -v 1 --help", ""},
        {"-n host -v 0" + tail, "Invalid validity specified for argument '-v'!\n"},
        {"-n host -v days" + tail, "Invalid validity specified for argument '-v'!\n"},
        {"-n host -v -1" + tail, "Invalid validity specified for argument '-v'!\n"},
        {"-n host --validity 99999999" + tail, "Invalid validity specified for argument '--validity'!\n"},
        {"-x", "Argument '-x' is invalid!\n"},
        {"--", "Argument '--' is invalid!\n"},
        {"-", "Argument '-' is invalid!\n"},
        {"host", "Argument 'host' is invalid!\n"},
        {"--Name host", "Argument '--Name' is invalid!\n"},
        {"-n", "No common name specified for argument '-n'!\n"},
        {"-n host -v 1 -f c.pem -k", "No output file name specified for argument '-k'!\n"},
        {"-n host -i 00:11:22:33:44:55" + tail, "Invalid IP address specified for argument '-i'!\n"},
        {"-n host -i 192.0.2.7x" + tail, "Invalid IP address specified for argument '-i'!\n"},
        {"-n host -i ''" + tail, "Invalid IP address specified for argument '-i'!\n"},
        // Whole-text IPv6 (not a MAC), then the missing validity stops it.
        {"-n host -i 1:2:3:4:5:6:7:8 -i fe80::1 -i 192.0.2.7" + tail, "Validity (number of days) must be specified!\n"},
        {"-n -o", "Validity (number of days) must be specified!\n"},
        {"-n host -v 1 -k k.pem", "Certificate output file name must be specified!\n"},
        {"-name host -v 1 -f c.pem", "Key output file name must be specified!\n"},
        // One value, one entry: text that reads like more entries is refused.
        {"-n host -d 'a, IP: 10.0.0.1' -v 1" + tail, "Invalid domain name specified for argument '-d'!\n"},
        {"-n host -d '' -v 1" + tail, "Invalid domain name specified for argument '-d'!\n"},
        {"-n host -d 'a\tb' -v 1" + tail, "Invalid domain name specified for argument '-d'!\n"},
        {"-n 'my host' -v 1" + tail, "Invalid common name specified for argument '-n'!\n"},
        {"-n 'a,DNS:b' -v 1" + tail, "Invalid common name specified for argument '-n'!\n"},
        {"-n host -v 1 -f " + same + " -k " + same, "Certificate and key output file names must differ!\n"},
        {"-n host -v 1 -f same.pem -k ./same.pem", "Certificate and key output file names must differ!\n"},
        {"-n host -v 1 -f " + dir.path() + "/./same.pem -k " + same,
         "Certificate and key output file names must differ!\n"},
    };
    // The program's own help text is the reference, so rewording the usage needs no change in the
    // table. The prefix assertion keeps an empty or failed help output from becoming that
    // reference.
    const std::string usage = certgenRun("-h", nullptr);
    ASSERT_EQ(usage.rfind("Usage: quorvane-certgen -n <str>", 0), 0u) << usage;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.arguments);
        int status = -1;
        EXPECT_EQ(certgenRun(c.arguments, &status), c.output + usage);
        // Help requests exit with 1 as well, which is why "-h" can share the table with the
        // errors.
        EXPECT_EQ(status, 1);
    }
    // Many rows name output files in this directory, so an empty listing shows that those refusals
    // came before anything was written.
    EXPECT_TRUE(directoryListing(dir.path()).empty());
}

// Failures after the arguments were accepted: one clear line, the error line, exit 1, and
// an existing pair stays byte for byte, with nothing new beside it.
TEST(CertgenArguments, FailedCreationLeavesTheExistingPair)
{
    qv2::test::TempDir dir;
    const std::string certificate = dir.file("c.pem");
    const std::string key = dir.file("k.pem");
    qv2::test::writeFile(certificate, "old certificate\n");
    qv2::test::writeFile(key, "old key\n");
    const std::string missing = dir.file("missing/c.pem");
    struct Case {
        std::string arguments;
        std::string reason;
    };
    // Reasons are matched as prefixes, so the second row can stop before the library's own
    // wording. Its "\xbc" must be followed by a character that is no hex digit, or the escape
    // would swallow it; "@" is fine. In the last row the certificate path is usable and only the
    // key path is not, so a certificate replaced before the key was checked would be caught.
    const Case cases[] = {
        {"-n host -c DEU -v 1 -f " + certificate + " -k " + key, "Subject field C = \"DEU\" refused: string too long."},
        {"-n host -e 'm\xc3\xbc@example.org' -v 1 -f " + certificate + " -k " + key,
         "Subject field emailAddress = \"m\xc3\xbc@example.org\" refused: "},
        {"-n host -v 1 -f " + missing + " -k " + key,
         "Could not write \"" + missing + "\": No such file or directory."},
        {"-n host -v 1 -f " + certificate + " -k " + dir.path(), "\"" + dir.path() + "\" exists and is no regular file."},
    };
    // Taken once before the loop, as each failure must leave exactly these two files; a leftover
    // temporary file would change the listing.
    const auto before = directoryListing(dir.path());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.arguments);
        int status = -1;
        const std::string out = certgenRun(c.arguments, &status);
        EXPECT_EQ(out.rfind(c.reason, 0), 0u) << out;
        // All text after the first newline must equal the error line, which limits the output to
        // two lines. Without a newline, npos + 1 wraps to 0 and the whole output is compared.
        EXPECT_EQ(out.substr(out.find('\n') + 1), "Error: Certificate and key files could not be created!\n");
        EXPECT_EQ(status, 1);
        EXPECT_EQ(readFile(certificate), "old certificate\n");
        EXPECT_EQ(readFile(key), "old key\n");
        EXPECT_EQ(directoryListing(dir.path()), before);
    }
}

// The last day a certificate can end on lies in the year 9999; one more is refused.
TEST(CertgenArguments, ValidityUpToTheYear9999)
{
    qv2::test::TempDir dir;
    // A minute ahead, so the program's own count is not smaller than ours.
    const std::uint64_t days = qv2::maxValidityDays(std::time(nullptr) + 60);
    const std::string files = " -f " + dir.file("c.pem") + " -k " + dir.file("k.pem");
    int status = -1;
    // The step is 2, not 1, because a day boundary may fall within the added minute. If our count
    // is N, the program's may be N or N + 1; N + 2 is too many in both cases, while N is accepted
    // in both.
    std::string out = certgenRun("-n host -v " + std::to_string(days + 2) + files, &status);
    EXPECT_EQ(out.rfind("Invalid validity specified for argument '-v'!\n", 0), 0u) << out;
    EXPECT_EQ(status, 1);
    out = certgenRun("-n host -v " + std::to_string(days) + files, &status);
    ASSERT_EQ(status, 0) << out;
    const std::string end = openssl("x509 -noout -enddate -in " + dir.file("c.pem"));
    EXPECT_NE(end.find(" 9999 GMT"), std::string::npos) << end;
}

} // namespace certgenTest
