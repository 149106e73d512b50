// quorvane-service: the PTP monitor service.
#include <cstdio>
#include <cstring>

namespace {

void printUsage()
{
    std::printf("Usage: [-c <str>] [-s <str>] [-f] [-h]\n");
    static const char* const rows[][3] = {
        {"-c", "--config", "configuration file in JSON format"},
        {"-s", "--store", "store file with custom information in JSON format"},
        {"-f", "--fork", "fork service into background"},
        {"-h", "--help", "print this usage information"},
    };
    for (const auto& row : rows)
        std::printf("  %-6s%-20s%s\n", row[0], row[1], row[2]);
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
