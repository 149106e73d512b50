// libcurl exchanges of the switch client, with their bounds and error texts.
#include "supervision/WebTransport.h"

#include <strings.h>

#include <curl/curl.h>

#include <algorithm>
#include <string_view>

#include "supervision/WebAPI.h"

namespace qv2::supervision::interface {

namespace {

// Carries out one HTTP exchange through libcurl and turns its outcome into a WebReply, with either
// a status and body or an error text. exchange sets up an easy and a multi handle, runTransfer
// drives them until the transfer ends or the aborted flag is seen, and the header and body
// callbacks fill the reply while counting against the limits. A callback that refuses data leaves
// a flag in Gathered, from which exchange picks the error text. The running multi handle is
// published in active under activeMutex, so that wake can interrupt the poll from another thread.
struct WebErrorRow {
    CURLcode code;
    const char* text;
};
constexpr WebErrorRow webErrorRows[] = {
    {CURLE_OK, "Success"},
    {CURLE_COULDNT_RESOLVE_HOST, "Could not establish connection"},
    {CURLE_COULDNT_CONNECT, "Could not establish connection"},
    {CURLE_INTERFACE_FAILED, "Failed to bind IP address"},
    {CURLE_RECV_ERROR, "Failed to read connection"},
    {CURLE_PARTIAL_FILE, "Failed to read connection"},
    {CURLE_GOT_NOTHING, "Failed to read connection"},
    {CURLE_WEIRD_SERVER_REPLY, "Failed to read connection"},
    {CURLE_UNSUPPORTED_PROTOCOL, "Failed to read connection"},
    {CURLE_SEND_ERROR, "Failed to write connection"},
    {CURLE_ABORTED_BY_CALLBACK, "Connection handling canceled"},
    {CURLE_SSL_CONNECT_ERROR, "SSL connection failed"},
    {CURLE_SSL_CACERT_BADFILE, "SSL certificate loading failed"},
    {CURLE_SSL_CERTPROBLEM, "SSL certificate loading failed"},
    {CURLE_PEER_FAILED_VERIFICATION, "SSL server verification failed"},
    {CURLE_OPERATION_TIMEDOUT, "Connection timed out"},
    {CURLE_FILESIZE_EXCEEDED, "Response too large"},
};

constexpr const char* tooLargeText = "Response too large";
constexpr const char* headerTooLargeText = "Response header too large";
constexpr const char* userAgent = "PTP Quorvane/2.2.2";

void initCurlOnce()
{
    // Several supervision threads may create their first client at the same moment; call_once lets
    // one of them run the global set-up while the others wait for it.
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// What the callbacks gather and count during one exchange.
struct Gathered {
    const WebLimits& limits;
    WebReply& reply;
    std::size_t headerLines = 0;
    std::size_t headerBytes = 0;
    bool headComplete = false;   // the final answer's blank line came
    bool headerTooLarge = false;
    bool bodyTooLarge = false;
};

// Returns a view into the caller's text, so it is valid only as long as that text. Line ends are
// stripped too, because libcurl passes header lines with their CRLF.
std::string_view trimmed(std::string_view text)
{
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
        text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' || text.back() == '\n'))
        text.remove_suffix(1);
    return text;
}

// Header values go back out as a header: nothing past a control character.
std::string headerSafe(std::string_view value)
{
    // The cast keeps bytes from 0x80 up, which would be negative as signed char and end the value
    // early. A value "sid=1", then byte 0x01, then "x" is cut to "sid=1".
    std::size_t end = 0;
    while (end < value.size() && (static_cast<unsigned char>(value[end]) >= 0x20 || value[end] == '\t'))
        ++end;
    return std::string(value.substr(0, end));
}

// Every line of the head (status line, headers, blank line), counted before it is kept.
std::size_t onHeaderLine(char* data, std::size_t size, std::size_t count, void* user)
{
    Gathered& gathered = *static_cast<Gathered*>(user);
    const std::size_t length = size * count;
    // The counters run on over interim answers and are not reset by a new status line, so a stream
    // of 1xx answers also reaches the limits.
    gathered.headerBytes += length;
    ++gathered.headerLines;
    if (length > gathered.limits.maxHeaderLine || gathered.headerLines > gathered.limits.maxHeaderLines ||
        gathered.headerBytes > gathered.limits.maxHeaderBytes) {
        // Returning a count other than the one received makes libcurl end the transfer. Its result
        // code does not tell why, so the flag keeps the reason.
        gathered.headerTooLarge = true;
        return 0;
    }
    const std::string_view line(data, length);
    if (line == "\r\n" || line == "\n") {
        gathered.headComplete = true;
        return length;
    }
    if (line.rfind("HTTP/", 0) == 0) {
        // A new status line starts a new head: after "100 Continue" and its blank line, the head
        // of the following 200 is incomplete again.
        gathered.headComplete = false;
        // An interim (1xx) answer's headers are not the final answer's.
        gathered.reply.setCookie.clear();
        gathered.reply.location.clear();
        return length;
    }
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos)
        return length;
    const std::string name(line.substr(0, colon));
    const std::string_view value = trimmed(line.substr(colon + 1));
    // The first non-empty value wins; later "set-cookie" or "location" lines of the same answer
    // are ignored.
    if (strcasecmp(name.c_str(), "set-cookie") == 0 && gathered.reply.setCookie.empty())
        gathered.reply.setCookie = headerSafe(value);
    else if (strcasecmp(name.c_str(), "location") == 0 && gathered.reply.location.empty())
        gathered.reply.location = headerSafe(value);
    return length;
}

std::size_t onBody(char* data, std::size_t size, std::size_t count, void* user)
{
    Gathered& gathered = *static_cast<Gathered*>(user);
    const std::size_t length = size * count;
    // Checked before appending, so the body never grows past maxBody; exactly maxBody bytes still
    // pass. This catches streamed bodies, whose size is not declared in the head.
    if (gathered.reply.body.size() + length > gathered.limits.maxBody) {
        gathered.bodyTooLarge = true;
        return 0;
    }
    gathered.reply.body.append(data, length);
    return length;
}

long wholeSeconds(std::chrono::milliseconds d)
{
    // Rounds up: 10000 ms gives 10 and 10001 ms gives 11. The minimum is 1, because a low-speed
    // time of 0 would switch libcurl's stall check off.
    const long seconds = static_cast<long>((d.count() + 999) / 1000);
    return seconds < 1 ? 1 : seconds;
}

// The easy handle's options for one request; the strings it points to outlive the exchange.
void setOptions(CURL* easy, const WebRequest& request, const WebLimits& limits, long timeoutMs, bool verify,
                const std::string& username, const std::string& password, curl_slist* headers, Gathered& gathered)
{
    curl_easy_setopt(easy, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    // Keeps libcurl from using signals for its time-outs, which would disturb a process with
    // several threads.
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    // Environment proxies would carry the credentials elsewhere.
    curl_easy_setopt(easy, CURLOPT_PROXY, "");
    // Redirects come back as ordinary answers, so that WebAPI::send can check the target's origin
    // before it goes there.
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(easy, CURLOPT_FORBID_REUSE, 1L);
    curl_easy_setopt(easy, CURLOPT_USERAGENT, userAgent);
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(limits.connectTimeout.count()));
    // No byte in either direction for the read or write time-out ends the exchange.
    curl_easy_setopt(easy, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(easy, CURLOPT_LOW_SPEED_TIME, wholeSeconds(std::max(limits.readTimeout, limits.writeTimeout)));
    curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, timeoutMs);
    // Refuses a body whose declared length is too large before it is read; the table gives that
    // result the same text as the streamed case in onBody.
    curl_easy_setopt(easy, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(limits.maxBody));
    // The peer option checks the certificate chain, the host option with 2 that the certificate
    // names this host. Both follow the same switch.
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, verify ? 1L : 0L);
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, verify ? 2L : 0L);
    if (!username.empty()) {
        curl_easy_setopt(easy, CURLOPT_HTTPAUTH, static_cast<long>(CURLAUTH_BASIC));
        curl_easy_setopt(easy, CURLOPT_USERNAME, username.c_str());
        curl_easy_setopt(easy, CURLOPT_PASSWORD, password.c_str());
    }
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
    if (request.method == "POST") {
        // libcurl keeps this pointer and does not copy the body, so request must stay unchanged
        // until the transfer has ended.
        curl_easy_setopt(easy, CURLOPT_POSTFIELDS, request.body.data());
        curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    } else {
        curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
    }
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, onHeaderLine);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, &gathered);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, onBody);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &gathered);
}

