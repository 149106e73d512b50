// The REST API server: HTTP and HTTPS listeners on cpp-httplib, the routes below "/api",
// request authorisation, and the file-server directory mounted at "/api/files" with its
// listing refreshed every second. The service object owns the one instance.
//
// Locks: the service locks are always taken before apiServerLock, never after it.
// apiServerLock guards the two library server objects, running, fileList and
// fileListDirectory. Request handlers run on the library's workers and only try the
// service locks (Quorvane::tryLockBoth(10), 504 when that fails), so stopping the
// listeners under the state lock cannot wait on them for long.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <iterator>
#include <memory>
#include <shared_mutex>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "api/LogText.h"
#include "api/RequestLimits.h"
#include "api/SharedReplies.h"

namespace httplib {
class ContentReader;
class Server;
class SSLServer;
struct Request;
struct Response;
} // namespace httplib

namespace qv2 {
struct AddressRecord;
}

namespace qv2::api {

class WaitingRoom;

// Process-wide state shared by the server, its threads and the request handlers.
extern std::shared_mutex apiServerLock;
// Null while the file server is off, {} until the first scan, then
// {"capture": [FileEntry...], "img": [FileEntry...]}. apiServerLock.
extern nlohmann::json fileList;
// The file-server directory in force, empty while the file server is off. apiServerLock.
extern std::string fileListDirectory;

// 127.0.0.0/8, the same mapped into IPv6 (::ffff:127.x.y.z), or ::1.
bool isLoopback(const AddressRecord& address);
// Standard Base64 with "=" padding into output. Empty result on success; otherwise the
// error text, output unchanged (a length not a multiple of 4, a character outside the
// alphabet, "=" anywhere but in the last two places).
std::string decodeBase64(const std::string& input, std::string& output);
// The standard reason phrase of a status code ("Not Found"), "" for codes we never send.
const char* reasonPhrase(int status);
// True for "/api/files/img/<path>" without ".", ".." or empty parts: the only downloads
// that may be answered without credentials (when the file lies in the image directory).
bool imageDownloadPath(const std::string& path);
// Answers a GET of "/api/files/<path>" with the regular file at root/<path>, streamed; false
// (response untouched) when there is none. A single range is answered here (206 with
// Content-Range, or 416 past the end) and taken off the request.
bool serveFile(const std::string& root, httplib::Request& request, httplib::Response& response);

class Server {
public:
    // From the "api" section; starts the listeners it enables.
    explicit Server(const nlohmann::json& section);
    // From single values: a port only counts when its protocol is enabled, the directory
    // (taken as given) only when the file server is.
    Server(bool httpEnabled, int httpPort, bool httpsEnabled, int httpsPort, const std::string& cert,
           const std::string& key, bool fileServerEnabled, const std::string& directory);
    // Stops and joins every thread. The caller must not hold apiServerLock.
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // Rereads the section; restarts the listeners when they were running. Called by the
    // apply thread under the state lock.
    void configure(const nlohmann::json& section);
    // Prepares the file-server directory and starts the threads. Takes the data lock,
    // then apiServerLock.
    void start();
    // Tells the listeners to stop, then joins every thread with apiServerLock released.
    void stop();
    bool isRunning();
    // fileServerDir when the file server is on, else empty.
    std::string fileServerDirectory() const;

    // Default headers, routes, mount point and MIME mapping of one library server.
    void setup(httplib::Server& server);

    // Whether the request may go on; on false the response status holds the refusal
    // (400, 401, 403, 429 while the client's address is throttled after failed
    // authorisations, or 504). userOut receives the authenticated user name. Takes and
    // releases both service locks (tried); in solo mode none. With lockedSince, a request
    // that may go on keeps both locks (taken in solo mode too), for the caller to read
    // in the same hold and release; lockedSince receives when they were taken, and
    // laterLog, when given, the authorisation's log lines, for the caller to write once it
    // has released the locks.
    bool authorize(const httplib::Request& request, httplib::Response& response, bool writeNeeded,
                   std::string* userOut, std::chrono::steady_clock::time_point* lockedSince = nullptr,
                   LaterLog* laterLog = nullptr);

