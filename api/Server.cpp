#include "api/Server.h"

#include <cerrno>
#include <cinttypes>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <chrono>
#include <filesystem>
#include <system_error>

#include <openssl/ssl.h>

#include "api/GuardedServer.h"
#include "api/HttpLibrary.h"
#include "api/Ranges.h"
#include "api/ReplyHeaders.h"
#include "api/RequestBody.h"
#include "api/RequestContext.h"
#include "api/RequestLimits.h"
#include "api/WaitingRoom.h"
#include "core/Quorvane.h"
#include "foundation/Logger.h"
#include "foundation/Memory.h"

namespace qv2::api {

std::shared_mutex apiServerLock;
nlohmann::json fileList;
std::string fileListDirectory;

namespace fs = std::filesystem;

namespace {

const bool tlsStringsLoaded =
    OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr) == 1;

bool boolMember(const nlohmann::json& object, const char* key, bool& out)
{
    const auto it = object.find(key);
    if (it == object.end() || !it->is_boolean())
        return false;
    out = it->get<bool>();
    return true;
}

void portMember(const nlohmann::json& object, const char* key, int& out)
{
    // Parsed documents hold non-negative numbers as unsigned; documents built in the
    // program may hold them as signed.
    const auto it = object.find(key);
    if (it != object.end() && it->is_number_integer() && it->get<std::int64_t>() >= 0
        && it->get<std::int64_t>() <= 65535)
        out = static_cast<int>(it->get<std::int64_t>());
}

void stringMember(const nlohmann::json& object, const char* key, std::string& out)
{
    const auto it = object.find(key);
    if (it != object.end() && it->is_string())
        out = it->get<std::string>();
}

bool hasImageExtension(const std::string& name)
{
    const auto dot = name.rfind('.');
    if (dot == std::string::npos || dot + 1 == name.size())
        return false;
    std::string ext = name.substr(dot + 1);
    for (char& c : ext)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return ext == "PNG" || ext == "JPG" || ext == "JPEG";
}

// Whether path names something inside root once every link is followed; resolved
// receives where. A symbolic link is never followed out of the directory.
bool insideDirectory(const std::string& root, const std::string& path, std::string& resolved)
{
    char file[PATH_MAX];
    char directory[PATH_MAX];
    if (!::realpath(path.c_str(), file) || !::realpath(root.c_str(), directory))
        return false;
    resolved = file;
    return resolved.rfind(std::string(directory) + "/", 0) == 0;
}

// Regular files (after following links that stay inside root) of one subdirectory;
// vanished entries are skipped. A subdirectory that is itself a link out of root lists
// nothing, as a link to a single file out of it is left out.
nlohmann::json listDirectory(const std::string& root, const char* sub, bool images)
{
    nlohmann::json entries = nlohmann::json::array();
    const std::string directory = root + "/" + sub;
    std::string resolved;
    if (!insideDirectory(root, directory, resolved))
        return entries;
    std::error_code ec;
    fs::directory_iterator it(directory, ec);
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name.empty() || (images ? !hasImageExtension(name) : name[0] == '.'))
            continue;
        std::error_code fileError;
        std::string resolved;
        if (!fs::is_regular_file(it->path(), fileError)
            || (it->is_symlink(fileError) && !insideDirectory(root, it->path().string(), resolved)))
            continue;
        const auto size = fs::file_size(it->path(), fileError);
        if (fileError)
            continue;
        entries.push_back({{"filename", name},
                           {"localPath", root + "/" + sub + "/" + name},
                           {"apiPath", std::string("/api/files/") + sub + "/" + name},
                           {"size", static_cast<std::uint64_t>(size)}});
    }
    return entries;
}

// The library answers a body that stopped coming in time, or at its rate, as a malformed
// one (400); it is a timeout. The reply's length is set by now.
void answerCutBody(const httplib::Request& request, httplib::Response& response)
{
    if (response.status != 400 || !bodyCutShort())
        return;
    response.status = 408;
    response.body.clear();
    sendReply(request, response, nullptr, false);
    response.headers.erase("Content-Length");
    response.set_header("Content-Length", std::to_string(response.body.size()));
}