curl_slist* requestHeaders(const WebRequest& request)
{
    curl_slist* headers = nullptr;
    auto add = [&headers](const std::string& line) {
        // On failure curl_slist_append returns null and leaves the list untouched; keeping the old
        // pointer means the lines added so far can still be freed.
        if (curl_slist* grown = curl_slist_append(headers, line.c_str()))
            headers = grown;
    };
    if (request.method == "POST")
        add("Content-Type: " + request.contentType);
    else
        add("Accept: " + request.contentType);
    if (!request.cookie.empty())
        add("cookie: " + request.cookie);
    // Some appliances never answer "Expect: 100-continue"; send the body at once.
    add("Expect:");
    return headers;
}

// Runs the transfer until it ends or aborted is set; libcurl's result code.
CURLcode runTransfer(CURLM* multi, CURL* easy, const std::atomic<bool>& aborted, bool& cut)
{
    for (;;) {
        // The flag is read before each step, so an abort set before the first one ends the
        // exchange without any network traffic.
        if (aborted) {
            cut = true;
            return CURLE_ABORTED_BY_CALLBACK;
        }
        int running = 0;
        if (curl_multi_perform(multi, &running) != CURLM_OK)
            return CURLE_OUT_OF_MEMORY;
        if (running == 0)
            break;
        // Waits for socket activity, at most a second per round. A wake-up sent just before the
        // poll is remembered by libcurl and makes it return at once, so an abort between the check
        // above and this call is not slept through.
        curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
    }
    int queued = 0;
    // No running transfer means that this one has ended, not that it succeeded; the result is in
    // its completion message.
    while (CURLMsg* message = curl_multi_info_read(multi, &queued))
        if (message->msg == CURLMSG_DONE && message->easy_handle == easy)
            return message->data.result;
    return CURLE_RECV_ERROR;
}

} // namespace

