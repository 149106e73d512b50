// Runs a program or a test function on a fresh pseudo-terminal and talks to it like a
// user at a keyboard: write keys, wait for text to appear, look at the terminal modes.
// No waits of its own time out: ctest's --timeout bounds a hang.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <sys/types.h>
#include <termios.h>

namespace qv2::test {

class PtyDriver {
public:
    // Runs argv (argv[0] is the program's path) with execv; behind "ip netns exec netns"
    // when netns is not empty.
    explicit PtyDriver(const std::vector<std::string>& argv, const std::string& netns = "");
    // Runs body in the child; its result is the child's exit status.
    explicit PtyDriver(const std::function<int()>& body);
    // Closes the terminal and kills and reaps a child that still runs.
    ~PtyDriver();
    PtyDriver(const PtyDriver&) = delete;
    PtyDriver& operator=(const PtyDriver&) = delete;

    // Types bytes (written whole).
    void write(std::string_view bytes);
    // Reads until text appears in what was not yet consumed; consumes up to its end. False
    // when the terminal ended first. seen, when given, gets the consumed output.
    bool expect(std::string_view text, std::string* seen = nullptr);
    // Waits for more output; false when the terminal ended instead.
    bool readSome();
    // What was read and not yet consumed by expect.
    std::string unconsumed() const { return output_.substr(consumed_); }
    // Reads until the terminal ends (every writer closed or the child gone); the rest of
    // the output.
    std::string readToEnd();
    // Waits for the child; its waitpid status.
    int wait();
    // Ends the child with signal (SIGINT as the terminal sends it: byte 3) and waits for it.
    int interrupt(int signal);
    // The terminal's modes as the child's side sees them, also after the child ended.
    termios modes() const;
    // Closes our side of the terminal: the child sees a hang-up.
    void closeMaster();
    // Everything the child wrote so far.
    const std::string& output() const { return output_; }
    pid_t pid() const { return pid_; }

private:
    void start(const std::function<void()>& child);

    int master_ = -1;
    pid_t pid_ = -1;
    bool reaped_ = false;
    int status_ = 0;
    std::string output_;
    std::size_t consumed_ = 0;
};

} // namespace qv2::test
