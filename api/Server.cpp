#include "api/Server.h"

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <system_error>

#include <openssl/ssl.h>

#include "api/HttpLibrary.h"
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

// No host of our own web domain is named: the web UI is served by this server alone.
const char* const contentSecurityPolicy =
    "default-src 'self' ; script-src 'self' 'unsafe-inline' 'unsafe-eval'; style-src 'self' "
    "'unsafe-inline';img-src 'self' data:; form-action 'self'; frame-ancestors 'self'";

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

// Regular files (after following links) of one subdirectory; vanished entries are skipped.
nlohmann::json listDirectory(const std::string& root, const char* sub, bool images)
{
    nlohmann::json entries = nlohmann::json::array();
    std::error_code ec;
    fs::directory_iterator it(root + "/" + sub, ec);
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name.empty() || (images ? !hasImageExtension(name) : name[0] == '.'))
            continue;
        std::error_code fileError;
        if (!fs::is_regular_file(it->path(), fileError))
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
    unchargeMemory(sizeof(*this));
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
    {
        std::unique_lock lock(apiServerLock);
        if (!running)
            return;  // stopped before this thread got going
        if (tls) {
            httpsServer = new httplib::SSLServer(cert.c_str(), key.c_str());
            server = httpsServer;
        } else {
            httpServer = new httplib::Server();
            server = httpServer;
        }
        setup(*server);
        // Bound under the lock, so that stop() either comes first or finds the socket.
        bound = server->is_valid() && server->bind_to_port(host, port);
        listening = bound;
    }
    const std::uint32_t size = tls ? sizeof(httplib::SSLServer) : sizeof(httplib::Server);
    chargeMemory(size);
    if (bound)
        server->listen_after_bind();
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
    server.set_default_headers({
        {"cache-control", "max-age=0, no-cache, no-store, must-revalidate"},
        {"pragma", "no-cache"},
        {"content-security-policy", contentSecurityPolicy},
        {"strict-transport-security", "max-age=31536000; includeSubDomains"},
        {"x-content-type-options", "nosniff"},
        {"x-frame-options", "SAMEORIGIN"},
        {"x-xss-protection", "1; mode=block"},
    });
    // The library compresses when the client offers an encoding; our replies go out as
    // they are. The request object is the library's own, only handed to us as const.
    server.set_payload_max_length(maxRequestBody);
    server.set_pre_routing_handler([](const httplib::Request& request, httplib::Response& response) {
        // The length bound above only holds for a declared Content-Length; a chunked body
        // would be read without one.
        if (request.has_header("Transfer-Encoding")) {
            response.status = 411;
            response.set_header("Connection", "close");
            sendReply(request, response, nullptr);
            return httplib::Server::HandlerResponse::Handled;
        }
        const_cast<httplib::Request&>(request).headers.erase("Accept-Encoding");
        return httplib::Server::HandlerResponse::Unhandled;
    });
    using Request = httplib::Request;
    using Response = httplib::Response;
    server.Options("/api.*", [this](const Request& q, Response& r) { handleOptions(q, r); });
    server.Get("/api.*", [this](const Request& q, Response& r) { handleGet(q, r); });
    server.Get("/.*", [this](const Request& q, Response& r) { handleWebFile(q, r); });
    server.Post("/api.*", [this](const Request& q, Response& r) { handlePost(q, r); });
    server.Put("/api.*", [this](const Request& q, Response& r) { handlePut(q, r); });
    server.Delete("/api/current.*", [this](const Request& q, Response& r) { handleDeleteCurrent(q, r); });
    server.Delete("/api/files.*", [this](const Request& q, Response& r) { handleDeleteFile(q, r); });
    if (fileServerEnabled && !fileServerDir.empty()) {
        if (server.set_mount_point("/api/files", fileServerDir))
            server.set_file_extension_and_mimetype_mapping("pcap", "application/octet-stream");
        else
            qlog().error("File server directory %s could not be mounted: Does it exist?", fileServerDir.c_str());
    }
}

void Server::handleOptions(const httplib::Request&, httplib::Response& response)
{
    response.status = 200;
}

void Server::handleWebFile(const httplib::Request& request, httplib::Response& response)
{
    // The embedded web UI is not built in yet.
    response.status = 404;
    sendReply(request, response, nullptr);
}

} // namespace qv2::api
