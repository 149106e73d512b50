/*
 * Mails one event snapshot to the configured recipients through a smarthost, using libcurl.
 * configure() fills the settings, and notify() checks them, sets up one curl handle with the
 * connection options and then runs one transfer per recipient on it. The lists and MIME tree of a
 * transfer belong to a Transfer object and are detached from the handle before that object frees
 * them. The inherited stopping flag is polled during a transfer, so another thread can end it.
 * isHostOrAddress() also serves the SNMP notifier for its receiver.
 */
#include "event/SMTP.h"

#include <curl/curl.h>

#include <ctime>
#include <mutex>

#include "core/ConfigVocabulary.h"
#include "event/Event.h"
#include "foundation/Logger.h"
#include "foundation/Memory.h"

namespace qv2::event::notifier {

namespace {

const char* const userAgent = "PTP Quorvane/2.2.2";

// Global initialisation has to precede the first easy handle. Notifiers send on threads of their
// own, so two may arrive here together; call_once makes the second wait until the first is done.
void initCurlOnce()
{
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::string dateHeader(std::int64_t seconds)
{
    const time_t t = static_cast<time_t>(seconds);
    // gmtime_r writes into a local, where gmtime would share one static buffer among the sending
    // threads. Second 0 gives "Date: Thu, 01 Jan 1970 00:00:00 +0000" in the C locale.
    tm parts{};
    gmtime_r(&t, &parts);
    char text[64];
    std::strftime(text, sizeof text, "%a, %d %b %Y %T %z", &parts);
    return std::string("Date: ") + text;
}

// Puts a CR before each LF, for text that uses bare LF such as the JSON dump. Text that already
// has CR LF would end up with two CRs. The reserved extra sixteenth is an estimate; the string
// grows if there are more lines.
std::string withCrLf(const std::string& text)
{
    std::string out;
    out.reserve(text.size() + text.size() / 16);
    for (char c : text) {
        if (c == '\n')
            out += '\r';
        out += c;
    }
    return out;
}

// The libcurl objects of one transfer, freed together.
struct Transfer {
    curl_slist* recipients = nullptr;
    curl_slist* headers = nullptr;
    curl_mime* mime = nullptr;
    // The three free functions accept null, so a transfer that was only partly built is released
    // the same way.
    ~Transfer()
    {
        curl_slist_free_all(recipients);
        curl_slist_free_all(headers);
        curl_mime_free(mime);
    }
};

} // namespace

// Addresses are tried first because the colons of an IPv6 address would fail the host name test
// below.
bool isHostOrAddress(const std::string& text)
{
    AddressRecord record;
    if (parseIPv4Address(text, record) || parseIPv6Address(text, record))
        return true;
    // 253 characters is the longest host name DNS can carry in text form.
    if (text.empty() || text.size() > 253)
        return false;
    // Length of the current label. It is 0 at the start and right after a dot, which is how ".a"
    // and "a..b" are refused.
    std::size_t label = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '.') {
            if (label == 0)
                return false;
            label = 0;
            continue;
        }
        // A hyphen must have a character before it in its label and one after it that is no dot:
        // "a-b" passes, while "-a", "a-" and "a-.b" fail.
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                        (c == '-' && label > 0 && i + 1 < text.size() && text[i + 1] != '.');
        // The count rises just for an accepted character, so the 64th one of a label is refused.
        if (!ok || ++label > 63)
            return false;
    }
    // One trailing dot, as in "host.", is allowed. A lone "." was already refused in the loop.
    return label > 0 || text.back() == '.';
}

bool isSafeMailAddress(const std::string& text)
{
    if (text.empty())
        return false;
    // The cast matters where char is signed: the bytes of a UTF-8 letter would be negative there
    // and count as control characters.
    for (const char c : text)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F || c == '<' || c == '>')
            return false;
    return true;
}

SMTP::SMTP(const nlohmann::json& element) : Notifier(Notifier::smtp, element)
{
    // By now the base constructor has read "events"; this call reads the "config" object.
    configure(element);
    // The charge is the object's fixed size without its strings, and the destructor takes back the
    // same amount.
    chargeMemory(sizeof(SMTP));
}

SMTP::~SMTP()
{
    unchargeMemory(sizeof(SMTP));
}

