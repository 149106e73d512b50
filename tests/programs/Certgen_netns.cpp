// quorvane-certgen -a in a namespace whose only address is 192.0.2.1: the host's
// addresses replace those given with -i.
#include <gtest/gtest.h>

#include <string>
#include <unistd.h>

#include "support/TestSupport.h"

namespace certgenNetnsTest {

TEST(CertgenNetns, AllTakesTheHostAddressesInsteadOfTheGivenOnes)
{
    if (auto why = qv2::test::netnsSkipReason({"ip", "openssl"}); !why.empty())
        QV_LIVE_SKIP() << why;
    const std::string tag = "qvcert" + std::to_string(getpid());
    const std::string ns = tag + "a";
    const std::string peer = tag + "b";
    qv2::test::NetnsGuard guard(tag, {"a", "b"});
    int status = -1;
    // IPv6 off, so the link carries no link-local address besides 192.0.2.1; the peer
    // end lives in a namespace of its own.
    qv2::test::run("ip netns add " + ns + " && ip netns add " + peer + " && ip netns exec " + ns
                       + " sysctl -qw net.ipv6.conf.all.disable_ipv6=1 net.ipv6.conf.default.disable_ipv6=1"
                       + " && ip -n " + ns + " link add v0 type veth peer name v1 netns " + peer + " && ip -n " + ns
                       + " addr add 192.0.2.1/24 dev v0 && ip -n " + ns + " link set v0 up && ip -n " + peer
                       + " link set v1 up",
                   &status);
    ASSERT_EQ(status, 0);

    qv2::test::TempDir dir;
    const std::string certificate = dir.file("c.pem");
    const std::string out = qv2::test::run("ip netns exec " + ns + " " QV_BINARY_DIR "/quorvane-certgen -n host1 -a -i "
                                           "192.0.2.7 -v 30 -f " + certificate + " -k " + dir.file("k.pem")
                                               + " </dev/null 2>&1",
                                           &status);
    ASSERT_EQ(status, 0) << out;
    const std::string text = qv2::test::run("openssl x509 -noout -ext subjectAltName -in " + certificate);
    EXPECT_EQ(text, "X509v3 Subject Alternative Name: \n    DNS:host1, IP Address:192.0.2.1\n");
}

} // namespace certgenNetnsTest
