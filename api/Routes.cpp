// The GET routes and the log-in, log-out and password-change commands.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <mutex>

#include "api/HeaderText.h"
#include "api/HttpLibrary.h"
#include "api/LockSlices.h"
#include "api/LogText.h"
#include "api/LoginThrottle.h"
#include "api/Ranges.h"
#include "api/ReplyBody.h"
#include "api/RequestBody.h"
#include "api/RequestContext.h"
#include "api/RequestLimits.h"
#include "api/Secrets.h"
#include "api/SupervisionRoutes.h"
#include "api/Server.h"
#include "api/Session.h"
#include "api/User.h"
#include "capture/Inventory.h"
#include "core/Quorvane.h"
#include "foundation/Crypto.h"
#include "foundation/Logger.h"
#include "foundation/MemoryStore.h"
#include "model/DeferredJson.h"
#include "model/PathQuery.h"

namespace qv2::api {

namespace {

constexpr const char* loginFailedMessage =
    "Could not find any active account matching the username and password you entered.";

const nlohmann::json* member(const nlohmann::json& object, const char* key)
{
    if (!object.is_object())
        return nullptr;
    const auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

// The log-in's "timestamp" as an unsigned 64-bit integer: fractions cut, negative
// integers modulo 2^64; false for values no integer conversion can hold.
bool loginTimestamp(const nlohmann::json& value, std::uint64_t& out)
{
    if (value.is_number_unsigned()) {
        out = value.get<std::uint64_t>();
        return true;
    }
    if (value.is_number_integer()) {
        out = static_cast<std::uint64_t>(value.get<std::int64_t>());
        return true;
    }
    if (!value.is_number_float())
        return false;
    const double cut = std::trunc(value.get<double>());
    if (cut >= 0.0 && cut < 18446744073709551616.0) {
        out = static_cast<std::uint64_t>(cut);
        return true;
    }
    if (cut < 0.0 && cut >= -9223372036854775808.0) {
        out = static_cast<std::uint64_t>(static_cast<std::int64_t>(cut));
        return true;
    }
    return false;  // NaN, infinite or out of range
}

std::string loginIdentifier(const std::string& username, std::uint64_t timestamp)
{
    std::string text = "PTP Quorvane ### " + username + " ### " + std::to_string(timestamp);
    if (!hashSha256(text, true, ""))
        return {};
    return text;
}

} // namespace

nlohmann::json parseBody(const std::string& body)
{
    nlohmann::json value = nlohmann::json::parse(body, nullptr, false);
    return value.is_discarded() ? nlohmann::json() : value;
}

const char* reasonPhrase(int status)
{
    switch (status) {
    case 200: return "OK";
    case 201: return "Created";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 411: return "Length Required";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 416: return "Range Not Satisfiable";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 504: return "Gateway Timeout";
    default: return "";
    }
}

void sendReply(const httplib::Request& request, httplib::Response& response, const nlohmann::json& value,
               bool logFailure, const std::string& message)
{
    if (response.status < 0)
        response.status = 200;
    nlohmann::json body = value;
    if (response.status > 299 && response.body.empty()) {
        const std::string text = message.empty() ? reasonPhrase(response.status) : message;
        body = {{"message", text}};
        if (logFailure)
            qlog().log(LogKey{request.remote_addr}, logError,
                       "%s request for path '%s' failed (%d: %s)", request.method.c_str(),
                       logText(request.path).c_str(), response.status, headerText::lowerCase(text).c_str());
    }
    if (!body.is_null())
        response.set_content(body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace),
                             "application/json");
}

namespace {

// Which bound a 413 of a GET met.
std::string selectionBoundMessage()
{
    return "Selection of more than " + std::to_string(model::maxSelection) + " elements";
}

// The last value of a query parameter, "" when absent.
std::string lastParam(const httplib::Request& request, const char* key)
{
    const std::size_t count = request.get_param_value_count(key);
    return count == 0 ? std::string() : request.get_param_value(key, count - 1);
}

// A reply's text, sent from where it lies: it may be shared with other requests, and is
// only read. A range is the span of it that the request asks for, taken here: the text is
// not copied to be cut.
void sendText(const httplib::Request& request, httplib::Response& response, std::shared_ptr<const ReplyBody> body)
{
    const std::string& text = body->text();
    // The request object is the library's own, handed to us as const (Ranges.h).
    const Span span = takeRange(const_cast<httplib::Request&>(request), text.size());
    answerSpan(request, response, span, text.size());
    if (!span.satisfiable)
        return;
    const char* data = text.data() + span.offset;
    noteReplyBody(body, data, span.length);
    response.set_content_provider(
        span.length, "application/json",
        [body = std::move(body), data](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
            return length > 0 && sink.write(data + offset, length);
        });
}

// 503 for a request whose reply would need a text of its own while replies in progress
// hold all the memory they may.
void refuseReply(const httplib::Request& request, httplib::Response& response)
{
    response.status = 503;
    response.set_header("Retry-After", std::to_string(replyRetryAfter.count()));
    sendReply(request, response, nullptr, true, "Too many large replies at once; try again later");
}

// GET below "/api/events": the whole list, or a selection of it.
model::DeferredJson eventsReply(const PointerDeque<event::Event>& events, const std::string& rest)
{
    if (rest.empty() || rest == "/")
        return model::copyEvents(events, "");  // the whole list, as the list's toJson gives it
    if (rest[0] != '/')
        return nlohmann::json();
    if (events.empty())
        return nlohmann::json::array();
    return model::copyEvents(events, rest);
}

// GET below "/api/current" or "/api/cache": the dataset's view, or a path query.
model::DeferredJson datasetReply(const httplib::Request& request, model::Dataset& dataset, const std::string& rest,
                                 model::CopyBreaks* breaks)
{
    if (rest.empty() || rest == "/")
        return dataset.toJsonCopy(breaks);
    if (rest[0] != '/')
        return nlohmann::json();
    return dataset.getCopy(std::string_view(rest).substr(1), lastParam(request, "scopeFilter"),
                           lastParam(request, "messageFilter"), lastParam(request, "instanceFilter"), breaks);
}

// A reply kept for sharing while its taker takes it: whatever ends the taker, the requests
// that wait for the reply get an answer. Filled or failed, it is done (no wait on a
// sharer's making of the text under the service locks).
struct TakingReply {
    explicit TakingReply(SharedReply& reply) : reply(reply) {}
    TakingReply(const TakingReply&) = delete;
    TakingReply& operator=(const TakingReply&) = delete;
    ~TakingReply()
    {
        if (!done)
            reply.fail(500);
    }
    SharedReply& reply;
    bool done = false;
};

// Copies that start over when the lists changed between slices; the next one is taken in
// one hold, as a busy model's structure may never stand still for a whole copy.
constexpr int slicedCopies = 3;

// The dataset's reply taken in slices (see LockSlices). Null with slices.lost() when the
// locks could not be taken again: then none is held.
model::DeferredJson slicedDatasetReply(const httplib::Request& request, model::Dataset& dataset,
                                       const std::string& rest, LockSlices& slices)
{
    for (int copy = 1;; ++copy) {
        model::DeferredJson taken = datasetReply(request, dataset, rest, copy <= slicedCopies ? &slices : nullptr);
        if (copy > slicedCopies || !slices.stopped() || slices.lost())
            return taken;
        slices.restart();
    }
}

} // namespace

void Server::handleGet(const httplib::Request& request, httplib::Response& response)
{
    std::string sub = request.path.substr(4);
    if (!sub.empty() && sub[0] == '/')
        sub.erase(0, 1);
    // Before the locks: a copy taken in any later hold shows the model after this request came.
    const std::uint64_t arrival = sharedReplies.arrive();
    Quorvane* service = Quorvane::getInstance();
    if (sub == "solo") {
        sendReply(request, response, service && service->isSoloMode());
        return;
    }
    // Routes that read the model or the core do so in the hold that authorised them: one
    // wait for the locks per request, not two.
    const bool readsService = sub != "exportProgress" && sub != "files" && sub != "supervision";
    const std::string listKey = SharedReplies::key(request, sub);
    std::string username;
    std::chrono::steady_clock::time_point held;
    LaterLog laterLog;
    if (!authorize(request, response, false, &username, readsService ? &held : nullptr, &laterLog)) {
        sendReply(request, response, nullptr);
        return;
    }
    if (sub == "exportProgress") {
        handleExportProgress(request, response);
        return;
    }
    // What the reply needs is taken under the locks; its JSON and text are made after them.
    model::DeferredJson taken;
    std::shared_ptr<SharedReply> shared;  // a model reply, maybe taken for other requests too
    bool refused = false;                 // no room for its text
    bool maskWhole = false;  // the detailed reply for a reader
    if (sub == "files") {
        std::shared_lock lock(apiServerLock);
        if (fileList.is_null())
            response.status = 405;
        else
            taken = fileList;
    } else if (sub == "supervision") {
        taken = supervisionReply(*service, username, response.status);
    } else {
        nlohmann::json reply;
        bool locksLost = false;  // a copy in slices could not take them again
        std::chrono::steady_clock::duration holdNoted{};  // the longest earlier hold of this request
        // Secrets go to writers only; solo mode serves the local host, which may write.
        const User* user = service->findUser(username);
        const bool writer = service->isSoloMode() || (user && user->writeAccess);
        if (sub.empty()) {
            reply = service->getInfo(true);
            // Masked whole, after the locks: every member may carry secrets (the running
            // supervisor's switch passwords and salts, the configuration, remote-capture keys).
            maskWhole = !writer;
        } else if (sub == "info") {
            reply = service->getInfo(false);
        } else if (sub == "memory") {
            if (service->memoryStore) {
                reply = service->memoryStore->toJson();
                // Whether new clocks are refused: shown where an operator looks, not only logged.
                reply["modelLimit"] = service->current.limitJson();
            }
        } else if (sub == "network") {
            if (service->inventory)
                reply = service->inventory->toJson();
        } else if (sub == "config") {
            reply = writer ? service->currentConfig : maskSecrets(service->currentConfig);
        } else if (sub == "captures") {
            reply = writer ? service->captures.toJson() : maskSecrets(service->captures.toJson());
        } else if (const bool events = sub.rfind("events", 0) == 0, current = sub.rfind("current", 0) == 0;
                   events || current || sub.rfind("cache", 0) == 0) {
            shared = sharedReplies.find(listKey, arrival);
            const std::uint64_t bound = replyBound(service->memoryStore ? service->memoryStore->maxBytes : 0);
            // Refused before a copy that could not be sent, unless it may come out equal to
            // a text already held.
            if (!shared && ReplyBody::full(bound) && !sharedReplies.holdsText(listKey)) {
                refused = true;
            } else if (!shared) {
                // Kept before it is taken: requests that arrived before this hold share it.
                std::shared_ptr<SharedReply> before;
                shared = sharedReplies.keep(listKey, bound, before);
                TakingReply taking(*shared);
                if (before) {
                    // The copy of this path in progress goes first; this one begins after it.
                    holdNoted = std::chrono::steady_clock::now() - held;
                    service->unlockStateAndData();
                    before->awaitTaken();
                    before.reset();
                    locksLost = !service->tryLockBoth(10);
                    held = std::chrono::steady_clock::now();
                    if (!locksLost)
                        sharedReplies.begin(listKey, shared);
                }
                if (!locksLost && events) {
                    shared->fill(eventsReply(service->events, sub.substr(6)));
                } else if (!locksLost) {
                    model::Dataset& dataset = current ? service->current : service->cache;
                    LockSlices slices(*service, dataset, held);
                    model::DeferredJson copy = slicedDatasetReply(request, dataset, sub.substr(current ? 7 : 5), slices);
                    holdNoted = std::max(holdNoted, slices.longestHold());
                    held = slices.heldSince();
                    locksLost = slices.lost();
                    if (!locksLost)
                        shared->fill(std::move(copy));
                }
                if (locksLost)
                    shared->fail(504);
                taking.done = true;
            }
        }
        if (!reply.is_null())
            taken = std::move(reply);
        if (locksLost) {
            noteLockHold(holdNoted);
        } else {
            const auto hold = std::max(holdNoted, std::chrono::steady_clock::now() - held);
            service->unlockStateAndData();
            noteLockHold(hold);
        }
    }
    laterLog.write();
    if (shared) {
        int failure = 0;
        std::shared_ptr<const ReplyBody> body = shared->body(failure);
        shared.reset();
        if (body) {
            if (response.status < 0)
                response.status = 200;
            sendText(request, response, std::move(body));
            return;
        }
        refused = failure == 503;
        if (!refused) {
            response.status = failure;
            sendReply(request, response, nullptr, true, failure == 413 ? selectionBoundMessage() : "");
            return;
        }
    }
    if (refused) {
        refuseReply(request, response);
        return;
    }
    // Only the selector says a selection was too large: an empty object is a value too.
    const bool tooLarge = taken.isTooLarge();
    nlohmann::json reply = taken.build();
    if (maskWhole)
        maskSecretsInPlace(reply);
    if (response.status < 300 && reply.is_null())
        response.status = 404;
    else if (response.status < 300 && tooLarge)
        response.status = 413;
    sendReply(request, response, reply, true, response.status == 413 ? selectionBoundMessage() : "");
}

void Server::handlePost(const httplib::Request& request, httplib::Response& response)
{
    if (request.path == "/api/commands/login") {
        handleLogin(request, response);
    } else if (request.path == "/api/commands/changePassword") {
        handleChangePassword(request, response);
    } else if (request.path == "/api/commands/logout") {
        handleLogout(request, response);
    } else {
        handleWritePost(request, response);
    }
}

void Server::handleLogin(const httplib::Request& request, httplib::Response& response)
{
    Quorvane* service = Quorvane::getInstance();
    const std::string& peer = request.remote_addr;
    nlohmann::json reply;
    // A throttled address gets no parsing and no hashing.
    const bool throttled = loginThrottle().refused(peer);
    nlohmann::json body;
    if (!throttled)
        parseRequestJson(request, response, body);
    // The shape is checked before any user is looked up, so that a malformed body answers
    // alike for known and unknown users.
    const auto* username = member(body, "username");
    const auto* password = member(body, "password");
    const auto* timestamp = member(body, "timestamp");
    const auto* identifier = member(body, "identifier");
    std::uint64_t stamp = 0;
    const bool wellFormed = username && username->is_string() && password && password->is_string() && timestamp
                            && loginTimestamp(*timestamp, stamp) && identifier && identifier->is_string();
    if (throttled) {
        response.status = 429;  // no log line: the throttle logged when it began
    } else if (!service || !service->tryLockBoth(10)) {
        response.status = 504;
    } else {
        int status = 400;
        const User* user = nullptr;
        std::string expectedIdentifier;
        if (!wellFormed) {
            status = 400;
        } else if (!(user = service->findUser(username->get<std::string>()))) {
            qlog().log(LogKey{peer}, logWarning,
                       "Login attempt from %s failed (%d: unknown user %s)", peer.c_str(), 401,
                       logText(username->get<std::string>()).c_str());
            status = 401;
        } else if (!user->matchesClientHash(password->get<std::string>())) {
            qlog().log(LogKey{peer}, logWarning,
                       "Login attempt from %s failed (%d: invalid password for user %s)", peer.c_str(), 401,
                       logText(user->username).c_str());
            status = 401;
        } else if ((expectedIdentifier = loginIdentifier(user->username, stamp)).empty()) {
            // Without the hash nothing can be compared: refuse rather than match "".
            qlog().log(LogKey{peer}, logError,
                       "Login attempt from %s failed (%d: internal hash error)", peer.c_str(), 500);
            status = 500;
        } else if (!constantTimeEquals(identifier->get<std::string>(), expectedIdentifier)) {
            status = 400;
        } else if (const Session* session = service->findOrCreateSession(peer, user->username)) {
            qlog().info("User %s logged in from %s, sucessfully", logText(user->username).c_str(), peer.c_str());
            status = 200;
            reply = {{"message", "OK"}, {"session", session->toJson(-1)}};
        } else {
            qlog().log(LogKey{peer}, logError,
                       "Login attempt from %s failed (%d: internal memory error)", peer.c_str(), 500);
            status = 500;
        }
        if (status == 400)
            qlog().log(LogKey{peer}, logWarning, "Login attempt from %s failed (%d: bad request)", peer.c_str(), 400);
        response.status = status;
        service->unlockStateAndData();
        if (status == 400 || status == 401)
            loginThrottle().recordFailure(peer);
    }
    sendReply(request, response, reply, false, response.status == 401 ? loginFailedMessage : "");
    response.headers.erase("WWW-Authenticate");
}

void Server::handleChangePassword(const httplib::Request& request, httplib::Response& response)
{
    std::string username;
    if (!authorize(request, response, false, &username)) {
        sendReply(request, response, nullptr, false);
        return;
    }
    Quorvane* service = Quorvane::getInstance();
    const std::string& peer = request.remote_addr;
    std::string message;
    if (!service->tryLockBoth(10)) {
        response.status = 504;
    } else {
        nlohmann::json body;
        parseRequestJson(request, response, body);
        const auto* password = member(body, "password");
        const User* user = service->findUser(username);
        if (!user) {
            qlog().log(LogKey{peer}, logError,
                       "Password change attempt from %s failed (%d: unknown user %s)", peer.c_str(), 400,
                       logText(username).c_str());
            response.status = 400;
        } else if (!password || !password->is_string()) {
            qlog().log(LogKey{peer}, logError,
                       "Password change attempt from %s failed (%d: bad request)", peer.c_str(), 400);
            response.status = 400;
        } else if (user->matchesClientHash(password->get<std::string>())) {
            qlog().log(LogKey{peer}, logError,
                       "Password change attempt from %s failed (%d: current and new password may not match)",
                       peer.c_str(), 400);
            response.status = 400;
            message = "This password matches the current password.";
        } else {
            service->changePassword(username, password->get<std::string>());
            qlog().info("Changed password for user %s from %s, sucessfully", logText(username).c_str(),
                        peer.c_str());
            response.status = 200;
        }
        service->unlockStateAndData();
    }
    sendReply(request, response, nullptr, false, message);
}

void Server::handleLogout(const httplib::Request& request, httplib::Response& response)
{
    Quorvane* service = Quorvane::getInstance();
    const std::string& peer = request.remote_addr;
    if (!service || !service->tryLockBoth(10)) {
        response.status = 504;
    } else {
        std::string token;
        std::string user;
        bool malformed = false;
        const std::string* value = authorizationHeader(request);
        if (value && value->rfind("webUI", 0) == 0) {
            const std::string rest = value->size() > 6 ? value->substr(6) : std::string();
            const auto semicolon = rest.find(';');
            if (semicolon == std::string::npos) {
                malformed = true;
            } else {
                token = rest.substr(0, semicolon);
                user = rest.substr(semicolon + 1);
            }
        }
        if (malformed) {
            response.status = 400;
        } else if (!token.empty() && !user.empty()) {
            if (service->dropSession(token, peer, user)) {
                qlog().info("User %s (%s) logged out", logText(user).c_str(), peer.c_str());
                response.status = 200;
            } else {
                qlog().log(LogKey{peer}, logWarning,
                           "Logout attempt from %s failed (%d: invalid session)", peer.c_str(), 401);
                response.status = 401;
            }
        } else {
            qlog().log(LogKey{peer}, logWarning, "Logout attempt from %s failed (%d: bad request)", peer.c_str(), 400);
            response.status = 400;
        }
        service->unlockStateAndData();
    }
    const char* reason = reasonPhrase(response.status);
    sendReply(request, response, nlohmann::json{{"message", reason}}, false);
    response.headers.erase("WWW-Authenticate");
}

} // namespace qv2::api
