// quorvane-config and quorvane-certgen: -h and --help print the usage and exit with 1.
#include <gtest/gtest.h>

#include <string>

#include "support/TestSupport.h"

namespace {

// The test compares the captured output with this text as a whole, so the column spacing and the
// blank line at the end count. A change to the program's usage has to be made here in the same
// form.
const std::string configUsage = "Usage: quorvane-config [-c <str>] [-k <str>] [-o <str>] [-h]\n"
                                "  -c    --cert      certificate file to be used for HTTPS\n"
                                "  -k    --key       key file to be used for HTTPS\n"
                                "  -o    --output    predefined name of the output config file\n"
                                "  -h    --help      print this usage information\n"
                                "\n";

// The first two literals hold no line break between them and form one long line of output. The
// blank after "[-l <str>]" is therefore part of the expected text.
const std::string certgenUsage =
    "Usage: quorvane-certgen -n <str> [-o <str>] [-u <str>] [-e <str>] [-c <str>] [-s <str>] [-l <str>] "
    "[-d <str>] [-a] [-i <str>] (-v <num> | -r) -f <str> -k <str> [-h]\n"
    "  -n    --name          common name (hostname) to be protected by the certificate\n"
    "                        this will also be added as first entry of the SAN list\n"
    "  -o    --organization  organization name\n"
    "  -u    --unit          organizational unit (i.e. \"Software Development\")\n"
    "  -e    --email         mail address of the responsible person\n"
    "  -c    --country       country name (two letter code, i.e. \"DE\")\n"
    "  -s    --state         state or province name\n"
    "  -l    --locality      locality (i.e. where your organization is based)\n"
    "  -d    --domain        additional domain name to be added to the SAN list\n"
    "                        multiple domains can be specified via multiple \"-d\" arguments\n"
    "  -a    --all           add all currently assigned IP addresses to the SAN list\n"
    "  -i    --ip            additional IP address to be added to the SAN list\n"
    "                        multiple IP addresses can be specified via multiple \"-i\" arguments\n"
    "  -v    --validity      validity of the certificate in number of days\n"
    "                        required for a certificate, not for a request (-r)\n"
    "  -r    --request       create certificate signing request (CSR) for your CA\n"
    "                        otherwise, a self-signed certificate will be created\n"
    "  -f    --filename      name of the output certificate file\n"
    "  -k    --key           name of the output key file\n"
    "  -h    --help          print this usage information\n"
    "\n";

// Each program is asked once with the short and once with the long option, and both spellings must
// give the same text.
TEST(ToolPrograms, HelpPrintsTheUsageAndExitsWithOne)
{
    // The usage is a reference to one of the two strings above, so the table holds no copies of
    // these long texts.
    struct Case {
        const char* program;
        const char* argument;
        const std::string& usage;
    };
    const Case cases[] = {
        {"quorvane-config", "-h", configUsage},
        {"quorvane-config", "--help", configUsage},
        {"quorvane-certgen", "-h", certgenUsage},
        {"quorvane-certgen", "--help", certgenUsage},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.program) + " " + c.argument);
        // Starts at -1, so a run that never sets the status can not pass for the expected 1.
        int status = -1;
        // The command is a shell line, as the redirection shows, for example "<binary
        // dir>/quorvane-config -h </dev/null". With the null device as standard input, a program
        // that reads from it gets end of file instead of waiting for a terminal.
        EXPECT_EQ(qv2::test::run(std::string(QV_BINARY_DIR "/") + c.program + " " + c.argument + " </dev/null", &status),
                  c.usage);
        // Help counts as "did not do its work" for the caller: the status is 1, not 0.
        EXPECT_EQ(status, 1);
    }
}

} // namespace
