// Who may do what: solo mode, web-UI session tokens and HTTP Basic.
#include <arpa/inet.h>
#include <netinet/in.h>

#include "api/RequestContext.h"
#include "api/HttpLibrary.h"
#include "api/LogText.h"
#include "api/LoginThrottle.h"
#include "api/Server.h"
#include "api/Session.h"
#include "api/User.h"
#include "core/ConfigVocabulary.h"
#include "core/Quorvane.h"
#include "foundation/Logger.h"

namespace qv2::api {

namespace {

int base64Value(char c)
{
    if (c >= 'A' && c <= 'Z')
        return c - 'A';
    if (c >= 'a' && c <= 'z')
        return c - 'a' + 26;
    if (c >= '0' && c <= '9')
        return c - '0' + 52;
    if (c == '+')
        return 62;
    if (c == '/')
        return 63;
    return -1;
}

bool startsWith(const std::string& text, const char* prefix)
{
    return text.rfind(prefix, 0) == 0;
}

// The text after the scheme word and one separator character, "" when there is none.
std::string afterScheme(const std::string& value)
{
    // Both schemes looked for have five letters, so six characters go: "Basic YTpi" gives "YTpi",
    // while "Basic" or "Basic " gives nothing.
    return value.size() > 6 ? value.substr(6) : std::string();
}

} // namespace

bool isLoopback(const AddressRecord& address)
{
    // 127.0.0.0/8, the address in network byte order as the socket gives it.
    if (address.family() == AF_INET)
        return (ntohl(address.ipv4.sin_addr.s_addr) >> 24) == 127;
    if (address.family() != AF_INET6)
        return false;
    const in6_addr& a = address.ipv6.sin6_addr;
    if (IN6_IS_ADDR_LOOPBACK(&a))
        return true;
    // An IPv4 client of an IPv6 socket shows up as ::ffff:a.b.c.d. Its IPv4 address lies in bytes
    // 12 to 15, so byte 12 is 127 for the whole loopback block.
    return IN6_IS_ADDR_V4MAPPED(&a) && a.s6_addr[12] == 127;
}

// Returns an empty string on success and a message otherwise. output is assigned at the very end,
// so a failed decoding leaves it as it was; authorize relies on that.
std::string decodeBase64(const std::string& input, std::string& output)
{
    if (input.size() % 4 != 0)
        return "Input data size is not a multiple of 4";
    std::size_t padding = 0;
    if (!input.empty() && input.back() == '=')
        padding = input[input.size() - 2] == '=' ? 2 : 1;
    std::string decoded;
    decoded.reserve(input.size() / 4 * 3);
    for (std::size_t i = 0; i < input.size(); i += 4) {
        std::uint32_t group = 0;
        for (std::size_t k = 0; k < 4; ++k) {
            const std::size_t pos = i + k;
            int v = base64Value(input[pos]);
            // '=' counts as zero bits only in the last one or two places found above: "====" has
            // padding 2 and fails at its first character.
            if (v < 0 && input[pos] == '=' && pos >= input.size() - padding)
                v = 0;
            if (v < 0)
                return "Input data contains a character outside the Base64 alphabet";
            group = (group << 6) | static_cast<std::uint32_t>(v);
        }
        // Four values of six bits make three bytes: "YTpi" is 24, 19, 41, 34, which gives
        // 0x613A62, the text "a:b".
        decoded.push_back(static_cast<char>(group >> 16));
        decoded.push_back(static_cast<char>((group >> 8) & 0xFF));
        decoded.push_back(static_cast<char>(group & 0xFF));
    }
    // Each '=' stood for one byte too many: "YQ==" decodes to 0x61 0 0, and cutting two leaves
    // "a".
    decoded.resize(decoded.size() - padding);
    output = std::move(decoded);
    return {};
}

const std::string* authorizationHeader(const httplib::Request& request)
{
    const auto range = request.headers.equal_range("Authorization");
    for (auto it = range.first; it != range.second; ++it)
        if (it->first == "Authorization")
            return &it->second;
    return nullptr;
}

// True when access is granted; otherwise response.status says why. With lockedSince given, success
// returns with the state and data locks still held, and the caller must release them; a refusal
// never leaves them held by this call. userOut is set on success alone, and not at all in solo
// mode, where no user is known.
bool Server::authorize(const httplib::Request& request, httplib::Response& response, bool writeNeeded,
                       std::string* userOut, std::chrono::steady_clock::time_point* lockedSince,
                       LaterLog* laterLog)
{
    Quorvane* service = Quorvane::getInstance();
    const std::string& peer = request.remote_addr;
    if (!service) {
        response.status = 500;
        return false;
    }
    // In solo mode the client's address alone decides and no credentials are read; an address that
    // fails isValidAddress is treated like a remote one.
    if (service->isSoloMode()) {
        AddressRecord record;
        if (isValidAddress(peer, record) && isLoopback(record)) {
            if (!lockedSince)
                return true;
            if (!service->tryLockBoth(10)) {
                response.status = 504;
                return false;
            }
            *lockedSince = std::chrono::steady_clock::now();
            return true;
        }
        qlog().log(LogKey{peer}, logWarning,
                   "Remote access from %s denied (%d: running in solo mode)", peer.c_str(), 403);
        response.status = 403;
        return false;
    }
    // Checked (and logged) already before the body was read.
    if (std::string user; preAuthorized(writeNeeded, user)) {
        if (lockedSince) {
            if (!service->tryLockBoth(10)) {
                response.status = 504;
                return false;
            }
            *lockedSince = std::chrono::steady_clock::now();
        }
        if (userOut)
            *userOut = user;
        response.status = 200;
        return true;
    }
    // Needed even when the caller does not keep the locks: the session and account pointers below
    // are used while they are held.
    if (!service->tryLockBoth(10)) {
        response.status = 504;
        return false;
    }
    // Noted at once, so that the time spent waiting for the locks is not counted; it reaches the
    // caller only if it keeps them.
    const auto locked = std::chrono::steady_clock::now();
    // Written after the locks: by the caller when it keeps them, else below.
    LaterLog ownLog;
    LaterLog& log = lockedSince && laterLog ? *laterLog : ownLog;

    int status = 200;
    bool viaWebUI = false;
    std::string token;
    std::string user;
    std::string credentials;
    bool webUIForm = false;
    if (const std::string* value = authorizationHeader(request)) {
        if (startsWith(*value, "webUI")) {
            webUIForm = true;
            const std::string rest = afterScheme(*value);
            // The first semicolon divides: "webUI abc;bob" gives token abc and user bob, and later
            // semicolons stay in the user name.
            const auto semicolon = rest.find(';');
            if (semicolon == std::string::npos) {
                log.addFrom(peer, logWarning, "Session Validation from %s failed (%d: bad request)", peer.c_str(), 400);
                status = 400;
            } else {
                token = rest.substr(0, semicolon);
                user = rest.substr(semicolon + 1);
            }
        } else if (startsWith(*value, "Basic")) {
            credentials = afterScheme(*value);
        }
    }
    if (webUIForm && user.empty())
        credentials = token;  // "webUI <credentials>;" stands for HTTP Basic

    if (status != 200) {
        // refused above
    } else if (webUIForm && !token.empty() && !user.empty()) {
        viaWebUI = true;
        const Session* session = service->validateSession(token, peer, user);
        if (!session) {
            log.addFrom(peer, logWarning, "Session Validation for user %s from %s failed (%d: invalid token)",
                        logText(user).c_str(), peer.c_str(), 401);
            status = 401;
        } else if (writeNeeded && !session->writeAccess()) {
            log.addFrom(peer, logWarning, "Session Validation for user %s from %s failed (%d: no write permissions)",
                        logText(user).c_str(), peer.c_str(), 403);
            status = 403;
        } else {
            log.add(logTrace, "Session Validation for user %s from %s successful", logText(user).c_str(), peer.c_str());
            if (userOut)
                *userOut = user;
        }
    } else if (credentials.empty()) {
        // Reached without the header, with another scheme, or with an empty token or credentials.
        // It only asks the client to log in, so the throttle does not count it.
        response.set_header("WWW-Authenticate", "Basic realm=\"Access to the REST API\", charset=\"UTF-8\"");
        status = 401;
    } else if (loginThrottle().refused(peer)) {
        status = 429;  // no hashing, no log line: the throttle logged when it began
    } else {
        std::string decoded;
        // The message returned is not needed: after a failed decoding decoded is still empty, has
        // no colon and ends as 400.
        decodeBase64(credentials, decoded);
        // The first colon ends the name, so a password may contain colons: "a:b:c" is user a with
        // password "b:c". An empty password is a bad request, as is a missing colon.
        const auto colon = decoded.find(':');
        if (colon == std::string::npos || colon + 1 == decoded.size()) {
            log.addFrom(peer, logWarning, "Basic Authentication from %s failed (%d: bad request)", peer.c_str(), 400);
            status = 400;
        } else {
            const std::string name = decoded.substr(0, colon);
            const std::string logName = logText(name);
            const User* account = service->findUser(name);
            if (!account) {
                log.addFrom(peer, logWarning,
                            "Basic Authentication from %s failed (%d: unknown user %s)", peer.c_str(), 401,
                            logName.c_str());
                status = 401;
            } else if (!account->matchesPlainPassword(decoded.substr(colon + 1))) {
                log.addFrom(peer, logWarning, "Basic Authentication from %s failed (%d: invalid password for user %s)",
                            peer.c_str(), 401, logName.c_str());
                status = 401;
            } else if (writeNeeded && !account->writeAccess) {
                log.addFrom(peer, logWarning,
                            "Basic Authentication from %s failed (%d: no write permissions for user %s)", peer.c_str(),
                            403, logName.c_str());
                status = 403;
            } else {
                log.add(logInfo, "Basic Authentication for user %s from %s successful", logName.c_str(), peer.c_str());
                if (userOut)
                    *userOut = name;
            }
        }
        // A 403 is left out: there the password was right and just the write access was missing.
        if (status == 400 || status == 401)
            loginThrottle().recordFailure(peer);
    }
    if (status == 200) {
        if (viaWebUI)
            log.add(logDebug, "%s request for path '%s' received from %s via web UI", request.method.c_str(),
                    logText(request.path).c_str(), peer.c_str());
        else
            log.add(logInfo, "%s request for path '%s' received from %s via REST API", request.method.c_str(),
                    logText(request.path).c_str(), peer.c_str());
    }
    response.status = status;
    if (lockedSince && status < 300) {
        *lockedSince = locked;
        return true;
    }
    // On a refusal this also writes the log the caller passed in. The locks go first, so that
    // nobody waits for them while the lines are written.
    service->unlockStateAndData();
    log.write();
    return status < 300;
}

} // namespace qv2::api
