// The built service with files an operator copied in: a configuration or store file that
// others may read is narrowed to its owner when the service writes it (owner and group
// kept, one warning per file), and an empty user list read at start still gives the
// default account with its warning.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "support/ApiService.h"

namespace service_files_test {
namespace {

using nlohmann::json;
using qv2::test::basicHeader;
using qv2::test::curl;
using qv2::test::Reply;

const std::string program = std::string(QV_BINARY_DIR) + "/quorvane-service";

// The service started on a configuration and a store file, stopped (and reaped) at the end.
struct RunningService {
    RunningService(const std::string& config, const std::string& store, int port)
    {
        pid = std::atoi(qv2::test::run(program + " -c " + config + " -s " + store
                                       + " </dev/null >/dev/null 2>&1 & echo $!")
                            .c_str());
        up = pid > 0 && qv2::test::waitForPort(port);
    }
    ~RunningService()
    {
        if (pid <= 0)
            return;
        ::kill(pid, SIGTERM);
        for (int i = 0; i < 100 && ::kill(pid, 0) == 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        ::kill(pid, SIGKILL);
    }
    int pid = 0;
    bool up = false;
};

json configWith(const std::string& log, int port, const json& users)
{
    return {{"logging",
             {{"standardStreams", {{"enabled", false}}},
              {"syslog", {{"enabled", false}}},
              {"file", {{"enabled", true}, {"severity", "info"}, {"filename", log}}}}},
            {"api", {{"http", {{"enabled", true}, {"port", port}}}}},
            {"users", users}};
}

struct Mode {
    unsigned bits;
    gid_t group;
};

Mode modeOf(const std::string& path)
{
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0)
        return {0, 0};
    return {static_cast<unsigned>(info.st_mode & 07777), info.st_gid};
}

std::size_t count(const std::string& text, const std::string& part)
{
    std::size_t n = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++n;
    return n;
}

// Polls until the condition holds; false after about 5 s.
template <typename Condition>
bool eventually(Condition condition)
{
    for (int i = 0; i < 100; ++i) {
        if (condition())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

TEST(ServiceFiles, WideFilesAreNarrowedToTheOwnerAndSaidOnce)
{
    qv2::test::TempDir dir;
    const std::string config = dir.file("config.json");
    const std::string store = dir.file("store.json");
    const std::string log = dir.file("service.log");
    const int port = qv2::test::freePort();
    qv2::test::writeFile(
        config, configWith(log, port,
                           {{{"username", "admin"}, {"password", qv2::test::opensslHash("secret")}, {"writeAccess", true}},
                            {{"username", "reader"}, {"password", qv2::test::opensslHash("read")}}})
                    .dump());
    // As a copy often is: readable by all. Root may hand it to another group too, which
    // the service keeps.
    const bool root = ::geteuid() == 0;
    const gid_t group = root ? 65534 : ::getegid();
    ASSERT_EQ(::chown(config.c_str(), ::geteuid(), group), 0);
    ASSERT_EQ(::chmod(config.c_str(), 0644), 0);

    RunningService service(config, store, port);
    ASSERT_TRUE(service.up);
    const std::string configLine = "File " + config + " was readable by others than its owner (mode 0644)";
    const std::string storeLine = "File " + store + " was readable by others than its owner (mode 0664)";

    // The start writes the hashed users back: narrowed, said once although the log came
    // after that write.
    EXPECT_EQ(modeOf(config).bits, 0600u);
    EXPECT_EQ(modeOf(config).group, group);
    EXPECT_TRUE(eventually([&] { return count(qv2::test::readFile(log), configLine) == 1; }))
        << qv2::test::readFile(log);

    // A new store file is its owner's only; a widened one is narrowed at the next save.
    const std::string admin = basicHeader("admin:secret");
    const std::string vendors = "-X PUT -H 'Content-Type: application/json' --data-binary '[]' " + admin + " "
                                + "http://127.0.0.1:" + std::to_string(port) + "/api/cache/vendors";
    ASSERT_EQ(curl(vendors).status, 200);
    EXPECT_EQ(modeOf(store).bits, 0600u);
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        ASSERT_EQ(::chown(store.c_str(), ::geteuid(), group), 0);
        ASSERT_EQ(::chmod(store.c_str(), 0664), 0);
        ASSERT_EQ(curl(vendors).status, 200);
        EXPECT_EQ(modeOf(store).bits, 0600u);
        EXPECT_EQ(modeOf(store).group, group);
    }

    // The configuration widened again and rewritten by a password change: narrowed again,
    // without a second line.
    ASSERT_EQ(::chmod(config.c_str(), 0644), 0);
    const std::string newHash = qv2::test::opensslHash("read2");
    const Reply changed = curl("-X POST -H 'Content-Type: application/json' --data-binary '{\"password\": \""
                               + newHash + "\"}' " + basicHeader("reader:read") + " http://127.0.0.1:"
                               + std::to_string(port) + "/api/commands/changePassword");
    EXPECT_EQ(changed.status, 200) << changed.body;
    EXPECT_EQ(modeOf(config).bits, 0600u);
    EXPECT_EQ(modeOf(config).group, group);
    EXPECT_EQ(curl(basicHeader("reader:read2") + " http://127.0.0.1:" + std::to_string(port) + "/api/info").status,
              200);

    const std::string text = qv2::test::readFile(log);
    EXPECT_EQ(count(text, configLine), 1u) << text;
    EXPECT_EQ(count(text, storeLine), 1u) << text;
}

// Read from a file, an empty user list keeps the service reachable through the default
// account, with its warning; through the API the same list is refused.
TEST(ServiceFiles, EmptyUserListAtStartGivesTheDefaultAccount)
{
    qv2::test::TempDir dir;
    const std::string config = dir.file("config.json");
    const std::string log = dir.file("service.log");
    const int port = qv2::test::freePort();
    qv2::test::writeFile(config, configWith(log, port, json::array()).dump());

    RunningService service(config, dir.file("store.json"), port);
    ASSERT_TRUE(service.up);
    const std::string url = "http://127.0.0.1:" + std::to_string(port);
    const std::string fallback = basicHeader("quorvane:vemp");
    EXPECT_EQ(curl(fallback + " " + url + "/api/info").status, 200);
    EXPECT_TRUE(eventually([&] {
        return qv2::test::readFile(log).find("User quorvane still has the default password: change it")
               != std::string::npos;
    }));
    const json written = json::parse(qv2::test::readFile(config), nullptr, false);
    ASSERT_EQ(written["users"].size(), 1u);
    EXPECT_EQ(written["users"][0]["username"], "quorvane");
    EXPECT_FALSE(written["users"][0]["salt"].get<std::string>().empty());

    json document = curl(fallback + " " + url + "/api/config").json();
    document["users"] = json::array();
    qv2::test::writeFile(dir.file("body"), document.dump());
    const Reply refused = curl("-X PUT -H 'Content-Type: application/json' --data-binary @" + dir.file("body")
                               + " " + fallback + " " + url + "/api/config");
    EXPECT_EQ(refused.status, 400);
    EXPECT_EQ(refused.json()["message"],
              "Users part of the configuration must hold at least one user with a username and a password.");
    EXPECT_EQ(json::parse(qv2::test::readFile(config), nullptr, false), written);
}

} // namespace
} // namespace service_files_test
