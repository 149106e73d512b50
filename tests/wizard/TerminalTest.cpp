// Terminal input driven through a pseudo-terminal: the child runs the readers, the test
// types keys and reads what the child shows.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <string>
#include <sys/wait.h>

#include "support/PtyDriver.h"
#include "wizard/Terminal.h"

namespace qv2::wizard::terminal_test {

using qv2::test::PtyDriver;

// Reads lines until "end", printing each as <text> with a trailing "!" when it ended
// with a lone ESC. A line "hide" makes the next one hidden.
int echoLines()
{
    terminal_init();
    // Printed only after terminal_init, so a test that waits for it types into a terminal already
    // switched over. Keys sent earlier could be echoed by the kernel as well.
    std::printf("ready\n");
    bool hidden = false;
    for (;;) {
        const std::string text = readLine(hidden);
        // Set anew from every line, so hiding lasts for exactly one read: after "hide", the line
        // "pw" shows as stars and the one after it is visible again.
        hidden = text == "hide";
        std::printf("<%s%s>\n", text.c_str(), escaped() ? "!" : "");
        if (text == "end")
            break;
    }
    terminal_exit();
    return 0;
}

TEST(Terminal, LineEditorEchoesErasesAndDropsEscapeSequences)
{
    PtyDriver pty(echoLines);
    ASSERT_TRUE(pty.expect("ready\r\n"));
    struct Case {
        const char* typed;
        const char* shown;  // echo and result line
    };
    // The terminal turns each printed newline into \r\n, hence the line ends in shown. An erase
    // echoes as cursor left, space, cursor left; with nothing to erase it echoes nothing. Some
    // literals are split because a hex escape takes in every hex digit that follows: "\x7fc" would
    // be one escape, not DEL and c.
    const Case cases[] = {
        {"ab\x7f" "c\n", "ab\x1b[D \x1b[Dc\r\n<ac>\r\n"},
        {"\x7f\n", "\r\n<>\r\n"},
        {"x\x1b[Ay\n", "xy\r\n<xy>\r\n"},              // cursor key
        {"p\x1b[1;5Cq\x1bOAr\x1bxs\n", "pqrs\r\n<pqrs>\r\n"}, // CSI with parameters, SS3, Alt-x
        {"a\x04" "b\x01\x80\xff" "c\n", "abc\r\n<abc>\r\n"},  // Ctrl-D and other bytes ignored
        {"\x1b[\n", "\r\n<>\r\n"},                   // a broken sequence keeps its Enter
        {"hide\n", "hide\r\n<hide>\r\n"},
        {"pw\x7fx\n", "**\x1b[D \x1b[D*\r\n<px>\r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.typed);
        pty.write(c.typed);
        std::string seen;
        // seen starts after the previous match and includes the marker itself. Comparing it whole
        // therefore also catches stray echo, such as the tail of an escape sequence.
        ASSERT_TRUE(pty.expect(">\r\n", &seen));
        EXPECT_EQ(seen, c.shown);
    }
    // A lone ESC is one write; the child answers before anything else is typed.
    pty.write("typed\x1b");
    std::string seen;
    ASSERT_TRUE(pty.expect(">\r\n", &seen));
    // ESC throws away what was typed: the echo stays on the screen, but the returned text is empty
    // and only the mark tells it from a plain Enter.
    EXPECT_EQ(seen, "typed\r\n<!>\r\n");
    pty.write("end\n");
    ASSERT_TRUE(pty.expect("<end>\r\n"));
    // Wait for the exit before looking at the modes, since the child restores them just before it
    // returns.
    const int status = pty.wait();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_TRUE(pty.modes().c_lflag & ICANON);
    EXPECT_TRUE(pty.modes().c_lflag & ECHO);
}

TEST(Terminal, YesNoAsksAgainUntilAnsweredAndEscMeansNo)
{
    PtyDriver pty([] {
        terminal_init();
        std::printf("ready\n");
        for (int i = 0; i < 2; ++i) {
            // Starts at 0 for each question and counts every answer, refused ones included: "yes",
            // an empty line and "Y" make 3 in the first round, the single ESC makes 1 in the
            // second.
            std::uint32_t counter = 0;
            const bool answer = readYesNo(counter);
            std::printf("<%d %u>\n", answer, counter);
        }
        terminal_exit();
        return 0;
    });
    ASSERT_TRUE(pty.expect("ready\r\n"));
    pty.write("yes\n");
    ASSERT_TRUE(pty.expect("yes\r\nInvalid input, try again: "));
    pty.write("\n");
    ASSERT_TRUE(pty.expect("\r\nInvalid input, try again: "));
    pty.write("Y\n");
    std::string seen;
    ASSERT_TRUE(pty.expect(">\r\n", &seen));
    EXPECT_EQ(seen, "Y\r\n<1 3>\r\n");
    pty.write("\x1b");
    ASSERT_TRUE(pty.expect(">\r\n", &seen));
    EXPECT_EQ(seen, "\r\n<0 1>\r\n");
    EXPECT_EQ(pty.wait(), 0);
}

// One number prompt per line of the script: "i" readInt, "u" readUnsigned, each with
// min, max, default and the escape flag.
struct NumberPrompt {
    char kind;
    // Wide enough for both readers; for "i" they are narrowed to 32 bits, so -1 stored here as a
    // huge unsigned number arrives as -1 again.
    std::uint64_t min, max, defaultValue;
    bool allowEscape;
    // Answers are separated by a bar, which is not sent; each one but the last must be refused.
    const char* typed;      // every answer, each in its own write
    const char* result;     // <value counter escaped>
};

int askNumbers(const NumberPrompt* prompts, std::size_t count)
{
    terminal_init();
    std::printf("ready\n");
    for (std::size_t i = 0; i < count; ++i) {
        const NumberPrompt& p = prompts[i];
        std::uint32_t counter = 0;
        std::uint64_t value = 0;
        if (p.kind == 'i')
            value = static_cast<std::uint64_t>(readInt(counter, static_cast<std::int32_t>(p.min), static_cast<std::int32_t>(p.max),
                                                       static_cast<std::int32_t>(p.defaultValue), p.allowEscape));
        else
            value = readUnsigned(counter, p.min, p.max, p.defaultValue, p.allowEscape);
        std::printf("<%llu %u %d>\n", static_cast<unsigned long long>(value), counter, escaped());
    }
    terminal_exit();
    return 0;
}

TEST(Terminal, NumberPromptsKeepTheirBoundsAndDefaults)
{
    // A default outside the bounds makes an empty answer invalid. In the fourth prompt the default
    // -1 is below 1, so Enter is refused, then 99999999999, 2147483648 (one more than a 32-bit int
    // holds) and -5, and 7 is taken as answer 5. An allowed ESC gives 1, the minimum, not the
    // default 30. The array is static so that the lambda can use it without a capture.
    static const NumberPrompt prompts[] = {
        {'i', 1, 900, 30, false, "\n", "<30 1 0>"},
        {'i', 1, 900, 30, false, "0\n|901\n|12a\n|\x1b", "<30 4 1>"},  // ESC not allowed: empty, default
        {'i', 1, 900, 30, true, "\x1b", "<1 1 1>"},
        {'i', 1, 900, static_cast<std::uint64_t>(-1), false, "\n|99999999999\n|2147483648\n|-5\n|7\n", "<7 5 0>"},
        {'u', 1, 100000000000ull, ~0ull, false, "100000000001\n|100000000000\n", "<100000000000 2 0>"},
        {'u', 0, ~0ull, ~0ull, false, "99999999999999999999999\n", "<18446744073709551615 1 0>"},
    };
    PtyDriver pty([] { return askNumbers(prompts, std::size(prompts)); });
    ASSERT_TRUE(pty.expect("ready\r\n"));
    for (const NumberPrompt& p : prompts) {
        SCOPED_TRACE(p.typed);
        const std::string typed = p.typed;
        std::size_t from = 0;
        // Sends one answer, then waits for its refusal before sending the next.
        // "0\n|901\n|12a\n|\x1b" makes four writes with three waits between them, which keeps the
        // ESC alone in its write.
        for (;;) {
            const auto bar = typed.find('|', from);
            pty.write(typed.substr(from, bar == std::string::npos ? std::string::npos : bar - from));
            if (bar == std::string::npos)
                break;
            ASSERT_TRUE(pty.expect("Invalid input, try again: "));
            from = bar + 1;
        }
        std::string seen;
        ASSERT_TRUE(pty.expect(">\r\n", &seen));
        EXPECT_NE(seen.find(std::string(p.result) + "\r\n"), std::string::npos) << seen;
        // The refusals were consumed in the loop, so one found here means the last answer was not
        // accepted at once.
        EXPECT_EQ(seen.find("Invalid"), std::string::npos) << seen;
    }
    EXPECT_EQ(pty.wait(), 0);
}

TEST(Terminal, SkipQuestionErasesItselfAndThePromptAbove)
{
    PtyDriver pty([] {
        terminal_init();
        std::printf("ready\n");
        const bool skip = askSkipSection(3);
        std::printf("<%d>\n", skip);
        terminal_exit();
        return 0;
    });
    ASSERT_TRUE(pty.expect("ready\r\n"));
    pty.write("n\n");
    std::string seen;
    ASSERT_TRUE(pty.expect(">\r\n", &seen));
    // Five lines are cleared with four steps up: the empty line the cursor is on after Enter, the
    // question, and the 3 lines above it that the argument asks for. The result then prints at the
    // start of the topmost one.
    EXPECT_EQ(seen, "Discard current configuration subset and skip this option (y/n)? n\r\n"
                    "\x1b[2K\r\x1b[A\x1b[2K\r\x1b[A\x1b[2K\r\x1b[A\x1b[2K\r\x1b[A\x1b[2K<0>\r\n");
    EXPECT_EQ(pty.wait(), 0);
}

// A fatal signal puts the settings back; one that was ignored at start stays ignored; the
// end of input ends the program instead of spinning.
TEST(Terminal, SignalsAndEndOfInputLeaveTheTerminalAsItWas)
{
    // Each signal kills its child, so each needs a fresh one.
    for (int signal : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGABRT, SIGSEGV, SIGBUS, SIGFPE}) {
        SCOPED_TRACE(signal);
        PtyDriver pty(echoLines);
        ASSERT_TRUE(pty.expect("ready\r\n"));
        EXPECT_FALSE(pty.modes().c_lflag & (ICANON | ECHO));
        const int status = pty.interrupt(signal);
        // The child must die of the signal itself; a handler that restored the terminal and then
        // exited normally would fail here.
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == signal) << status;
        EXPECT_TRUE(pty.modes().c_lflag & ICANON);
        EXPECT_TRUE(pty.modes().c_lflag & ECHO);
    }

