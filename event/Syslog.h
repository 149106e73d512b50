// Sends each event as one RFC 5424 message to a remote syslog receiver over its own UDP
// or TCP socket (independent of the Logger's local syslog target). A TCP connect and a
// send take at most ioTimeoutMs each, so a dead receiver cannot hold the dispatch thread.
//
// The socket and the receiver's address are had before they are needed, so that a process
// out of descriptors still sends its alarms: the UDP socket is made with the notifier and
// kept; a TCP message ends with its connection (that is how the receiver tells messages
// apart), so the socket for the next one is made right after each send. A host name is
// looked up when the sending thread starts, and again after a failure.
#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <string>

#include "core/ConfigVocabulary.h"
#include "event/Notifier.h"

namespace qv2::event::notifier {

class Syslog : public Notifier {
public:
    static constexpr int ioTimeoutMs = 2000;

    explicit Syslog(const nlohmann::json& element);
    ~Syslog() override;

    // Looks the receiver's host name up (an address needs none).
    void prepare() override;
    // "address", "protocol" ("tcp" in any letter case, else UDP), "port".
    void configure(const nlohmann::json& element) override;
    // One message; true when every byte went to the socket. Severities outside 0..3 are
    // not sent and leave the counter alone.
    bool notify(const EventSnapshot& event) override;
    // Events of a severity with no syslog priority (Trace) are never sent.
    bool takes(const EventSnapshot& event) const override;
    std::string describe() const override { return receiverText("Syslog", address, port); }
    // The message for this event with the next MSGID (no trailing line break); blank when
    // the severity has no PRI. Advances nothing.
    std::string message(const EventSnapshot& event) const;

    std::string address;
    bool tcp = false;
    std::uint16_t port = 514;
    std::string lastMessage;
    std::int64_t messageCounter = 0;

private:
    // The receiver's socket address from address, looked up when it is a host name; false
    // when there is none (nothing resolved, or a MAC address).
    bool findReceiver();
    // A socket of the family for the next message: the one held when it fits, else a new one.
    int takeSocket(int family);
    // Makes the socket for the next message, when none is held: of the family last used
    // and the protocol configured (settings never change).
    void prepareSocket();
    void dropSocket();

    // Touched by the sending thread alone (the constructor and destructor aside).
    int socketFd = -1;
    int socketFamily = AF_INET;  // of socketFd, and of the next one prepared
    AddressRecord receiver{};    // with the port; family 0 until found, and after a failure
};

// getaddrinfo for IPv4 and a TCP stream socket; the first result goes into record.
bool resolveHostIPv4(const std::string& host, AddressRecord& record);

} // namespace qv2::event::notifier