std::string webErrorText(int curlCode)
{
    // Codes without a row, such as CURLE_OUT_OF_MEMORY, give "Unknown".
    for (const WebErrorRow& row : webErrorRows)
        if (static_cast<int>(row.code) == curlCode)
            return row.text;
    return "Unknown";
}

std::unique_ptr<WebTransport> WebTransport::create(const std::string& username, const std::string& password)
{
    initCurlOnce();
    // The constructor is private, so std::make_unique could not call it.
    return std::unique_ptr<WebTransport>(new WebTransport(username, password));
}

WebTransport::WebTransport(std::string username, std::string password)
    : username(std::move(username)), password(std::move(password))
{
}

WebTransport::~WebTransport() = default;

void WebTransport::wake()
{
    // The lock is held during the wake-up: exchange has to take it to clear active before it
    // destroys the handle, so the pointer cannot go stale here.
    std::lock_guard guard(activeMutex);
    if (active)
        curl_multi_wakeup(static_cast<CURLM*>(active));
}

void WebTransport::exchange(const WebRequest& request, const WebLimits& limits,
                            std::chrono::steady_clock::time_point deadline, const std::atomic<bool>& aborted,
                            WebReply& reply)
{
    reply = WebReply{};
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // A time-out of 0 means no limit to libcurl, so an exhausted deadline must end here. The cast
    // drops fractions, so less than one millisecond left counts as expired.
    if (left.count() <= 0) {
        reply.errorText = webErrorText(CURLE_OPERATION_TIMEDOUT);
        return;
    }
    // A multi handle per exchange: its wake-up pair of sockets lives only as long as a request.
    CURLM* multi = curl_multi_init();
    CURL* easy = curl_easy_init();
    curl_slist* headers = requestHeaders(request);
    Gathered gathered{limits, reply};
    if (easy)
        setOptions(easy, request, limits, static_cast<long>(left.count()), verify, username, password, headers,
                   gathered);
    // The "Expect:" line is added for every request, so a null list means that memory ran out. The
    // clean-up calls below accept null, which lets one branch serve whichever step failed.
    if (!multi || !easy || !headers || curl_multi_add_handle(multi, easy) != CURLM_OK) {
        curl_slist_free_all(headers);
        curl_easy_cleanup(easy);
        curl_multi_cleanup(multi);
        reply.errorText = webErrorText(CURLE_OUT_OF_MEMORY);
        return;
    }
    {
        // Published before runTransfer first reads the flag. As abort() sets the flag and then
        // wakes, either the wake-up finds this handle or the loop sees the flag.
        std::lock_guard guard(activeMutex);
        active = multi;
    }
    bool cut = false;
    const CURLcode result = runTransfer(multi, easy, aborted, cut);
    {
        // Withdrawn before the handle is destroyed, so a late wake() finds null and does nothing.
        std::lock_guard guard(activeMutex);
        active = nullptr;
    }
    long status = 0;
    // The status has to be read while the easy handle still exists.
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
    // The easy handle leaves the multi handle before either is destroyed. The header list goes
    // last, because libcurl uses it without copying.
    curl_multi_remove_handle(multi, easy);
    curl_easy_cleanup(easy);
    curl_multi_cleanup(multi);
    curl_slist_free_all(headers);

    // libcurl refuses a head line past its own limit (100 KiB) as if it were out of memory.
    const bool curlRefusedHeader = result == CURLE_OUT_OF_MEMORY && !gathered.headComplete;
    // Any complete answer counts as answered, a 302 or 404 too; judging the status is left to the
    // caller.
    if (result == CURLE_OK && !cut) {
        reply.answered = true;
        reply.status = static_cast<int>(status);
        return;
    }
    // Whatever arrived before the failure is dropped, so a partial body or head is not taken for
    // an answer.
    reply.body.clear();
    reply.setCookie.clear();
    reply.location.clear();
    // The flags come before the result code: when a callback refuses data, libcurl reports a write
    // error, which has no row in the table and would read "Unknown".
    reply.errorText = gathered.headerTooLarge || curlRefusedHeader ? headerTooLargeText
                      : gathered.bodyTooLarge                      ? tooLargeText
                                                                   : webErrorText(result);
    // query reacts to this by switching the certificate check off for the exchanges that follow.
    reply.tlsVerificationFailed = result == CURLE_PEER_FAILED_VERIFICATION;
}

} // namespace qv2::supervision::interface
