// Solo mode against hosts that are not the local one: the service runs in a network
// namespace of its own, clients come from that namespace's veth address and from the
// peer namespace at the other end of the pair.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <string>

#include <nlohmann/json.hpp>

#include "core/Quorvane.h"
#include "support/TestSupport.h"

namespace {

using nlohmann::json;
using qv2::test::netnsSkipReason;
using qv2::test::readFile;
using qv2::test::run;

// Namespaces <tag>-a and <tag>-b joined by a veth pair (10.77.0.1 in a, 10.77.0.2 in b),
// deleted whatever happens to the test.
class NamespacePair {
public:
    NamespacePair() : tag_("qvsolo" + std::to_string(getpid()))
    {
        const std::string a = tag_ + "-a", b = tag_ + "-b";
        run("set -e\nip netns add " + a + "\nip netns add " + b + "\nip link add e-a netns " + a +
                " type veth peer name e-b netns " + b + "\nip -n " + a + " addr add 10.77.0.1/24 dev e-a\n" +
                "ip -n " + b + " addr add 10.77.0.2/24 dev e-b\nip -n " + a + " link set lo up\nip -n " + a +
                " link set e-a up\nip -n " + b + " link set e-b up\n",
            &status_);
    }
    ~NamespacePair()
    {
        run("ip netns del " + tag_ + "-a 2>/dev/null; ip netns del " + tag_ + "-b 2>/dev/null");
    }
    bool created() const { return status_ == 0; }
    std::string a() const { return tag_ + "-a"; }
    std::string b() const { return tag_ + "-b"; }

private:
    std::string tag_;
    int status_ = -1;
};

// Moves the calling thread into a namespace; threads and processes it starts from then
// on live there too. The destructor brings the thread back.
class EnterNamespace {
public:
    explicit EnterNamespace(const std::string& name)
        : home_(open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC))
    {
        const int target = open(("/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC);
        entered_ = home_ >= 0 && target >= 0 && setns(target, CLONE_NEWNET) == 0;
        if (target >= 0)
            close(target);
    }
    ~EnterNamespace()
    {
        if (entered_)
            setns(home_, CLONE_NEWNET);
        if (home_ >= 0)
            close(home_);
    }
    bool entered() const { return entered_; }

private:
    int home_;
    bool entered_ = false;
};

// Status code (0 when nothing answered) and body of one curl request, run in the given
// namespace or, with none, in the calling thread's.
std::pair<int, std::string> curl(const std::string& args, const std::string& ns = "")
{
    qv2::test::TempDir out;
    const std::string prefix = ns.empty() ? "" : "ip netns exec " + ns + " ";
    const std::string code = run(prefix + "curl -s --max-time 5 -o " + out.file("b") + " -w '%{http_code}' " + args +
                                 " 2>/dev/null");
    return {std::atoi(code.c_str()), readFile(out.file("b"))};
}

TEST(ApiSolo, OnlyLoopbackSourcesGetIn)
{
    if (auto why = netnsSkipReason(); !why.empty())
        QV_LIVE_SKIP() << why;
    NamespacePair pair;
    ASSERT_TRUE(pair.created());
    EnterNamespace inside(pair.a());
    ASSERT_TRUE(inside.entered());

    qv2::test::TempDir dir;
    const std::string log = dir.file("service.log");
    const json config = {
        {"logging",
         {{"standardStreams", {{"enabled", false}}},
          {"file", {{"enabled", true}, {"severity", "info"}, {"filename", log}}},
          {"syslog", {{"enabled", false}}}}},
        {"memory", {{"percentage", 1}}},
    };
    const std::uint32_t port = 18080;  // the namespace is ours: any port is free
    auto* service = new qv2::Quorvane(port, static_cast<std::uint32_t>(getpid()));
    service->setConfig(config, "");
    service->applyConfig(0);
    const std::string url = "http://127.0.0.1:" + std::to_string(port);
    // Until it answers; a loaded machine may take seconds to start the service.
    for (int i = 0; i < 1200 && curl(url + "/api/solo").first != 200; ++i)
        usleep(50'000);

    struct Case {
        const char* name;
        std::string args;
        bool fromPeer;  // run in the other namespace
        int status;
    };
    const Case cases[] = {
        {"127.0.0.1", url + "/api/info", false, 200},
        {"127.0.0.2 is loopback too", "--interface 127.0.0.2 " + url + "/api/info", false, 200},
        {"the namespace's own veth address", "--interface 10.77.0.1 " + url + "/api/info", false, 403},
        {"solo needs no authorisation", "--interface 10.77.0.1 " + url + "/api/solo", false, 200},
        {"the peer host reaches no listener", "http://10.77.0.1:" + std::to_string(port) + "/api/solo", true, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(curl(c.args, c.fromPeer ? pair.b() : "").first, c.status);
    }
    EXPECT_EQ(curl("--interface 10.77.0.1 " + url + "/api/solo").second, "true");
    delete service;
    const std::string text = readFile(log);
    EXPECT_NE(text.find("Remote access from 10.77.0.1 denied (403: running in solo mode)"), std::string::npos)
        << text;
    EXPECT_EQ(text.find("Remote access from 127.0.0.2"), std::string::npos) << text;
}

} // namespace