    PtyDriver ignoring([] {
        // Set before echoLines calls terminal_init, so that the signal is already ignored when the
        // terminal is set up.
        std::signal(SIGHUP, SIG_IGN);
        return echoLines();
    });
    ASSERT_TRUE(ignoring.expect("ready\r\n"));
    ::kill(ignoring.pid(), SIGHUP);
    // An answer to this line proves that the child outlived the signal.
    ignoring.write("end\n");
    ASSERT_TRUE(ignoring.expect("<end>\r\n"));
    EXPECT_EQ(ignoring.wait(), 0);

    PtyDriver hungUp([] {
        // Closing the master hangs up the terminal, which raises SIGHUP as well. With that
        // ignored, only the end of input can stop the child, and it must do so with status 1.
        std::signal(SIGHUP, SIG_IGN);
        return echoLines();
    });
    ASSERT_TRUE(hungUp.expect("ready\r\n"));
    hungUp.closeMaster();
    const int status = hungUp.wait();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
}

TEST(Terminal, ReadersWithoutTerminalReturnAtOnce)
{
    // Standard input of the test is whatever ctest gives; a pipe makes sure it is no terminal.
    PtyDriver pty([] {
        int pipeEnds[2];
        // The child keeps the write end open, so a read from this pipe would block instead of
        // meeting its end. That the result line arrives at all shows that no reader waits for
        // input.
        if (::pipe(pipeEnds) != 0 || ::dup2(pipeEnds[0], 0) < 0)
            return 2;
        terminal_init();
        std::uint32_t counter = 0;
        const bool yes = readYesNo(counter);
        const std::int32_t number = readInt(counter, 5, 10, 7, false);
        const std::string text = readInput(counter, true, false);
        std::printf("<%d %d %s %u %d>\n", yes, number, text.c_str(), counter, terminalInitialised());
        return 0;
    });
    std::string seen;
    ASSERT_TRUE(pty.expect(">\r\n", &seen));
    EXPECT_NE(seen.find("Error in terminal_init: "), std::string::npos) << seen;
    EXPECT_NE(seen.find("Terminal needs to be initialized, first!"), std::string::npos) << seen;
    // Without a terminal the answers are no, the minimum 5 rather than the default 7, and an empty
    // text (hence two spaces). Each of the three readers still adds one to the shared counter.
    EXPECT_NE(seen.find("<0 5  3 0>"), std::string::npos) << seen;
    EXPECT_EQ(pty.wait(), 0);
}