// Without a "config" object the fields stay as they are. Otherwise they go back to their defaults
// first, and a key that is absent or of the wrong JSON type leaves its default in place.
void SMTP::configure(const nlohmann::json& element)
{
    const auto config = element.is_object() ? element.find("config") : element.end();
    if (!element.is_object() || config == element.end() || !config->is_object())
        return;
    smarthost.clear();
    port = 25;
    sender.clear();
    recipients.clear();
    authEnabled = false;
    username.clear();
    password.clear();
    attachDashcam = false;
    if (const auto it = config->find("smarthost"); it != config->end() && it->is_string())
        smarthost = it->get<std::string>();
    // A negative number, a fraction or 70000 fails this test and leaves port 25.
    if (const auto it = config->find("port"); it != config->end() && it->is_number_unsigned() &&
                                              it->get<std::uint64_t>() <= 0xFFFF)
        port = static_cast<std::uint16_t>(it->get<std::uint64_t>());
    if (const auto it = config->find("sender"); it != config->end() && it->is_string())
        sender = it->get<std::string>();
    if (const auto it = config->find("recipients"); it != config->end() && it->is_array())
        for (const nlohmann::json& r : *it)
            if (r.is_string())
                recipients.push_back(r.get<std::string>());
    if (const auto it = config->find("authentication"); it != config->end() && it->is_object()) {
        if (const auto e = it->find("enabled"); e != it->end() && e->is_boolean())
            authEnabled = e->get<bool>();
        if (const auto u = it->find("username"); u != it->end() && u->is_string())
            username = u->get<std::string>();
        if (const auto p = it->find("password"); p != it->end() && p->is_string())
            password = p->get<std::string>();
    }
    if (const auto it = config->find("attachDashcam"); it != config->end() && it->is_boolean())
        attachDashcam = it->get<bool>();
}

std::string SMTP::body(const EventSnapshot& event)
{
    std::string text = "Time: " + utcTimestamp(event.seconds, event.nanoseconds) + "\r\n";
    text += std::string("Event: ") + eventKindDisplayName(event.kind) + "\r\n";
    text += std::string("Severity: ") + eventSeverityName(event.severity) + "\r\n";
    text += "Brief Description: " + blankControls(event.brief) + "\r\n";
    if (!event.dashcamUrl.empty())
        text += "Dashcam File: " + blankControls(event.dashcamUrl) + "\r\n";
    // The replace handler puts a substitute character for invalid UTF-8, where the default handler
    // would throw on the sending thread.
    if (!event.details.is_null())
        text += "Details:\r\n" +
                withCrLf(event.details.dump(4, ' ', false, nlohmann::json::error_handler_t::replace)) + "\r\n";
    return text + "\r\n";
}