// A large body is not copied into each connection that sends it: it moves into a keeper
// of its own, which the connection holds while its client takes it, and follows the head
// the library writes. A body noted to follow a reply that is no success does not.
void keepLargeBody(const httplib::Request& request, httplib::Response& response)
{
    if (response.status != 200 && response.status != 206) {
        dropReplyTail();
        return;
    }
    if (response.body.size() <= writeGathering || request.method == "HEAD")
        return;
    auto kept = std::make_shared<std::string>(std::move(response.body));
    response.body.clear();
    noteReplyTail(kept, kept->data(), kept->size());
}

} // namespace

Server::Server(const nlohmann::json& section)
{
    configure(section);
    accountAndStart();
}

Server::Server(bool httpOn, int httpPortIn, bool httpsOn, int httpsPortIn, const std::string& cert,
               const std::string& key, bool fileServerOn, const std::string& directory)
    : httpEnabled(httpOn), httpsEnabled(httpsOn), fileServerEnabled(fileServerOn)
{
    if (httpEnabled)
        httpPort = httpPortIn;
    if (httpsEnabled) {
        httpsPort = httpsPortIn;
        certFile = cert;
        keyFile = key;
    }
    if (fileServerEnabled)
        fileServerDir = directory;
    accountAndStart();
}

Server::~Server()
{
    stop();
    if (holds.load() > 0)
        qlog().debug("Longest hold of the service locks by one GET request: %.3f ms (%" PRIu64
                     " requests, 99 %% within %g ms)",
                     static_cast<double>(longestHold.load()) / 1e6, holds.load(), lockHoldPercentile99());
    unchargeMemory(sizeof(*this));
}

double Server::lockHoldPercentile99() const
{
    const std::uint64_t all = holds.load();
    std::uint64_t within = 0;
    for (std::size_t bound = 0; bound < std::size(holdBounds); ++bound) {
        within += holdsWithin[bound].load();
        if (within * 100 >= all * 99)
            return holdBounds[bound];
    }
    return holdBounds[std::size(holdBounds) - 1];
}

void Server::noteLockHold(std::chrono::steady_clock::duration held)
{
    const std::int64_t nanoseconds = std::chrono::duration_cast<std::chrono::nanoseconds>(held).count();
    holds.fetch_add(1, std::memory_order_relaxed);
    std::size_t bound = 0;
    while (static_cast<double>(nanoseconds) > holdBounds[bound] * 1e6)
        ++bound;
    holdsWithin[bound].fetch_add(1, std::memory_order_relaxed);
    std::int64_t longest = longestHold.load(std::memory_order_relaxed);
    while (nanoseconds > longest && !longestHold.compare_exchange_weak(longest, nanoseconds, std::memory_order_relaxed)) {
    }
}

void Server::accountAndStart()
{
    auto data = lockData();
    chargeMemory(sizeof(*this));
    start();
}

void Server::configure(const nlohmann::json& section)
{
    const bool wasRunning = isRunning();
    if (wasRunning)
        stop();
    const nlohmann::json empty = nlohmann::json::object();
    const auto part = [&](const char* key) -> const nlohmann::json* {
        if (!section.is_object())
            return nullptr;
        const auto it = section.find(key);
        return it == section.end() ? nullptr : (it->is_object() ? &*it : &empty);
    };
    if (const auto* http = part("http")) {
        boolMember(*http, "enabled", httpEnabled);
        if (httpEnabled)
            portMember(*http, "port", httpPort);
    } else {
        httpEnabled = false;
    }
    if (const auto* https = part("https")) {
        boolMember(*https, "enabled", httpsEnabled);
        if (httpsEnabled) {
            portMember(*https, "port", httpsPort);
            stringMember(*https, "cert", certFile);
            stringMember(*https, "key", keyFile);
        }
    } else {
        httpsEnabled = false;
    }
    if (const auto* files = part("fileServer")) {
        boolMember(*files, "enabled", fileServerEnabled);
        const auto dir = files->find("directory");
        if (fileServerEnabled && (dir == files->end() || !dir->is_string()))
            fileServerEnabled = false;
        if (fileServerEnabled) {
            fileServerDir = dir->get<std::string>();
            while (!fileServerDir.empty() && fileServerDir.back() == '/')
                fileServerDir.pop_back();
        }
    } else {
        fileServerEnabled = false;
    }
    if (!fileServerEnabled)
        fileServerDir.clear();
    if (wasRunning)
        start();
}

