// quorvane-config: writes a configuration file with the terminal wizard.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "core/ConfigFile.h"
#include "core/ProgramPath.h"
#include "wizard/Terminal.h"
#include "wizard/Wizard.h"

namespace {

// Leads the user through the terminal wizard and saves the resulting configuration, or prints it
// when there is no file to save to or the write fails. A preset output path is probed before the
// wizard starts, so an unusable one is reported before any question is answered. The document then
// passes from runWizard to writeDocumentFile, with a file name asked for only if none was given.
// Once terminal_init has run, each return from main has to go through terminal_exit first.
void printUsage()
{
    std::printf("Usage: quorvane-config [-c <str>] [-k <str>] [-o <str>] [-h]\n");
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

// Reads the command line; false after a message, or for -h/--help.
bool parseArguments(std::string& certPath, std::string& keyPath, std::string& outputPath, int argc, char** argv)
{
    // Steps by two because each accepted option has a value: with "-k a -o b", i is 1, then 3, and
    // the loop ends at 5.
    for (int i = 1; i < argc; i += 2) {
        const std::string argument = argv[i];
        // Stays 0 for a plain word, a lone dash or an unknown long name, which then ends in the
        // "is invalid" message.
        char option = 0;
        if (argument.size() >= 2 && argument[0] == '-') {
            if (argument[1] != '-')
                option = argument[1];
            else if (argument == "--output")
                option = 'o';
            else if (argument == "--help")
                return false;
        }
        if (option == 'h')
            return false;
        // Points at the caller's string that receives the value, so a repeated option overwrites
        // the earlier one.
        std::string* target = option == 'o' ? &outputPath : option == 'c' ? &certPath : option == 'k' ? &keyPath : nullptr;
        if (!target) {
            std::printf("Argument '%s' is invalid!\n", argv[i]);
            return false;
        }
        // Has to come before argv[i + 1] is read: argv[argc] is a null pointer, from which no
        // std::string can be assigned.
        if (i + 1 >= argc) {
            std::printf("No filename specified for argument '%s'!\n", argv[i]);
            return false;
        }
        *target = argv[i + 1];
    }
    return true;
}

// Whether the file can be written at the end, without touching an existing one: the file
// itself must open for writing, and a new one must be creatable (tried and removed again).
bool outputWritable(const std::string& path)
{
    // Without O_TRUNC the existing text is kept, and without O_CREAT a missing file shows up as
    // ENOENT.
    int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd >= 0) {
        ::close(fd);
        return true;
    }
    // Only a missing file is worth the second try; a directory or a file without write permission
    // is refused here.
    if (errno != ENOENT)
        return false;
    // O_EXCL makes the call fail if something has appeared at the path since the first try, so the
    // unlink below follows only a creation made here. A missing parent directory fails here too.
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0)
        return false;
    ::close(fd);
    ::unlink(path.c_str());
    return true;
}

// Used both when no file was chosen and when writing failed, so that the answers given to the
// wizard are not lost.
void printDocument(const nlohmann::json& document)
{
    std::printf("The configuration has not been saved.\n");
    std::printf("Copy the following output to the configuration file of your quorvane-service:\n");
    std::printf("%s\n", qv2::formatDocument(document).c_str());
}

} // namespace

int main(int argc, char** argv)
{
    using namespace qv2::wizard;
    std::string certPath;
    std::string keyPath;
    std::string outputPath;
    if (!parseArguments(certPath, keyPath, outputPath, argc, argv)) {
        printUsage();
        return 1;
    }
    if (!outputPath.empty() && !outputWritable(outputPath)) {
        std::printf("Could not open the output file for modification. Insufficient permissions?\n");
        return 1;
    }

    // Comes after the early returns above, which therefore need no terminal_exit.
    terminal_init();
    std::printf("Welcome to quorvane-config!\n");
    std::printf("This tool will help you create a configuration for quorvane-service.\n");
    const nlohmann::json document = runWizard(2, certPath, keyPath);
    // Without a document there is nothing to save or print, so the program ends with exit code 1.
    if (document.is_null()) {
        terminal_exit();
        return 1;
    }

    std::printf("Congratulations, we are done!\n");
    // Shared by the prompts below and by the clearPromptLines call that follows on either path.
    std::uint32_t counter = 1;
    if (outputPath.empty()) {
        std::printf("Save the new configuration to a file (y/n)? ");
        if (readYesNo(counter)) {
            std::printf("File name: ");
            outputPath = readInput(counter, true, false);
        }
    }
    // Declining to save is no failure: the document is printed and the exit code is 0, unlike
    // after a failed write.
    if (outputPath.empty()) {
        clearPromptLines(counter);
        printDocument(document);
        terminal_exit();
        return 0;
    }

    // Written whole through a temporary renamed over the file: an existing file stays as it
    // was until the new text is complete, and a new one is readable by its owner only.
    const bool saved = qv2::writeDocumentFile(outputPath, document);
    // Runs before the result is looked at, so that neither the success nor the failure message is
    // printed ahead of the clearing.
    clearPromptLines(counter);
    if (!saved) {
        std::printf("The configuration file \"%s\" could not be written.\n", outputPath.c_str());
        printDocument(document);
        terminal_exit();
        return 1;
    }
    std::printf("The configuration file has been saved.\n");
    std::printf("\n");
    std::printf("You can now run this configuration with the following command:\n");
    std::printf("\t%s -c %s\n", qv2::companionProgramPath("quorvane-service").c_str(), outputPath.c_str());
    std::printf("\n");
    std::printf("Please note that quorvane-service needs to be run with root privileges in most environments!\n");
    terminal_exit();
    return 0;
}
