/*
 * Drives configuration documents through the service and checks what comes out at each station.
 * setConfig fills in defaults, keeps the document and writes it to a file when it has a path;
 * applyConfig then puts the kept document in force, so it has to come second. getConfig hands the
 * kept document back, and validateConfig must accept that result. Other tests call
 * writeDocumentFile directly under size limits, kills, links and odd file modes, or
 * parseArguments, which loads the file at a start. terminologyMap belongs to the whole process,
 * not to one service object, so tests that read it fill it first.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <mutex>
#include <set>
#include <thread>
#include <filesystem>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "core/ConfigFile.h"
#include "core/ConfigValidator.h"
#include "foundation/JsonInput.h"
#include "core/Quorvane.h"
#include "core/ServiceCommandLine.h"
#include "core/Terminology.h"
#include "foundation/Logger.h"
#include "foundation/Memory.h"
#include "support/TestSupport.h"

namespace {

using nlohmann::json;
using qv2::test::occurrences;

// Expected value for two tests: the defaults test compares the filled terminology section with it,
// and the replaceConfig test at the end looks for it after sending a document without that
// section.
const json defaultStates = {{"states",
                             {{{"value", "Pre-Master"}, {"display", "Pre-timeTransmitter"}},
                              {{"value", "Master"}, {"display", "timeTransmitter"}},
                              {{"value", "Slave"}, {"display", "timeReceiver"}}}}};

// The default user's password as openssl computes it.
std::string defaultPasswordHash()
{
    // printf adds no line break, so the digest covers the password alone. -A keeps the base64 text
    // on one line without a final line break, which lets the result be compared with the stored
    // string as it is.
    std::string hash = qv2::test::run("printf vemp | openssl dgst -sha256 -binary | openssl base64 -A");
    return hash;
}

TEST(ConfigDefaults, SectionsFilledAsDocumented)
{
    const json defaultUsers = {{{"username", "quorvane"}, {"password", defaultPasswordHash()}, {"writeAccess", true}}};
    // A SHA-256 digest has 32 bytes, and base64 turns each started group of 3 bytes into 4
    // characters: 11 groups give 44. Without a working openssl the length differs and the test
    // stops here, not in a confusing mismatch of the users section.
    ASSERT_EQ(defaultUsers[0]["password"].get<std::string>().size(), 44u);
    const json filled = {{"terminology", defaultStates},
                         {"users", defaultUsers},
                         {"api", {{"http", {{"enabled", true}, {"port", 80}}}}},
                         {"event", json::object()},
                         {"evaluation", {{"enabled", true}}},
                         {"remote", {{"enabled", false}}}};
    // One input document and the sections in which its result departs from the defaults. An empty
    // `expected` means that whatever the input held was replaced by the defaults.
    struct Case {
        const char* name;
        json in;
        json expected;  // sections expected to differ from `filled`
    };
    // The type of a section decides whether it is kept. "users" given as an object is replaced by
    // the default user, while an empty array has the right type and stays empty, so no default
    // user is added to it.
    const Case cases[] = {
        {"empty", json::object(), json::object()},
        {"not an object", json::array({1, 2}), json::object()},
        {"terminology not an object", {{"terminology", json::array()}}, json::object()},
        {"own terminology kept", {{"terminology", {{"states", json::array()}}}},
         {{"terminology", {{"states", json::array()}}}}},
        {"users not an array", {{"users", json::object()}}, json::object()},
        {"empty users kept", {{"users", json::array()}}, {{"users", json::array()}}},
        // Kept, with the port its reader takes when the key is left out.
        {"own api kept", {{"api", {{"https", {{"enabled", true}}}}}},
         {{"api", {{"https", {{"enabled", true}, {"port", 443}}}}}}},
        {"evaluation without enabled", {{"evaluation", {{"other", 1}}}}, json::object()},
        {"evaluation not an object", {{"evaluation", false}}, json::object()},
        {"evaluation kept", {{"evaluation", {{"enabled", false}, {"other", 1}}}},
         {{"evaluation", {{"enabled", false}, {"other", 1}}}}},
        {"own event and remote kept", {{"event", {{"x", 1}}}, {"remote", {{"enabled", true}}}},
         {{"event", {{"x", 1}}}, {"remote", {{"enabled", true}, {"port", 32676}}}}},
        // An unusable "max" stays for the memory store to ignore; the store's default is
        // written beside it.
        {"memory max not a number", {{"memory", {{"max", "lots"}}}},
         {{"memory", {{"max", "lots"}, {"percentage", 10}, {"chunkSize", 16777216}}}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        qv2::Quorvane service(0, 0);
        service.setConfig(c.in, "");
        json stored = service.getConfig();
        json expected = filled;
        // update() replaces whole top-level sections and does not merge inside them. For "own api
        // kept" the expected api therefore holds only https with port 443; the default http entry
        // must not turn up beside it.
        expected.update(c.expected);
        // `stored` is not const, so asking for a section that is absent yields null and fails the
        // comparison instead of ending the program.
        for (const auto& [key, value] : expected.items())
            EXPECT_EQ(stored[key], value) << key;
        // The logging section is present but its content is not compared in this test. Memory is
        // taken out too unless the row names it. What remains must match the expected sections one
        // for one.
        stored.erase("logging");
        if (!c.expected.contains("memory"))
            stored.erase("memory");
        // The loop above finds wrong or absent sections; the count finds surplus ones. For the
        // "empty" row six sections must be left, for the memory row seven.
        EXPECT_EQ(stored.size(), expected.size()) << stored.dump();
    }
}

// What a configuration file may hold, as the service reads it, is taken back by the check of
// a PUT once the document is set: GET /api/config gives the document set, and "fetch it, edit
// it, send it back" must hold for every file the service runs with. Each row: a section as a
// file may give it, and what the document set holds in its place.
TEST(ConfigDefaults, WhatTheServiceReadsGetGivesAndPutTakes)
{
    qv2::test::TempDir dir;
    // The HTTPS row refers to these two files. One letter in each is enough for the row, so it
    // expects the check to accept the pair without a parsable certificate or key.
    qv2::test::writeFile(dir.file("c.pem"), "x");
    qv2::test::writeFile(dir.file("k.pem"), "x");
    const std::uint64_t ram = qv2::totalSystemMemory();
    // The rows below divide by this value and derive their limits from it, so zero must stop the
    // test.
    ASSERT_GT(ram, 0u);
    // Builds the memory section expected after setConfig: "max" is gone, turned into a percentage
    // of the RAM. With 8 GiB, a max of ram / 4 is 2 GiB and becomes 25. Twice the RAM is capped at
    // 99.99, and a single byte is raised to 0.01.
    const auto memory = [](const json& percentage) { return json{{"memory", {{"percentage", percentage}, {"chunkSize", 16777216}}}}; };
    // A piece of JSON text, spliced into both the input and the expected document of the HTTPS
    // row, so that the two differ only in the port.
    const std::string certificate = "\"cert\": \"" + dir.file("c.pem") + "\", \"key\": \"" + dir.file("k.pem") + "\"";
    // A null `stored` compares the result with the input itself. An empty object compares no
    // section at all: the switch row uses it because its password is stored enciphered, which
    // leaves only the validation to check there.
    const struct {
        const char* name;
        json in;
        json stored;  // sections expected in the document set (null: as given)
    } rows[] = {
        {"interfaces by name, as the README writes them", json::parse(R"({"capture": {"interfaces": ["eth0", {"name": "lo"}]}})"),
         nullptr},
        {"memory as max bytes", {{"memory", {{"max", ram / 4}}}},
         memory(static_cast<double>(ram / 4) / static_cast<double>(ram) * 100.0)},
        {"memory max above the RAM: all of it the store takes", {{"memory", {{"max", ram * 2}}}}, memory(99.99)},
        {"memory max of a byte: the least the store takes", {{"memory", {{"max", 1}}}}, memory(0.01)},
        {"memory as a percentage alone", {{"memory", {{"percentage", 5}}}}, memory(5)},
        {"memory empty, as the wizard leaves a skipped section", {{"memory", json::object()}}, memory(10)},
        {"HTTP on without its port", json::parse(R"({"api": {"http": {"enabled": true}}})"),
         json::parse(R"({"api": {"http": {"enabled": true, "port": 80}}})")},
        {"HTTPS on without its port", json::parse(R"({"api": {"https": {"enabled": true, )" + certificate + "}}}"),
         json::parse(R"({"api": {"https": {"enabled": true, "port": 443, )" + certificate + "}}}")},
        {"remote capture server without its port", json::parse(R"({"remote": {"enabled": true}})"),
         json::parse(R"({"remote": {"enabled": true, "port": 32676}})")},
        {"remote connection without an encryption type",
         json::parse(R"({"capture": {"remoteConnections": [{"host": "192.0.2.1", "port": 32676}]}})"),
         json::parse(R"({"capture": {"remoteConnections": [{"host": "192.0.2.1", "port": 32676, "encType": "none"}]}})")},
        {"a boolean dashcam", json::parse(R"({"capture": {"dashcam": true}})"), nullptr},
        {"address filter and management addresses as lists, MAC among them", json::parse(R"({"capture": {"interfaces": [
             {"name": "eth0", "addressFilter": ["192.0.2.1", "00:1b:21:00:00:01"],
              "management": {"enabled": true, "addresses": ["192.0.2.2", "2001:db8::2", "00:1b:21:00:00:02"]}}]}})"),
         nullptr},
        {"Echoline Monitor nodes of MAC form, of any domain, and without one", json::parse(R"({"capture": {"interfaces": [
             {"name": "eth0", "echolineMonitor": {"enabled": true, "specificNodes": [
                 {"address": "00:1b:21:00:00:03", "domain": -1}, {"address": "192.0.2.20", "interval": 5}]}}]}})"),
         json::parse(R"({"capture": {"interfaces": [
             {"name": "eth0", "echolineMonitor": {"enabled": true, "specificNodes": [
                 {"address": "00:1b:21:00:00:03", "domain": -1}, {"address": "192.0.2.20", "interval": 5, "domain": -1}]}}]}})")},
        {"SNMP notifiers with what their reader defaults", json::parse(R"({"event": {"notifiers": [
             {"type": "snmp", "config": {"receiver": "192.0.2.5"}},
             {"type": "SNMP", "config": {"receiver": "192.0.2.5", "version": "SNMPv3", "securityName": "qv",
                                         "authPassword": "a", "privPassword": "p"}}]}})"),
         json::parse(R"({"event": {"notifiers": [
             {"type": "snmp", "config": {"receiver": "192.0.2.5", "version": "SNMPv1", "port": 162, "community": "dalmen"}},
             {"type": "SNMP", "config": {"receiver": "192.0.2.5", "version": "SNMPv3", "port": 162, "securityName": "qv",
                                         "securityLevel": "authPriv", "authProtocol": "SHA512", "authPassword": "a",
                                         "privProtocol": "AES256", "privPassword": "p"}}]}})")},
        // Stored enciphered, as the switch's reader writes it.
        {"a switch with its password in plain text", json::parse(R"({"supervision": {"appliances": [
             {"type": "Zelmar veloBrix", "address": "127.0.0.1", "interval": 10, "interface": {"type": "REST-API",
              "config": {"https": false, "port": 8081, "authType": "BasicAuth", "username": "admin", "password": "secret"}}}]}})"),
         json::object()},
    };
    // Interface names handed to the check, so that the rows do not depend on the interfaces of the
    // machine running the test. The context keeps only a pointer, so the vector has to outlive it.
    const std::vector<std::string> names = {"eth0", "lo"};
    qv2::ValidationContext context;
    context.interfaceNames = &names;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        qv2::Quorvane service(0, 0);
        service.setConfig(row.in, "");
        // As GET writes it and PUT reads it.
        const json stored = json::parse(service.getConfig().dump());
        // Only the sections a row names are compared. The defaults filled in beside them are not
        // compared here, but they do go through validateConfig below with the rest.
        for (const auto& [key, value] : (row.stored.is_null() ? row.in : row.stored).items())
            EXPECT_EQ(stored[key], value) << key;
        std::vector<std::string> messages;
        EXPECT_TRUE(qv2::validateConfig(stored, messages, context)) << stored.dump();
        // Acceptance alone is not enough: a document that passes but leaves a message behind fails
        // here as well.
        EXPECT_EQ(messages, std::vector<std::string>());
    }
}

// The example files as the README hands them out: what the service runs with, PUT takes back.
TEST(ConfigDefaults, ExampleFilesRoundTrip)
{
    qv2::test::TempDir dir;
    for (const char* name : {"demo-config.json", "live-config.json", "notify-config.json", "supervision-config.json"}) {
        SCOPED_TRACE(name);
        // Throws when an example is not valid JSON, which GoogleTest reports as a failure of this
        // test under the name traced above.
        json document = json::parse(qv2::test::readFile(std::string(QV_SOURCE_DIR "/examples/") + name));
        // Relative to the source tree, as the README runs them; the file server's directory
        // is made at the start.
        if (document.contains("capture") && document["capture"].contains("file"))
            document["capture"]["file"] = std::string(QV_SOURCE_DIR "/") + document["capture"]["file"].get<std::string>();
        if (document["api"].contains("fileServer") && document["api"]["fileServer"].contains("directory"))
            document["api"]["fileServer"]["directory"] = dir.path();
        qv2::Quorvane service(0, 0);
        service.setConfig(document, "");
        std::vector<std::string> messages;
        EXPECT_TRUE(qv2::validateConfig(json::parse(service.getConfig().dump()), messages, {}));
        EXPECT_EQ(messages, std::vector<std::string>());
    }
}

TEST(ConfigFile, WrittenSortedIndentedWithoutFinalLineBreak)
{
    qv2::test::TempDir dir;
    const std::string path = dir.file("config.json");
    // An older file is already there, so the checks on the first and last character also show that
    // nothing of it remains around the new text.
    qv2::test::writeFile(path, "old");
    // "view" must not reach the file, and the lone byte 0xFF is not valid UTF-8, so it must be
    // written as U+FFFD, the bytes EF BF BD. The literal is split before "b" because a hex escape
    // would otherwise take that letter as a further digit.
    json document = {{"view", {{"a", 1}}},
                     {"remote", {{"enabled", false}}},
                     {"event", {{"name", "Zürich"}, {"broken", std::string("a\xff" "b")}}}};
    qv2::Quorvane service(0, 0);
    // With a path given, setConfig writes the file at once; no applyConfig is needed before
    // reading it.
    service.setConfig(document, path);

    const std::string text = qv2::test::readFile(path);
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(text.front(), '{');
    EXPECT_EQ(text.back(), '}');
    EXPECT_EQ(text.find("view"), std::string::npos);
    EXPECT_NE(text.find("\n    \"event\": {\n        \"broken\": \"a\xEF\xBF\xBD" "b\",\n        \"name\": \"Zürich\"\n    },\n"),
              std::string::npos)
        << text;
    // Sorted keys, whatever order the defaults were inserted in.
    std::size_t last = 0;
    // A line break and exactly four spaces find top-level keys only, since nested ones are
    // indented by eight or more. The first key is found at offset 1, right behind the opening
    // brace, so starting from 0 works for it too.
    for (const char* key : {"\"api\"", "\"evaluation\"", "\"event\"", "\"logging\"", "\"memory\"", "\"remote\"",
                            "\"terminology\"", "\"users\""}) {
        const std::size_t at = text.find(std::string("\n    ") + key);
        ASSERT_NE(at, std::string::npos) << key;
        EXPECT_GT(at, last) << key;
        last = at;
    }
    // The file reads back as the document in force, the replaced byte aside.
    json back = json::parse(text, nullptr, false);
    // Parsing was asked not to throw, so broken text arrives as a discarded value and must be
    // caught before its members are used.
    ASSERT_FALSE(back.is_discarded());
    back["event"].erase("broken");
    json current = service.getConfig();
    current["event"].erase("broken");
    EXPECT_EQ(back, current);
}

TEST(ConfigFile, FailedRewriteLeavesTheOldFileWhole)
{
    qv2::test::TempDir dir;
    const std::string path = dir.file("config.json");
    const std::string old = "{\n    \"memory\": {}\n}";
    qv2::test::writeFile(path, old);
    // Each of the 200 entries takes more than 55 bytes in the indented form, about 11 KB together,
    // well beyond the limit of 1024 bytes set in the child.
    json big = json::object();
    for (int i = 0; i < 200; ++i)
        big["key" + std::to_string(i)] = std::string(40, 'x');

    // A file size limit makes the write fail half way, as a full disk would.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    // The limit applies to a whole process and a lowered hard limit cannot normally be raised
    // again, so it is set in a child and the test process keeps writing its own files unhindered.
    if (child == 0) {
        // By default this signal ends a process that writes past its limit. When it is ignored,
        // the write returns an error instead, and that error is what the function under test has
        // to handle.
        std::signal(SIGXFSZ, SIG_IGN);
        const rlimit limit = {1024, 1024};
        setrlimit(RLIMIT_FSIZE, &limit);
        // The result is turned round: exit status 0 means that the failure was reported. _exit
        // skips the exit handlers and output buffers copied from the test process, which would
        // otherwise run or be printed twice.
        _exit(qv2::writeDocumentFile(path, big) ? 1 : 0);
    }
    int status = 0;
    waitpid(child, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the failed write was reported as success";
    EXPECT_EQ(qv2::test::readFile(path), old);
    // Only config.json may remain, so a count of 2 would mean that the partly written temporary
    // was not removed.
    std::size_t files = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(dir.path()))
        ++files;
    EXPECT_EQ(files, 1u) << "temporary file left behind";
}

TEST(ConfigFile, KilledRewritesLeaveAWholeFileAndTheNextStartRemovesTheirTemporaries)
{
    qv2::test::TempDir dir;
    const std::string path = dir.file("config.json");
    // 3000 users make roughly 650 KB of indented text, so that a rewrite lasts long enough for
    // some kills to fall into the middle of it.
    json big = {{"users", json::array()}};
    for (int i = 0; i < 3000; ++i)
        big["users"].push_back({{"username", "user" + std::to_string(i)}, {"password", std::string(44, 'h')},
                                {"salt", std::string(32, 's')}, {"writeAccess", false}});
    ASSERT_TRUE(qv2::writeDocumentFile(path, big));
    std::set<std::string> leftovers;
    // The delay before the kill grows by 397 microseconds a run, from 2000 in run 0 to 25423 in
    // run 59. Temporaries are not removed between runs, so they pile up for the start further down
    // to clear.
    for (int run = 0; run < 60; ++run) {
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            // The child never leaves this loop by itself; only the SIGKILL below ends it, and that
            // leaves it no chance to tidy up.
            for (;;)
                qv2::writeDocumentFile(path, big);
        }
        // Killed at a different moment of a rewrite each run.
        std::this_thread::sleep_for(std::chrono::microseconds(2000 + 397 * run));
        kill(child, SIGKILL);
        waitpid(child, nullptr, 0);
        json back;
        // The writer fills a temporary and then swaps it in, so the name must refer to a complete
        // document at whatever moment the kill came.
        EXPECT_EQ(qv2::parseJsonInput(qv2::test::readFile(path), back), qv2::JsonInput::ok) << "run " << run;
        for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
            if (entry.path() == path)
                continue;
            // A set, because a leftover of an early run is met again in each later one and should
            // count once.
            leftovers.insert(entry.path());
            struct stat st;
            ASSERT_EQ(stat(entry.path().c_str(), &st), 0);
            // The temporary holds the same password hashes as the real file, so it must be closed
            // to group and others even while half written.
            EXPECT_EQ(st.st_mode & 0777, 0600u) << entry.path();
        }
    }
    // Left by writers that died (a process that has ended), by one that still writes, and
    // files that are no temporaries of this file.
    const pid_t dead = fork();
    if (dead == 0)
        _exit(0);
    // Until it is waited for, an ended child still occupies its process number. After this call
    // the number stands for a process that is gone.
    waitpid(dead, nullptr, 0);
    const pid_t alive = fork();
    // Stays blocked until it is killed below, so that its process number belongs to a running
    // process during parseArguments.
    if (alive == 0) {
        pause();
        _exit(0);
    }
    // Temporaries are named after the file, then the process number of the writer, then a further
    // number: process 4242 would leave config.json.tmp.4242.7.
    const std::string deadTemporary = path + ".tmp." + std::to_string(dead) + ".7";
    // Three names that must survive: one whose writer still runs, one with no process number where
    // it belongs, and one with a dead writer that belongs to another file.
    const std::string kept[] = {path + ".tmp." + std::to_string(alive) + ".0", path + ".tmp.abc",
                                dir.file("other.json.tmp.") + std::to_string(dead) + ".0"};
    qv2::test::writeFile(deadTemporary, "{");
    for (const std::string& file : kept)
        qv2::test::writeFile(file, "{");

    // The next start of the service reads the file and clears what the dead writers left.
    qv2::ServiceOptions options;
    const char* argv[] = {"quorvane-service", "-c", path.c_str()};
    // Reading the file given with -c is also what triggers the clearing, so no service object is
    // needed here.
    ASSERT_TRUE(qv2::parseArguments(std::size(argv), argv, options));
    // Not earlier, as the process has to be alive while the leftovers are judged.
    kill(alive, SIGKILL);
    waitpid(alive, nullptr, 0);
    std::set<std::string> files;
    for (const auto& entry : std::filesystem::directory_iterator(dir.path()))
        files.insert(entry.path());
    // Besides the made-up dead temporary, everything the 60 killed writers left must be gone too,
    // as their processes were all waited for.
    EXPECT_EQ(files, (std::set<std::string>{path, kept[0], kept[1], kept[2]}));
    // Printed for information only. How many kills hit a rewrite depends on timing, so no number
    // is demanded.
    std::printf("temporaries left by 60 kills: %zu\n", leftovers.size());
}

TEST(ConfigFile, RewriteKeepsModeAndSymbolicLink)
{
    qv2::test::TempDir dir;
    const std::string real = dir.file("real.json");
    const std::string link = dir.file("link.json");
    qv2::test::writeFile(real, "{}");
    // Sets the bits exactly, whatever the umask made of them when the file was created.
    chmod(real.c_str(), 0640);
    ASSERT_EQ(symlink(real.c_str(), link.c_str()), 0);

    // Moving a new file onto the link's own name would turn the link into a regular file and leave
    // the real one stale. The write therefore has to end up at the link's target, and with no mode
    // argument it keeps the 0640 found there.
    ASSERT_TRUE(qv2::writeDocumentFile(link, {{"a", 1}}));
    EXPECT_TRUE(std::filesystem::is_symlink(link));
    EXPECT_EQ(qv2::test::readFile(real), "{\n    \"a\": 1\n}");
    struct stat st;
    ASSERT_EQ(stat(real.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);

    // A directory in the way is never replaced.
    EXPECT_FALSE(qv2::writeDocumentFile(dir.path(), {{"a", 1}}));
    EXPECT_TRUE(std::filesystem::is_directory(dir.path()));
}

// The service's own files lose every group and other bit when rewritten; the owner's
// bits and a new file's 0600 stay.
TEST(ConfigFile, OwnerOnlyRewriteDropsGroupAndOtherBits)
{
    // The expected mode is the old one with just the owner's bits: 0755 & 0700 gives 0700. A
    // read-only 0400 stays 0400 and is not widened to 0600, yet its content is still replaced.
    const struct {
        unsigned before;
        unsigned owner;  // ExistingMode::ownerOnly
    } cases[] = {{0644, 0600}, {0640, 0600}, {0666, 0600}, {0604, 0600}, {0600, 0600}, {0400, 0400}, {0755, 0700}};
    for (const auto& c : cases) {
        // The trace prints the mode in decimal, so a failure for 0644 is shown as 420.
        SCOPED_TRACE(c.before);
        qv2::test::TempDir dir;
        const std::string path = dir.file("config.json");
        qv2::test::writeFile(path, "{}");
        chmod(path.c_str(), c.before);
        ASSERT_TRUE(qv2::writeDocumentFile(path, {{"a", 1}}, qv2::ExistingMode::ownerOnly));
        struct stat st;
        ASSERT_EQ(stat(path.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, c.owner);
        EXPECT_EQ(qv2::test::readFile(path), "{\n    \"a\": 1\n}");
    }
    qv2::test::TempDir dir;
    const std::string fresh = dir.file("new.json");
    // No earlier file lends its mode here, so 0600 must come from the creation itself.
    ASSERT_TRUE(qv2::writeDocumentFile(fresh, {{"a", 1}}, qv2::ExistingMode::ownerOnly));
    struct stat st;
    ASSERT_EQ(stat(fresh.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
}

TEST(ConfigApply, SameDocumentAgainReappliesOnlyTheEveryTimeSections)
{
    qv2::test::TempDir dir;
    const std::string logFile = dir.file("service.log");
    const std::string configFile = dir.file("config.json");
    const json config = {{"logging", {{"file", {{"enabled", true}, {"severity", "info"}, {"filename", logFile}}}}},
                         {"memory", {{"percentage", 1}}},
                         {"evaluation", {{"enabled", false}}},
                         {"terminology", {{"states", {{{"value", "Master"}, {"display", "Leader"}}}}}}};
    auto* service = new qv2::Quorvane(0, 0);
    service->setConfig(config, configFile);
    service->applyConfig(0);
    // Kept to compare addresses later: a section that is applied anew would replace these objects,
    // an unchanged one must leave them in place.
    qv2::Logger* logger = service->logger;
    qv2::MemoryStore* store = service->memoryStore;
    ASSERT_NE(logger, nullptr);
    ASSERT_NE(store, nullptr);
    EXPECT_FALSE(service->evaluationEnabled);
    EXPECT_EQ(qv2::terminologyMap.entries(), (std::map<std::string, std::string>{{"Master", "Leader"}}));
    qv2::qlog().info("first line");

    // Disturb what an apply must restore, and the file it must rewrite.
    qv2::terminologyMap.clear();
    service->evaluationEnabled = true;
    // An empty path does not forget the earlier one. The apply below still rewrites configFile,
    // which is why the junk put there has to vanish.
    service->setConfig(config, "");
    qv2::test::writeFile(configFile, "junk");
    service->applyConfig(0);
    // Logging and memory did not change, so both objects survive, and the log still holds its
    // first line. Evaluation, terminology and the file are restored although their content is the
    // same as before.
    EXPECT_EQ(service->logger, logger);
    EXPECT_EQ(service->memoryStore, store);
    EXPECT_NE(qv2::test::readFile(logFile).find("first line"), std::string::npos);
    EXPECT_FALSE(service->evaluationEnabled);
    EXPECT_EQ(qv2::terminologyMap.entries(), (std::map<std::string, std::string>{{"Master", "Leader"}}));
    EXPECT_EQ(qv2::test::readFile(configFile), qv2::formatDocument(service->getConfig()));
    // The first apply reaches the capture start, also without any capture configured.
    EXPECT_TRUE(service->isCaptureRunning());

    // A boolean only switches evaluation off.
    service->setConfig({{"evaluation", {{"enabled", "no"}}}}, "");
    service->applyConfig(0);
    // Evaluation was off after the previous apply, so true shows that the text "no" brings back
    // the default instead of leaving the old state or counting as false.
    EXPECT_TRUE(service->evaluationEnabled);
    delete service;
}

// Imports a capture file with HTTP off and sends the log to a file only, at debug level, so that a
// test can count messages in it.
json importConfig(const std::string& file, const std::string& log)
{
    return {{"logging",
             {{"standardStreams", {{"enabled", false}}},
              {"syslog", {{"enabled", false}}},
              {"file", {{"enabled", true}, {"severity", "debug"}, {"filename", log}}}}},
            {"api", {{"http", {{"enabled", false}}}}},
            {"capture", {{"file", file}}}};
}

// Reads the list under stateMutex because the service's own threads may use it. An empty list
// gives the largest 64-bit value, so the caller's comparison can go on; EXPECT is used since
// ASSERT cannot stand in a function that returns a value.
std::uint64_t onlyCaptureId(qv2::Quorvane& service)
{
    std::lock_guard state(service.stateMutex);
    EXPECT_EQ(service.captures.size(), 1u);
    return service.captures.empty() ? ~0ull : service.captures.at(0)->id;
}

TEST(ConfigApply, SameCaptureSectionAgainLeavesTheRunningCaptureAlone)
{
    qv2::test::TempDir dir;
    const std::string log = dir.file("log");
    const json config = importConfig(std::string(QV_SOURCE_DIR) + "/tests/fixtures/ptp-l2-e2e.pcap", log);
    auto* service = new qv2::Quorvane(0, 0);
    service->setConfig(config, "");
    service->applyConfig(0);
    // A capture that is stopped and started again gets a new id, so an equal id means that it was
    // never touched.
    const std::uint64_t first = onlyCaptureId(*service);
    service->setConfig(config, "");
    service->applyConfig(0);
    EXPECT_EQ(onlyCaptureId(*service), first);
    EXPECT_EQ(occurrences(qv2::test::readFile(log), "Stopping capture thread(s)"), 0u);

    // Any change in the section restarts the captures.
    json changed = config;
    // The imported file stays the same and only a setting beside it changes, yet the section as a
    // whole no longer matches and the capture is restarted: one stop message instead of none.
    changed["capture"]["initDuration"] = 3;
    service->setConfig(changed, "");
    service->applyConfig(0);
    EXPECT_NE(onlyCaptureId(*service), first);
    EXPECT_EQ(occurrences(qv2::test::readFile(log), "Stopping capture thread(s)"), 1u);
    delete service;
}

TEST(ConfigApply, EachApplyComparesWithTheDocumentLastApplied)
{
    const json base = {{"logging", {{"syslog", {{"enabled", false}}}}}, {"api", {{"http", {{"enabled", false}}}}}};
    const auto withEntries = [&base](unsigned entries) {  // unsigned, as a parsed file has it
        json document = base;
        document["statistics"] = {{"maxEntries", entries}};
        return document;
    };
    qv2::Quorvane service(0, 0);
    service.setConfig(withEntries(10), "");
    service.applyConfig(0);
    EXPECT_EQ(service.maxEntries, 10u);
    // Two documents stored before one apply: the second equals the first, not what is in force.
    service.setConfig(withEntries(20), "");
    service.setConfig(withEntries(20), "");
    // The comparison is between 20 and the 10 applied last. Comparing each stored document with
    // the one stored before it would find 20 equal to 20 and leave 10 in force.
    service.applyConfig(0);
    EXPECT_EQ(service.maxEntries, 20u);
    // And nothing is reapplied when the document did not change.
    service.maxEntries = 7;
    // The 7 was set behind the service's back. It survives only if the unchanged section is
    // skipped; applying it again would bring back 20.
    service.applyConfig(0);
    EXPECT_EQ(service.maxEntries, 7u);
}

TEST(ConfigApply, FailedRewriteIsLoggedAndReported)
{
    qv2::test::TempDir dir;
    const std::string log = dir.file("log");
    const json config = {{"logging",
                          {{"standardStreams", {{"enabled", false}}},
                           {"syslog", {{"enabled", false}}},
                           {"file", {{"enabled", true}, {"severity", "info"}, {"filename", log}}}}}};
    qv2::Quorvane service(0, 0);
    EXPECT_TRUE(service.setConfig(config, dir.file("config.json")));
    // Called directly so that the error can be logged to the file without applying the whole
    // document.
    service.configureLogging(config["logging"]);
    EXPECT_TRUE(service.setConfig(config, ""));  // the kept path, written again
    const std::string blocked = dir.file("blocked");
    // A directory under the target name makes the write fail for root as well, which permission
    // bits would not do.
    ASSERT_EQ(::mkdir(blocked.c_str(), 0755), 0);
    EXPECT_FALSE(service.setConfig(config, blocked));
    EXPECT_TRUE(std::filesystem::is_directory(blocked));
    EXPECT_NE(qv2::test::readFile(log).find("error: Configuration file " + blocked + " could not be written"),
              std::string::npos)
        << qv2::test::readFile(log);
    // The document stays in force.
    EXPECT_EQ(service.getConfig()["logging"], config["logging"]);
}

TEST(ConfigApply, TerminologyFirstEntryWinsAndDefaultsWhenNotAnObject)
{
    qv2::Quorvane service(0, 0);
    // For "Master" the first display counts. The entry with the number 7 and the bare string
    // "Passive" are skipped without ending the loop, so the proper "Passive" entry after them is
    // still taken.
    service.configureTerminology({{"states",
                                   {{{"value", "Master"}, {"display", "first"}},
                                    {{"value", "Master"}, {"display", "second"}},
                                    {{"value", "Slave"}, {"display", 7}},
                                    "Passive",
                                    {{"value", "Passive"}, {"display", "Idle"}}}}});
    EXPECT_EQ(qv2::terminologyMap.entries(),
              (std::map<std::string, std::string>{{"Master", "first"}, {"Passive", "Idle"}}));

    // The array is replaced by the default section inside setConfig, so configureTerminology
    // receives the three default pairs here.
    service.setConfig({{"terminology", json::array()}}, "");
    service.configureTerminology(service.getConfig()["terminology"]);
    EXPECT_EQ(qv2::terminologyMap.entries(),
              (std::map<std::string, std::string>{
                  {"Pre-Master", "Pre-timeTransmitter"}, {"Master", "timeTransmitter"}, {"Slave", "timeReceiver"}}));

    // Null clears the map rather than keeping the former names.
    service.configureTerminology(nullptr);
    EXPECT_EQ(qv2::terminologyMap.size(), 0u);
}

TEST(ServiceCommandLine, AcceptedValuesRepeatsAndStorePath)
{
    qv2::test::TempDir dir;
    const std::string first = dir.file("first.json");
    const std::string second = dir.file("second.json");
    const std::string store = dir.file("store.json");
    qv2::test::writeFile(first, "{\"a\": 1}");
    qv2::test::writeFile(second, "{\"b\": 2}");
    const std::string missing = dir.file("missing.json");
    // There is no closing null pointer as in a real argv, so the parser has to rely on the count
    // passed with it.
    const char* argv[] = {"quorvane-service", "-x",   "49152",        "--soloPort",     "65535",
                          "-y",               "1",    "-cfoo",        first.c_str(),    "--config",
                          second.c_str(),     "-f",   "--store",      missing.c_str()};
    qv2::ServiceOptions options;
    ASSERT_TRUE(qv2::parseArguments(std::size(argv), argv, options));
    EXPECT_EQ(options.soloPort, 65535u);
    EXPECT_EQ(options.soloPID, 1u);
    // The later file replaces the earlier one completely: "a" from first.json is not merged in.
    EXPECT_EQ(options.config, (json{{"b", 2}}));
    EXPECT_EQ(options.configPath, second);
    EXPECT_TRUE(options.fork);
    // A store file that does not exist yet is no error. The content stays null while the path is
    // kept.
    EXPECT_TRUE(options.store.is_null());
    EXPECT_EQ(options.storePath, missing);

    qv2::test::writeFile(store, "[1]");
    const char* withStore[] = {"quorvane-service", "-s", store.c_str()};
    // The same options object is used again, so the store goes from null to the array just
    // written.
    ASSERT_TRUE(qv2::parseArguments(std::size(withStore), withStore, options));
    EXPECT_EQ(options.store, json::array({1}));
}

} // namespace

namespace {

// The REST API's store: never waits for the state lock, and puts a document in force only
// once its file holds it. New files are readable by their owner only.
TEST(ConfigApply, ReplaceConfigTriesTheLockAndWritesBeforeItStores)
{
    qv2::test::TempDir dir;
    const std::string path = dir.file("config.json");
    qv2::Quorvane service(0, 0);
    // This call also fixes the path: replaceConfig takes none and writes to the one kept here.
    ASSERT_TRUE(service.setConfig({{"terminology", defaultStates}}, path));
    struct stat status;
    ASSERT_EQ(::stat(path.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0600u);
    const json before = service.getConfig();
    json stored;

    std::mutex held;
    held.lock();
    // The state lock has to be held by another thread, because trying a mutex that the calling
    // thread already owns is not defined. The thread takes the lock, then waits on `held` and so
    // keeps it until released.
    std::thread holder([&] {
        std::lock_guard state(service.stateMutex);
        std::lock_guard wait(held);
    });
    // A successful try means that the holder has not got there yet, so the lock is given back at
    // once and tried again.
    while (service.stateMutex.try_lock())  // until the holder has it
        service.stateMutex.unlock();
    // If this call waited for the lock, the test would hang, since the holder is released only
    // afterwards.
    EXPECT_EQ(service.replaceConfig({{"view", 1}}, 2, stored), qv2::Quorvane::ConfigReplaced::busy);
    // Must come before the join: the holder cannot finish while `held` is locked.
    held.unlock();
    holder.join();

    // The file's text is saved, then a directory takes its name so that the write fails.
    // Afterwards the file is put back for the successful replacement.
    const std::string text = qv2::test::readFile(path);
    std::filesystem::remove(path);
    ASSERT_TRUE(std::filesystem::create_directory(path));
    EXPECT_EQ(service.replaceConfig({{"view", 1}}, 2, stored), qv2::Quorvane::ConfigReplaced::notWritten);
    // The write comes first, so a failed one leaves the former document in force.
    EXPECT_EQ(service.getConfig(), before);
    std::filesystem::remove(path);
    qv2::test::writeFile(path, text);

    EXPECT_EQ(service.replaceConfig({{"view", 1}, {"memory", {{"percentage", 5}, {"chunkSize", 262144}}}}, 2, stored),
              qv2::Quorvane::ConfigReplaced::stored);
    // "view" is dropped here as in setConfig. The document handed back, the one in force and the
    // one in the file must then be identical.
    EXPECT_FALSE(stored.contains("view"));
    EXPECT_EQ(stored["terminology"], defaultStates);  // defaults filled
    EXPECT_EQ(service.getConfig(), stored);
    EXPECT_EQ(json::parse(qv2::test::readFile(path)), stored);
}

} // namespace