bool Server::isRunning()
{
    std::shared_lock lock(apiServerLock);
    return running;
}

std::string Server::fileServerDirectory() const
{
    return fileServerEnabled ? fileServerDir : std::string();
}

void Server::start()
{
    auto data = lockData();
    std::unique_lock lock(apiServerLock);
    running = true;
    // Bounds from the file limit as it is at the first start.
    if (!waitingRoom)
        waitingRoom = std::make_unique<WaitingRoom>();
    try {
        if (fileServerEnabled && !fileServerDir.empty()) {
            fileList = nlohmann::json::object();
            fileListDirectory = fileServerDir;
            std::error_code ec;
            const bool exists = fs::exists(fileServerDir, ec);
            if (exists && !fs::is_directory(fileServerDir, ec)) {
                qlog().error("File server directory %s points to an existing file. Disabling file sever...",
                             fileServerDir.c_str());
                fileServerEnabled = false;
                fileServerDir.clear();
            } else {
                if (!exists) {
                    qlog().info("File server directory %s does not exist. Creating it...", fileServerDir.c_str());
                    fs::create_directories(fileServerDir, ec);
                }
                fs::create_directory(fileServerDir + "/capture", ec);
                fs::create_directory(fileServerDir + "/img", ec);
                listThread = std::thread(&Server::fileListThread, this);
            }
        }
        if (!fileServerEnabled || fileServerDir.empty()) {
            fileList = nullptr;
            fileListDirectory.clear();
        }
        if (httpEnabled) {
            qlog().info("Starting webserver (HTTP) on port %d...", httpPort);
            qlog().info("The PTP Quorvane web UI will be available via http://127.0.0.1:%d", httpPort);
            httpThread = std::thread(&Server::listenerThread, this, httpPort, std::string(), std::string());
        }
        if (httpsEnabled && !certFile.empty() && !keyFile.empty()) {
            qlog().info("Starting webserver (HTTPS) on port %d...", httpsPort);
            qlog().info("The PTP Quorvane web UI will be available via https://127.0.0.1:%d", httpsPort);
            httpsThread = std::thread(&Server::listenerThread, this, httpsPort, certFile, keyFile);
        }
    } catch (const std::system_error& e) {
        running = false;
        qlog().error("Could not start webserver: %s (%d)", e.code().message().c_str(), e.code().value());
    }
}

