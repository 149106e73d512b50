// quorvane-config: writes a configuration file with the terminal wizard.
#include <cstdio>
#include <cstring>

namespace {

void printUsage()
{
    std::printf("Usage: [-o <str>] [-h]\n");
    static const char* const rows[][3] = {
        {"-c", "--cert", "certificate file to be used for HTTPS"},
        {"-k", "--key", "key file to be used for HTTPS"},
        {"-o", "--output", "predefined name of the output config file"},
        {"-h", "--help", "print this usage information"},
    };
    for (const auto& row : rows)
        std::printf("  %-6s%-12s%s\n", row[0], row[1], row[2]);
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
