// quorvane-certgen: creates an RSA key with a self-signed certificate or a request.
#include <cstdio>
#include <cstring>

namespace {

void printUsage()
{
    std::printf("Usage: -n <str> [-o <str>] [-u <str>] [-e <str>] [-c <str>] [-s <str>] [-l <str>] "
                "[-d <str>] [-a] [-i <str>] -v <num> [-r] -f <str> -k <str> [-h]\n");
    static const char* const rows[][3] = {
        {"-n", "--name", "common name (hostname) to be protected by the certificate"},
        {"", "", "this will also be added as first entry of the SAN list"},
        {"-o", "--organization", "organization name"},
        {"-u", "--unit", "organizational unit (i.e. \"Software Development\")"},
        {"-e", "--email", "mail address of the responsible person"},
        {"-c", "--country", "country name (two letter code, i.e. \"DE\")"},
        {"-s", "--state", "state or province name"},
        {"-l", "--locality", "locality (i.e. where your organization is based)"},
        {"-d", "--domain", "additional domain name to be added to the SAN list"},
        {"", "", "multiple domains can be specified via multiple \"-d\" arguments"},
        {"-a", "--all", "add all currently assigned IP addressess to the SAN list"},
        {"-i", "--ip", "additional IP address to be added to the SAN list"},
        {"", "", "multiple IP addresses can be specified via multiple \"-i\" arguments"},
        {"-v", "--validity", "validity of the certificate in number of days"},
        {"-r", "--request", "create certificate signing request (CSR) for your CA"},
        {"", "", "otherwise, a self-signed certificate will be created"},
        {"-f", "--filename", "name of the output certificate file"},
        {"-k", "--key", "name of the output key file"},
        {"-h", "--help", "print this usage information"},
    };
    for (const auto& row : rows)
        std::printf("  %-6s%-16s%s\n", row[0], row[1], row[2]);
    std::printf("\n");
}

} // namespace

int main(int argc, char** argv)
{
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "-h") != 0 && std::strcmp(argv[i], "--help") != 0)
            std::printf("Argument '%s' is invalid!\n", argv[i]);
        break;
    }
    printUsage();
    return 1;
}