void Server::stop()
{
    {
        std::unique_lock lock(apiServerLock);
        running = false;
    }
    // The library's stop() has no effect before its accept loop runs and must not be
    // repeated: ask each listener once, as soon as its loop is running.
    bool httpAsked = false;
    bool httpsAsked = false;
    while (httpListening || httpsListening) {
        {
            std::shared_lock lock(apiServerLock);
            if (httpListening && !httpAsked && httpServer && httpServer->is_running()) {
                httpServer->stop();
                httpAsked = true;
            }
            if (httpsListening && !httpsAsked && httpsServer && httpsServer->is_running()) {
                httpsServer->stop();
                httpsAsked = true;
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // Joined without apiServerLock: the listeners take it to delete their servers.
    for (std::thread* t : {&httpThread, &httpsThread, &listThread})
        if (t->joinable())
            t->join();
}

void Server::listenerThread(int port, std::string cert, std::string key)
{
    const bool tls = !cert.empty() && !key.empty();
    Quorvane* service = Quorvane::getInstance();
    const std::string host = service && service->isSoloMode() ? "localhost" : "0.0.0.0";
    httplib::Server* server = nullptr;
    std::atomic<bool>& listening = tls ? httpsListening : httpListening;
    bool bound = false;
    std::string bindError;
    {
        std::unique_lock lock(apiServerLock);
        if (!running)
            return;  // stopped before this thread got going
        // Bound under the lock, so that stop() either comes first or finds the socket.
        if (tls) {
            auto* guarded = new GuardedSSLServer(*waitingRoom, cert.c_str(), key.c_str());
            httpsServer = guarded;
            server = guarded;
            setup(*server);
            bound = guarded->is_valid() && guarded->bindWithBacklog(host, port, bindError);
        } else {
            auto* guarded = new GuardedServer(*waitingRoom);
            httpServer = guarded;
            server = guarded;
            setup(*server);
            bound = guarded->is_valid() && guarded->bindWithBacklog(host, port, bindError);
        }
        listening = bound;
    }
    const std::uint32_t size = tls ? sizeof(httplib::SSLServer) : sizeof(httplib::Server);
    chargeMemory(size);
    if (bound)
        server->listen_after_bind();
    else if (!bindError.empty())
        qlog().error("HTTP%s server could not be started: port %d: %s", tls ? "S" : "", port, bindError.c_str());
    else
        qlog().error("HTTP%s server could not be started: Port already used?%s", tls ? "S" : "",
                     tls ? " Invalid certificate or key file?" : "");
    listening = false;
    std::this_thread::sleep_for(std::chrono::seconds(1));
    unchargeMemory(size);
    std::unique_lock lock(apiServerLock);
    if (tls) {
        delete httpsServer;
        httpsServer = nullptr;
    } else {
        delete httpServer;
        httpServer = nullptr;
    }
}

void Server::fileListThread()
{
    for (unsigned tick = 0; isRunning(); ++tick) {
        if (tick % 10 == 0)
            rebuildFileList();
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
}

void Server::rebuildFileList()
{
    std::unique_lock lock(apiServerLock);
    nlohmann::json list = nlohmann::json::object();
    list["capture"] = listDirectory(fileServerDir, "capture", false);
    list["img"] = listDirectory(fileServerDir, "img", true);
    fileList = std::move(list);
}

void Server::setup(httplib::Server& server)
{
    // Replies are small: without this Nagle's algorithm holds each one back ~40 ms.
    server.set_tcp_nodelay(true);
    httplib::Headers headers;
    for (const HeaderLine& header : defaultHeaders)
        headers.emplace(header.name, header.value);
    server.set_default_headers(std::move(headers));
    // The overall bound; each route has its own below it (RequestBody.cpp).
    server.set_payload_max_length(maxRequestBody);
    // A client that asks first ("Expect: 100-continue") is told at once when its body is
    // too large or it may not send one, instead of being invited to send it.
    server.set_expect_100_continue_handler([this](const httplib::Request& request, httplib::Response& response) {
        if (!refuseBeforeBody(request, response))
            return 100;
        return response.status;
    });
    server.set_pre_routing_handler([this](const httplib::Request& request, httplib::Response& response) {
        // The request object is the library's own, only handed to us as const.
        return preRouting(const_cast<httplib::Request&>(request), response) ? httplib::Server::HandlerResponse::Handled
                                                                            : httplib::Server::HandlerResponse::Unhandled;
    });
    // Just before the library writes a reply: a large body goes out from where it lies.
    server.set_post_routing_handler([](const httplib::Request& request, httplib::Response& response) {
        answerCutBody(request, response);
        keepLargeBody(request, response);
    });
    using Request = httplib::Request;
    using Response = httplib::Response;
    server.Options("/api.*", [this](const Request& q, Response& r) { handleOptions(q, r); });
    // Files below "/api/files" are streamed by our own handler (the library's mount point
    // reads a whole file into memory). With the file server on, the pre-routing handler has
    // authorised every request that gets here, or found a public image: a path that names
    // no file is 404 without a second authorisation. With it off, handleGet answers.
    const std::string served = fileServerEnabled ? fileServerDir : std::string();
    // The request objects are the library's own, handed to us as const: a range answered
    // by us is taken off them (Ranges.h).
    server.Get("/api/files/.+", [this, served](const Request& q, Response& r) {
        if (served.empty()) {
            handleGet(q, r);
        } else if (!serveFile(served, const_cast<Request&>(q), r)) {
            r.status = 404;
            sendReply(q, r, nullptr);
        }
        answerBodyRange(const_cast<Request&>(q), r);
    });
    server.Get("/api.*", [this](const Request& q, Response& r) {
        handleGet(q, r);
        answerBodyRange(const_cast<Request&>(q), r);
    });
    server.Get("/.*", [this](const Request& q, Response& r) { handleWebFile(const_cast<Request&>(q), r); });
    server.Post("/api/files/(img|capture)", [this](const Request& q, Response& r, const httplib::ContentReader& c) {
        handleUploadStream(q, r, c);
    });
    server.Post("/api.*", [this](const Request& q, Response& r) { handlePost(q, r); });
    server.Put("/api.*", [this](const Request& q, Response& r) { handlePut(q, r); });
    server.Delete("/api/current.*", [this](const Request& q, Response& r) { handleDeleteCurrent(q, r); });
    server.Delete("/api/files.*", [this](const Request& q, Response& r) { handleDeleteFile(q, r); });
    std::error_code missing;
    if (fileServerEnabled && !fileServerDir.empty() && !fs::is_directory(fileServerDir, missing))
        qlog().error("File server directory %s could not be mounted: Does it exist?", fileServerDir.c_str());
}

bool Server::preRouting(httplib::Request& request, httplib::Response& response)
{
    // The request line and headers are in; the body gets its own time.
    const bool hasLength = request.has_header("Content-Length");
    const bool refused = refuseBeforeBody(request, response);
    // A body that arrives slowly waits in the waiting room, as a head does, not on a worker;
    // uploads stream to disk on theirs, under their own slots (UploadSlots.h).
    if (bodyGatheredFirst(!refused && maxBodySize(request.method, request.path) <= maxRoomBody))
        return true;
    if (refused) {
        request.ranges.clear();  // a refusal goes out whole
        return true;
    }
    noteRequestRouted(hasLength ? request.get_header_value<std::uint64_t>("Content-Length") : 0,
                      request.version == "HTTP/1.0");
    // Without a length a request has no body; the library would wait for the connection
    // to close instead.
    if (!hasLength)
        request.headers.emplace("Content-Length", "0");
    // The library compresses when the client offers an encoding; our replies go out as
    // they are.
    request.headers.erase("Accept-Encoding");
    // Our routes read JSON, whatever type the body declares (curl's --data-binary says a
    // form): the library would cap a form at 8 KiB or take a multipart one apart. Uploads
    // alone read their parts.
    if (!bodyIsMultipart(request.method, request.path))
        request.headers.erase("Content-Type");
    // The library builds a reply of many ranges whole in memory, one copy of the content per
    // range: thousands of ranges over an image would take gigabytes. One range is served;
    // several get the whole content.
    if (request.ranges.size() > 1) {
        request.ranges.clear();
        request.headers.erase("Range");
    }
    // Ranges are GET's (Ranges.h answers them after the route); other replies go out whole.
    if (request.method != "GET" && request.method != "HEAD")
        request.ranges.clear();
    // "/api/files" itself is the listing, a route like any other.
    if ((request.method == "GET" || request.method == "HEAD") && fileServerEnabled && !fileServerDir.empty()
        && request.path.rfind("/api/files", 0) == 0 && request.path != "/api/files"
        && !fileRequestAllowed(request, response)) {
        request.ranges.clear();
        sendReply(request, response, nullptr);
        return true;
    }
    return false;
}

bool Server::fileRequestAllowed(const httplib::Request& request, httplib::Response& response)
{
    // Only an image the web UI shows goes without credentials. Every other request is
    // authorised before the file system is asked anything, so that no answer tells a
    // stranger whether a path exists.
    const bool image = imageDownloadPath(request.path);
    if (!image && !authorize(request, response, false, nullptr))
        return false;
    // Where a download would look: the rest of the path joined to the directory.
    std::string path = fileServerDir + "/" + request.path.substr(std::strlen("/api/files"));
    if (path.back() == '/')
        path += "index.html";
    char root[PATH_MAX];
    std::string file;
    if (!::realpath(path.c_str(), root) || !::realpath(fileServerDir.c_str(), root))
        return image ? authorize(request, response, false, nullptr) : true;  // nothing there: 404 once authorised
    // Judged by the file finally named, so that neither ".." nor a link changes the answer.
    // An image path names a public file only when that is a regular file under "img";
    // anything else there is told of once authorised, as a file that does not exist.
    std::error_code error;
    const bool inside = insideDirectory(fileServerDir, path, file);
    const bool publicImage =
        image && inside && file.rfind(std::string(root) + "/img/", 0) == 0 && fs::is_regular_file(file, error);
    if (image && !publicImage && !authorize(request, response, false, nullptr))
        return false;
    if (!inside) {
        response.status = 404;
        return false;
    }
    return true;
}

void Server::handleOptions(const httplib::Request&, httplib::Response& response)
{
    response.status = 200;
}

} // namespace qv2::api
