// Sends each event as one e-mail per recipient through an SMTP smarthost, with libcurl.
// The text part goes quoted-printable and an event pcap attachment base64, so no line of
// the message exceeds what SMTP allows. A relay may be far away or pause before its
// greeting: the connect and each reply may take replyTimeoutS, a whole transfer (an
// attachment too) transferTimeoutS. The notifier has its sending thread to itself, so a
// slow relay holds back no other receiver, and a stop of the handler ends a transfer within
// about a second.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "event/Notifier.h"

namespace qv2::event::notifier {

class SMTP : public Notifier {
public:
    static constexpr long defaultReplyTimeoutS = 30;
    static constexpr long transferTimeoutS = 300;

    explicit SMTP(const nlohmann::json& element);
    ~SMTP() override;

    // "smarthost", "port", "sender", "recipients", "authentication", "attachDashcam".
    void configure(const nlohmann::json& element) override;
    // One transfer per recipient; true when the last one succeeded. Addresses with control
    // characters or angle brackets, and a smarthost that is no host name or IP address, are
    // refused before anything is sent.
    bool notify(const EventSnapshot& event) override;
    bool takes(const EventSnapshot&) const override { return !smarthost.empty() && !recipients.empty(); }
    std::string describe() const override { return receiverText("SMTP", smarthost, port); }
    // The text part: Time, Event, Severity, Brief Description, Dashcam File, Details;
    // CR LF line ends, control characters of the texts blanked.
    static std::string body(const EventSnapshot& event);

    std::string smarthost;
    std::uint16_t port = 25;
    std::string sender;
    std::vector<std::string> recipients;
    bool authEnabled = false;
    std::string username;
    std::string password;
    bool attachDashcam = false;
    // The bound of the connect and of each reply; not configured (tests shorten it).
    long replyTimeoutS = defaultReplyTimeoutS;
};

// A host name (letters, digits, "-" and "." in labels of 1 to 63) or an IPv4 or IPv6 address.
bool isHostOrAddress(const std::string& text);
// Nothing in an address that could end it or start a command: no control characters,
// no "<" or ">".
bool isSafeMailAddress(const std::string& text);

} // namespace qv2::event::notifier