    void handleOptions(const httplib::Request& request, httplib::Response& response);
    void handleGet(const httplib::Request& request, httplib::Response& response);
    // GET of a web UI file; a range is answered here and taken off the request.
    void handleWebFile(httplib::Request& request, httplib::Response& response);
    void handlePost(const httplib::Request& request, httplib::Response& response);
    // Before any route, once request line and headers are in: body bounds, bodies without
    // length, and the credentials and path checks of the file server's downloads. True
    // when the request has been answered here.
    // Once the headers are in, before any body is read (RequestGate.cpp): answers and closes
    // the connection (true) for a Content-Length that is no number (400), a chunked body
    // (411), a body longer than the route's bound (413), a state-changing request from
    // another origin (403), and a body from a client without the credentials its route
    // needs (the refusal of authorize).
    bool refuseBeforeBody(const httplib::Request& request, httplib::Response& response);
    bool preRouting(httplib::Request& request, httplib::Response& response);
    void handlePut(const httplib::Request& request, httplib::Response& response);
    void handleDeleteCurrent(const httplib::Request& request, httplib::Response& response);
    void handleDeleteFile(const httplib::Request& request, httplib::Response& response);

    // The longest time one GET request held the service locks, and how many did, since the
    // server was made; the destructor logs them. Any thread.
    std::chrono::nanoseconds longestLockHold() const { return std::chrono::nanoseconds(longestHold.load()); }
    std::uint64_t lockHolds() const { return holds.load(); }

    // Members below are read by the owner's threads; changed only by configure/start/stop.
    bool running = false;  // apiServerLock
    bool httpEnabled = false;
    int httpPort = 80;
    httplib::Server* httpServer = nullptr;  // apiServerLock
    std::thread httpThread;
    bool httpsEnabled = false;
    int httpsPort = 443;
    std::string certFile;
    std::string keyFile;
    httplib::SSLServer* httpsServer = nullptr;  // apiServerLock
    std::thread httpsThread;
    bool fileServerEnabled = false;
    std::string fileServerDir;
    std::thread listThread;

private:
    void accountAndStart();
    void listenerThread(int port, std::string cert, std::string key);
    void fileListThread();
    void rebuildFileList();
    // A download below "/api/files" may go on to the library's file handler; on false the
    // response status holds the refusal (401 and the like, or 404 for a link leading out).
    bool fileRequestAllowed(const httplib::Request& request, httplib::Response& response);
    void handleLogin(const httplib::Request& request, httplib::Response& response);
    void handleLogout(const httplib::Request& request, httplib::Response& response);
    void handleChangePassword(const httplib::Request& request, httplib::Response& response);
    // GET "/api/exportProgress", after authorisation.
    void handleExportProgress(const httplib::Request& request, httplib::Response& response);
    // Every POST but log-in, log-out and password change: commands and uploads.
    void handleWritePost(const httplib::Request& request, httplib::Response& response);
    void handleCommand(const httplib::Request& request, httplib::Response& response, const std::string& command);
    // POST "/api/files/img" and "/api/files/capture": the form field "file" streamed to disk.
    void handleUploadStream(const httplib::Request& request, httplib::Response& response,
                            const httplib::ContentReader& reader);

    // Set while a listener is inside the library's accept loop (or about to enter it);
    // stop() repeats its stop request until these are clear.
    std::atomic<bool> httpListening{false};
    std::atomic<bool> httpsListening{false};

    // A GET request held the service locks this long.
    void noteLockHold(std::chrono::steady_clock::duration held);
    // The least bound in milliseconds of holdBounds that 99 % of the holds kept to; the
    // last bound is "longer".
    double lockHoldPercentile99() const;
    static constexpr double holdBounds[] = {0.1, 0.25, 0.5, 1, 2, 5, 10, 20, 50, 100, 200, 500, 1e300};
    std::atomic<std::int64_t> longestHold{0};  // nanoseconds
    std::atomic<std::uint64_t> holds{0};
    std::atomic<std::uint64_t> holdsWithin[std::size(holdBounds)] = {};

    // The newest copies of the long lists, for the requests queued while they were taken.
    SharedReplies sharedReplies;

    // Where the connections of both listeners wait; outlives them.
    std::unique_ptr<WaitingRoom> waitingRoom;
};

} // namespace qv2::api
