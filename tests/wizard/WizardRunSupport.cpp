/*
 * Drives the wizard as a strict dialogue: each step waits for a prompt before it types, and a
 * missing prompt is reported with all output so far. The steps return false on failure so that
 * callers can chain them and stop at the first one. The other helpers check the result, by
 * validating the written file and by computing the expected password hash independently.
 */
#include "wizard/WizardRunSupport.h"

#include <gtest/gtest.h>

#include <sys/wait.h>

#include "core/ConfigValidator.h"
#include "support/TestSupport.h"

namespace qv2::test {

std::vector<std::string> configCommand(const std::vector<std::string>& arguments)
{
    std::vector<std::string> argv = {QV_BINARY_DIR "/quorvane-config"};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    return argv;
}

bool say(PtyDriver& pty, std::string_view prompt, std::string_view answer, std::string* seen)
{
    if (!pty.expect(prompt, seen)) {
        ADD_FAILURE() << "ended before \"" << prompt << "\":\n" << pty.output();
        return false;
    }
    pty.write(std::string(answer) + "\n");
    return true;
}

bool escape(PtyDriver& pty, std::string_view prompt, bool skip)
{
    if (!pty.expect(prompt)) {
        ADD_FAILURE() << "ended before \"" << prompt << "\":\n" << pty.output();
        return false;
    }
    // Sent alone, because bytes right behind an ESC could be read as an escape sequence.
    pty.write("\x1b");
    return say(pty, "Discard current configuration subset and skip this option (y/n)? ", skip ? "y" : "n");
}

bool declineServiceSections(PtyDriver& pty, std::string_view percentage)
{
    // The order must match the wizard's. An empty answer is just Enter and takes the default.
    return say(pty, "Maximum percentaged memory usage", percentage) && say(pty, "Chunk allocation size", "") &&
           say(pty, "via HTTPS (y/n)? ", "n") && say(pty, "via HTTP (y/n)? ", "n") &&
           say(pty, "Set up logging (y/n)? ", "n");
}

bool exitedCleanly(PtyDriver& pty)
{
    // Drain the output first: a child blocked on a full terminal buffer would never exit.
    pty.readToEnd();
    const int status = pty.wait();
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

nlohmann::json loadChecked(const std::string& path, std::vector<std::string>& messages)
{
    // Parsing without exceptions yields a discarded value for bad JSON, which is returned too, so
    // check messages before using the document.
    nlohmann::json document = nlohmann::json::parse(readFile(path), nullptr, false);
    messages.clear();
    if (document.is_discarded() || !document.is_object())
        messages.push_back("not a JSON object: " + path);
    else
        validateConfig(document, messages);
    return document;
}

std::string storedPasswordHash(const std::string& password, const std::string& salt)
{
    TempDir dir;
    writeFile(dir.file("pw"), password);
    // The salt goes before the base64 text of the first digest, not its raw bytes; -A keeps that
    // text free of line breaks, which would change the second hash.
    const std::string inner =
        run("openssl dgst -sha256 -binary " + dir.file("pw") + " | openssl base64 -A");
    writeFile(dir.file("salted"), salt + inner);
    return run("openssl dgst -sha256 -binary " + dir.file("salted") + " | openssl base64 -A");
}

} // namespace qv2::test
