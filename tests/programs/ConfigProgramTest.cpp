// quorvane-config: command line, saving, and what a signal or a lost terminal leaves.
#include <gtest/gtest.h>

#include <csignal>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "core/ConfigValidator.h"
#include "support/PtyDriver.h"
#include "support/TestSupport.h"

namespace config_program_test {

using nlohmann::json;
using qv2::test::PtyDriver;

// Runs the built quorvane-config in two ways and checks what it prints, how it ends and what it
// leaves on disk. Through a shell, standard input is /dev/null and the tests compare the captured
// output and exit status. On a pseudo-terminal, PtyDriver waits for a prompt before the test
// types, sends a signal or hangs up, and the terminal modes can be read afterwards. Each test
// works in its own TempDir, so directory listings show exactly what the program created there.
const std::string configProgram = QV_BINARY_DIR "/quorvane-config";

// Compared for equality with the program's whole output, so spacing and the closing blank line
// count; a change to the program's help must be repeated here.
const std::string configUsageText = "Usage: quorvane-config [-c <str>] [-k <str>] [-o <str>] [-h]\n"
                                    "  -c    --cert      certificate file to be used for HTTPS\n"
                                    "  -k    --key       key file to be used for HTTPS\n"
                                    "  -o    --output    predefined name of the output config file\n"
                                    "  -h    --help      print this usage information\n"
                                    "\n";

// The greeting lines, the ESC answer line and the current one.
const std::string clearFive = "\x1b[2K\r\x1b[A\x1b[2K\r\x1b[A\x1b[2K\r\x1b[A\x1b[2K\r\x1b[A\x1b[2K\r\x1b[A\x1b[2K";

// The mask drops the file type bits: a regular file with st_mode 0100640 gives 0640. A file that
// can't be examined gives 0, which fails the comparisons with 0600 and 0640 below.
mode_t fileMode(const std::string& path)
{
    struct stat info = {};
    return ::stat(path.c_str(), &info) == 0 ? info.st_mode & 07777 : 0;
}

TEST(ConfigProgram, CommandLineErrors)
{
    qv2::test::TempDir dir;
    // The directory "missing" is never created, so opening this path fails even for root, whom
    // permissions alone would not stop.
    const std::string missingDir = dir.file("missing/out.json");
    struct Case {
        std::string arguments;
        std::string output;
    };
    // The "-output" row gets as far as opening the file, so that spelling is taken as an output
    // option, while "--cert" and "--key" are refused as arguments. The last row names an existing
    // directory, which can't be opened for writing.
    const Case cases[] = {
        {"--cert x", "Argument '--cert' is invalid!\n" + configUsageText},
        {"--key x", "Argument '--key' is invalid!\n" + configUsageText},
        {"-o", "No filename specified for argument '-o'!\n" + configUsageText},
        {"-c a.pem -k", "No filename specified for argument '-k'!\n" + configUsageText},
        {"x", "Argument 'x' is invalid!\n" + configUsageText},
        {"-", "Argument '-' is invalid!\n" + configUsageText},
        {"--", "Argument '--' is invalid!\n" + configUsageText},
        {"-q x", "Argument '-q' is invalid!\n" + configUsageText},
        {"-c a.pem -h", configUsageText},
        {"-output " + missingDir, "Could not open the output file for modification. Insufficient permissions?\n"},
        {"-o " + dir.path(), "Could not open the output file for modification. Insufficient permissions?\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.arguments);
        int status = -1;
        // Standard error is discarded, so the messages have to arrive on standard output. The
        // status is 1 for each row, including the plain request for help.
        EXPECT_EQ(qv2::test::run(configProgram + " " + c.arguments + " </dev/null 2>/dev/null", &status), c.output);
        EXPECT_EQ(status, 1);
    }
}

// Without a terminal every question is answered no and every number is at its minimum.
TEST(ConfigProgram, WithoutTerminalSavesTheAllNoDocument)
{
    qv2::test::TempDir dir;
    const std::string out = dir.file("out.json");
    int status = -1;
    // With umask 022 a file created with the usual 0666 would end up as 0644, so finding 0600
    // shows that the program restricts the mode itself.
    qv2::test::run("umask 022; " + configProgram + " -o " + out + " </dev/null >/dev/null 2>&1", &status);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(fileMode(out), 0600u);
    // With exceptions off, malformed text gives a discarded value that is not an object. The
    // assertion then stops the test before the lookups below, which need their keys to exist
    // because the document is const.
    const json document = json::parse(qv2::test::readFile(out), nullptr, false);
    ASSERT_TRUE(document.is_object());
    std::vector<std::string> messages;
    EXPECT_TRUE(qv2::validateConfig(document, messages)) << json(messages).dump();
    EXPECT_EQ(document["capture"]["interfaces"], json::array());
    EXPECT_EQ(document["capture"]["remoteConnections"], json::array());
    EXPECT_FALSE(document.contains("statistics"));
    EXPECT_FALSE(document.contains("terminology"));
    EXPECT_EQ(document["memory"], (json{{"chunkSize", 1048576}, {"percentage", 10}}));
    // Must be an assertion: indexing element 0 of an empty const array is undefined.
    ASSERT_EQ(document["users"].size(), 1u);
    EXPECT_EQ(document["users"][0]["username"], "quorvane");
    for (const char* target : {"file", "standardStreams", "syslog"})
        EXPECT_EQ(document["logging"][target], (json{{"enabled", false}})) << target;
}

// An existing file keeps its mode and is replaced whole; a failed save is no success.
TEST(ConfigProgram, SavesOverAnExistingFileAndReportsAFailedSave)
{
    qv2::test::TempDir dir;
    const std::string existing = dir.file("existing.json");
    qv2::test::writeFile(existing, "old");
    ::chmod(existing.c_str(), 0640);
    int status = -1;
    std::string output = qv2::test::run(configProgram + " -o " + existing + " </dev/null 2>/dev/null", &status);
    EXPECT_EQ(status, 0);
    EXPECT_NE(output.find("The configuration file has been saved.\n\nYou can now run this configuration with the "
                          "following command:\n\t" QV_BINARY_DIR "/quorvane-service -c " + existing + "\n"),
              std::string::npos)
        << output;
    EXPECT_TRUE(json::parse(qv2::test::readFile(existing), nullptr, false).is_object());
    // 0640 differs from the 0600 a new file gets, so a save that put a fresh file in place without
    // carrying the mode over would show here.
    EXPECT_EQ(fileMode(existing), 0640u);

    // The name itself can be created, but the temporary beside it is too long a name.
    const std::string longName = dir.file(std::string(250, 'n'));
    // File names are commonly limited to 255 bytes on Linux. 250 fits, but leaves only five bytes
    // for whatever a temporary name adds.
    output = qv2::test::run(configProgram + " -o " + longName + " </dev/null 2>/dev/null", &status);
    EXPECT_EQ(status, 1);
    EXPECT_EQ(output.find("has been saved"), std::string::npos) << output;
    const auto copy = output.find("Copy the following output to the configuration file of your quorvane-service:\n");
    ASSERT_NE(copy, std::string::npos) << output;
    EXPECT_NE(output.find("The configuration has not been saved.\n"), std::string::npos) << output;
    // Parsing starts after the line break that ends the "Copy the following" line and accepts
    // nothing but white space after the document, so any message printed later would fail this.
    EXPECT_TRUE(json::parse(output.substr(output.find('\n', copy) + 1), nullptr, false).is_object()) << output;
    EXPECT_NE(::access(longName.c_str(), F_OK), 0);
    // The -A option lists dot files too, so a leftover temporary would appear whatever its name.
    EXPECT_EQ(qv2::test::run("ls -A " + dir.path()), "existing.json\n");
}

// At the first prompt: a signal ends the program as that signal does, with the terminal
// as it was and the named file untouched; Ctrl-D is no answer; ESC leaves without a file.
TEST(ConfigProgram, InterruptedOrLeftAtTheStartChangesNothing)
{
    qv2::test::TempDir dir;
    const std::string existing = dir.file("existing.json");
    const std::string content = "{\n    \"memory\": {}\n}";
    qv2::test::writeFile(existing, content);
    for (int signal : {SIGINT, SIGTERM, SIGHUP, SIGABRT}) {
        SCOPED_TRACE(signal);
        PtyDriver pty({configProgram, "-o", existing});
        ASSERT_TRUE(pty.expect("Press ENTER to start..."));
        const int status = pty.interrupt(signal);
        // The process must die of the signal itself; exiting with a code such as 128 plus the
        // signal number would not satisfy WIFSIGNALED.
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == signal) << status;
        // Reading single keys needs ICANON and ECHO switched off. If they stayed off, the user's
        // shell would be left without line editing and visible input.
        EXPECT_TRUE(pty.modes().c_lflag & ICANON);
        EXPECT_TRUE(pty.modes().c_lflag & ECHO);
        EXPECT_EQ(qv2::test::readFile(existing), content);
    }

    const std::string fresh = dir.file("fresh.json");
    PtyDriver pty({configProgram, "-o", fresh});
    ASSERT_TRUE(pty.expect("Welcome to quorvane-config!\r\n"));
    ASSERT_TRUE(pty.expect("Press ENTER to start...\r\n"));
    // Byte 4 is what Ctrl-D sends. Were it taken as an answer, the wizard would go on and print
    // more than the erasing sequence expected below.
    pty.write("\x04");
    pty.write("\x1b");
    const std::string rest = pty.readToEnd();
    EXPECT_EQ(rest, "\r\n" + clearFive);
    const int status = pty.wait();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
    EXPECT_TRUE(pty.modes().c_lflag & ICANON);
    EXPECT_NE(::access(fresh.c_str(), F_OK), 0);
}

// The terminal goes away while SIGHUP is ignored: the program ends with 1 at once instead
// of reading nothing forever, and writes nothing.
TEST(ConfigProgram, LostTerminalEndsWithoutSaving)
{
    qv2::test::TempDir dir;
    const std::string existing = dir.file("existing.json");
    qv2::test::writeFile(existing, "kept");
    PtyDriver pty([&] {
        // An ignored signal stays ignored across exec, whereas a handler would be reset. Without
        // this, hanging up the terminal would kill the program by SIGHUP and its handling of lost
        // input would go untested.
        std::signal(SIGHUP, SIG_IGN);
        ::execl(configProgram.c_str(), configProgram.c_str(), "-o", existing.c_str(), static_cast<char*>(nullptr));
        // Reached only when execl fails; the prompt awaited below then never comes.
        return 127;
    });
    ASSERT_TRUE(pty.expect("Press ENTER to start..."));
    pty.closeMaster();
    const int status = pty.wait();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
    EXPECT_EQ(qv2::test::readFile(existing), "kept");
    EXPECT_EQ(qv2::test::run("ls -A " + dir.path()), "existing.json\n");
}

} // namespace config_program_test