TEST(Terminal, AnswerParsers)
{
    EXPECT_EQ(snmpVersionFromName("snmpv3"), 3);
    EXPECT_EQ(snmpVersionFromName("SNMPv2"), 2);
    EXPECT_EQ(snmpVersionFromName("snmpV1"), 0);
    EXPECT_EQ(snmpSecurityLevelFromName("AUTHPRIV"), 3);
    EXPECT_EQ(snmpSecurityLevelFromName("noauth"), 0);
    EXPECT_EQ(notifierTypeFromName("Syslog"), 2);
    EXPECT_EQ(notifierTypeFromName("SMTP"), 0);
    // Unknown words differ by parser: here -1, because 0 is already SMTP, while the log level
    // falls back to 6.
    EXPECT_EQ(notifierTypeFromName("mail"), -1);
    EXPECT_EQ(logLevelFromName("Error"), 0);
    EXPECT_EQ(logLevelFromName("eleven"), 6);
    EXPECT_TRUE(isSnmpPrivProtocol("aes128"));
    EXPECT_FALSE(isSnmpPrivProtocol("invalid"));
    EXPECT_STREQ(snmpPrivProtocolName(20), "AES192");
    EXPECT_STREQ(snmpPrivProtocolName(1), "invalid");
}

} // namespace qv2::wizard::terminal_test
