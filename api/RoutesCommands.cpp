// The write commands below "/api/commands" (export, start, stop, reset, testEvent), the
// dispatch to the uploads, and GET "/api/exportProgress". No handler here waits for a
// service lock: each tries what it needs (10 tries, 100 ms apart) and answers 504, since
// an apply holds the state lock while it restarts the listeners that wait for us.
#include <limits>
#include <shared_mutex>

#include "api/HttpLibrary.h"
#include "api/Server.h"
#include "core/Quorvane.h"

namespace qv2::api {

namespace {

// Larger bodies are refused before they are scanned, so nestingDepth never walks more than 65536
// characters.
constexpr std::size_t maxExportBody = 64 * 1024;
// An object holding only plain values has depth 1, so eight levels pass and a ninth is refused.
constexpr int maxExportDepth = 8;

// Deepest nesting of arrays and objects in a JSON text (strings skipped), so that a
// hostile body is refused before the parser builds it.
int nestingDepth(const std::string& text)
{
    // One pass without recursion: {"a":[1,"]"]} goes to 1 at the brace and 2 at the bracket, skips
    // the quoted bracket, falls back to 0 and returns 2.
    int depth = 0;
    int deepest = 0;
    bool inString = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (inString) {
            // The character after a backslash is stepped over, so an escaped quote does not end
            // the string and expose its brackets to the count.
            if (c == '\\')
                ++i;
            else if (c == '"')
                inString = false;
        } else if (c == '"') {
            inString = true;
        } else if (c == '[' || c == '{') {
            deepest = std::max(deepest, ++depth);
        } else if (c == ']' || c == '}') {
            // A stray closer can take this below zero, which does no harm: the parser gives up at
            // that same character.
            --depth;
        }
    }
    return deepest;
}

// A link name must stay a plain name inside the file-server directory.
bool validFileName(const std::string& name)
{
    // The leading-dot test also rules out "." and "..". A NUL can arrive as an escape in a JSON
    // string and would cut the path short where it is used as a C string.
    return !name.empty() && name.size() <= 255 && name[0] != '.' && name.find('/') == std::string::npos &&
           name.find('\0') == std::string::npos;
}

// A missing, negative, fractional or non-numeric value reads as 0. One above the signed range is
// held at its maximum, so 2^63 becomes 2^63 - 1 instead of turning negative.
std::int64_t secondsAt(const nlohmann::json& body, const char* key)
{
    const auto it = body.find(key);
    if (it == body.end() || !it->is_number_unsigned())
        return 0;
    const std::uint64_t value = it->get<std::uint64_t>();
    return value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
               ? std::numeric_limits<std::int64_t>::max()
               : static_cast<std::int64_t>(value);
}

} // namespace

// Does no authorisation of its own: handleGet has done it before calling here.
void Server::handleExportProgress(const httplib::Request& request, httplib::Response& response)
{
    std::int32_t progress = -1;
    if (!Quorvane::getInstance()->exportProgress(progress)) {
        response.status = 504;
        sendReply(request, response, nullptr);
        return;
    }
    sendReply(request, response, nlohmann::json{{"exportProgress", progress}});
}

// Authorises before looking at the path, so an unauthorised caller gets the same answer for known
// and unknown paths. The path loses "/api" and then "/commands/": "/api/commands/start" reaches
// handleCommand as "start".
void Server::handleWritePost(const httplib::Request& request, httplib::Response& response)
{
    if (!authorize(request, response, true, nullptr)) {
        sendReply(request, response, nullptr);
        return;
    }
    std::string sub = request.path.substr(4);
    if (sub.rfind("/commands/", 0) == 0) {
        handleCommand(request, response, sub.substr(10));
    } else if (sub == "/files/img" || sub == "/files/capture") {
        // Uploads are streamed by handleUploadStream; a body that reaches here is no form.
        response.status = 400;
        sendReply(request, response, nullptr);
    } else {
        response.status = 404;
        sendReply(request, response, nullptr);
    }
}

void Server::handleCommand(const httplib::Request& request, httplib::Response& response, const std::string& command)
{
    Quorvane* service = Quorvane::getInstance();
    nlohmann::json reply;
    std::string message;
    if (std::int32_t running = 0; command == "export" && service->runningExportProgress(running)) {
        // A running export answers first, whatever the body or the file server say.
        response.status = 201;
        reply = {{"exportProgress", running}};
    } else if (command == "export") {
        // An empty body counts as an empty object: no link name and both times 0.
        nlohmann::json body = nlohmann::json::object();
        if (!request.body.empty()) {
            // Too long, too deep and unparsable all end as a discarded value, and so share the 400
            // below.
            if (request.body.size() > maxExportBody || nestingDepth(request.body) > maxExportDepth)
                body = nlohmann::json::value_t::discarded;
            else
                body = nlohmann::json::parse(request.body, nullptr, false);
        }
        std::string filename;
        std::int64_t startTime = 0;
        std::int64_t endTime = 0;
        if (body.is_discarded()) {
            // Valid JSON that is not an object, such as [1], takes neither branch and keeps the
            // defaults.
            response.status = 400;
        } else if (body.is_object()) {
            const auto name = body.find("filename");
            if (name != body.end() && name->is_string())
                filename = name->get<std::string>();
            startTime = secondsAt(body, "startTime");
            endTime = secondsAt(body, "endTime");
            if (!filename.empty() && !validFileName(filename)) {
                response.status = 400;
                message = "invalid filename";
            }
        }
        // A status not yet set is negative, so this holds unless the body was refused above.
        if (response.status < 300) {
            std::string directory;
            {
                // Held just long enough to copy the directory, so the lock is free again before
                // startExport runs.
                std::shared_lock lock(apiServerLock);
                directory = fileListDirectory;
            }
            std::int32_t progress = 0;
            if (directory.empty()) {
                response.status = 405;
            } else {
                // Each outcome needs its case: a status left unset would go out from sendReply as
                // 200.
                switch (service->startExport(directory + "/quorvane_export.pcap",
                                             filename.empty() ? std::string() : directory + "/" + filename,
                                             startTime, endTime, progress)) {
                case Quorvane::ExportStart::started:
                    response.status = 200;
                    break;
                // Another request may have started an export since the check at the top; the
                // answer is the same as there.
                case Quorvane::ExportStart::running:
                    response.status = 201;
                    reply = {{"exportProgress", progress}};
                    break;
                case Quorvane::ExportStart::busy:
                    response.status = 504;
                    break;
                case Quorvane::ExportStart::failed:
                    response.status = 500;
                    break;
                }
            }
        }
    } else if (command == "start" || command == "stop" || command == "reset") {
        // Reset is the fall-through, so a name added to the condition above needs its own arm here
        // or it would run as a reset.
        const Quorvane::CaptureCommand which = command == "start"  ? Quorvane::CaptureCommand::start
                                               : command == "stop" ? Quorvane::CaptureCommand::stop
                                                                   : Quorvane::CaptureCommand::reset;
        response.status = service->runCaptureCommand(which) ? 200 : 504;
    } else if (command == "testEvent") {
        if (service->tryLockBoth(10)) {
            // Runs with both locks held; they are released only on this path, as a failed try
            // leaves nothing to unlock.
            service->raiseTestEvent();
            service->unlockStateAndData();
            response.status = 200;
        } else {
            response.status = 504;
        }
    } else {
        response.status = 404;
    }
    // With a null reply, a success has no body, while a failure gets the message, or the status's
    // reason phrase when that is empty.
    sendReply(request, response, reply, true, message);
}

} // namespace qv2::api