// The settings are read without a lock because they do not change after construction. One handle
// serves the whole loop, which lets libcurl reuse the connection from one recipient to the next.
bool SMTP::notify(const EventSnapshot& event)
{
    if (smarthost.empty() || recipients.empty())
        return false;
    // The smarthost becomes part of a URL, where a "/" or "@" in it would change the meaning of
    // the rest.
    if (!isHostOrAddress(smarthost)) {
        qlog().error("SMTP notification could not be sent: the smarthost is no host name or IP address");
        return false;
    }
    if (!sender.empty() && !isSafeMailAddress(sender)) {
        qlog().error("SMTP notification (%s:%u) could not be sent: invalid sender address", smarthost.c_str(),
                     static_cast<unsigned>(port));
        return false;
    }
    initCurlOnce();
    CURL* curl = curl_easy_init();
    if (!curl)
        return false;
    AddressRecord record;
    // An IPv6 address needs brackets, or its colons would run into the one before the port: ::1
    // with port 25 becomes [::1]:25.
    const std::string host = parseIPv6Address(smarthost, record) ? "[" + smarthost + "]" : smarthost;
    const std::string url = "smtp://" + host + ":" + std::to_string(port);
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "smtp");
    // Keeps libcurl from using signals for its time-outs, which do not suit a process with many
    // threads.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    if (authEnabled) {
        curl_easy_setopt(curl, CURLOPT_USERNAME, username.c_str());
        curl_easy_setopt(curl, CURLOPT_PASSWORD, password.c_str());
        curl_easy_setopt(curl, CURLOPT_LOGIN_OPTIONS, "AUTH=PLAIN");
    }
    curl_easy_setopt(curl, CURLOPT_USERAGENT, userAgent);
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, replyTimeoutS);
    curl_easy_setopt(curl, CURLOPT_SERVER_RESPONSE_TIMEOUT, replyTimeoutS);
    // This bound counts anew for each curl_easy_perform, so three recipients can take up to 900 s
    // together.
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, transferTimeoutS);
    // Called about once a second also while a reply is awaited: a stop ends the transfer.
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &stopping);
    // The plus sign turns the lambda into a plain function pointer, which the variadic
    // curl_easy_setopt needs. A result of 1 makes libcurl abort the transfer; while the flag stays
    // set, transfers to the remaining recipients are aborted too.
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, +[](void* flag, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
        return static_cast<std::atomic<bool>*>(flag)->load(std::memory_order_relaxed) ? 1 : 0;
    });
    const std::string from = "<" + sender + ">";
    if (!sender.empty())
        curl_easy_setopt(curl, CURLOPT_MAIL_FROM, from.c_str());
    // Text and subject are the same for all recipients, so they are built once ahead of the loop.
    const std::string text = body(event);
    const std::string subject = std::string("Subject: PTP Quorvane ") + eventSeverityName(event.severity) + " - " +
                                eventKindDisplayName(event.kind);
    bool delivered = false;
    for (const std::string& recipient : recipients) {
        if (!isSafeMailAddress(recipient)) {
            qlog().error("SMTP notification (%s:%u) could not be sent: invalid recipient address", smarthost.c_str(),
                         static_cast<unsigned>(port));
            delivered = false;
            continue;
        }
        Transfer transfer;
        const std::string to = "<" + recipient + ">";
        // curl_slist_append copies the string and returns the list head, so temporaries may be
        // passed and the result has to be stored each time.
        transfer.recipients = curl_slist_append(nullptr, to.c_str());
        transfer.headers = curl_slist_append(transfer.headers, dateHeader(event.seconds).c_str());
        transfer.headers = curl_slist_append(transfer.headers, ("To: " + to).c_str());
        if (!sender.empty())
            transfer.headers = curl_slist_append(transfer.headers, ("From: " + from).c_str());
        transfer.headers = curl_slist_append(transfer.headers, subject.c_str());
        transfer.mime = curl_mime_init(curl);
        curl_mimepart* part = curl_mime_addpart(transfer.mime);
        curl_mime_data(part, text.c_str(), CURL_ZERO_TERMINATED);
        curl_mime_type(part, "text/plain; charset=utf-8");
        curl_mime_encoder(part, "quoted-printable");
        if (attachDashcam && !event.dashcamPath.empty()) {
            curl_mimepart* file = curl_mime_addpart(transfer.mime);
            // This sets the file as the part's source; its contents are read while the transfer
            // runs, so the pcap must still be on disk then.
            curl_mime_filedata(file, event.dashcamPath.c_str());
            curl_mime_type(file, "application/vnd.tcpdump.pcap");
            curl_mime_encoder(file, "base64");
        }
        // The handle keeps these pointers without copying what they point to, so the lists and the
        // MIME tree must live until the transfer is over.
        curl_easy_setopt(curl, CURLOPT_MAIL_RCPT, transfer.recipients);
        curl_easy_setopt(curl, CURLOPT_HTTPHEADER, transfer.headers);
        curl_easy_setopt(curl, CURLOPT_MIMEPOST, transfer.mime);
        const CURLcode result = curl_easy_perform(curl);
        // Detached before the Transfer object frees them at the end of this pass; otherwise the
        // handle would hold dangling pointers for the next recipient.
        curl_easy_setopt(curl, CURLOPT_MIMEPOST, nullptr);
        curl_easy_setopt(curl, CURLOPT_HTTPHEADER, nullptr);
        curl_easy_setopt(curl, CURLOPT_MAIL_RCPT, nullptr);
        // Success means that the smarthost accepted the message, not that it reached the mailbox.
        delivered = result == CURLE_OK;
        if (delivered)
            qlog().debug("SMTP notification (%s:%u) to %s successfully sent", smarthost.c_str(),
                         static_cast<unsigned>(port), recipient.c_str());
        else
            qlog().error("SMTP notification (%s:%u) could not be sent: %s", smarthost.c_str(),
                         static_cast<unsigned>(port), curl_easy_strerror(result));
    }
    curl_easy_cleanup(curl);
    return delivered;
}

} // namespace qv2::event::notifier
