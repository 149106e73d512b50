// The DELETE routes: a scope of the live model, and a listed file of the file server.
// Both need write access.
#include <cerrno>
#include <charconv>
#include <cstring>
#include <mutex>
#include <string_view>
#include <unistd.h>

#include "api/HttpLibrary.h"
#include "api/LogText.h"
#include "api/Server.h"
#include "core/Quorvane.h"
#include "foundation/Logger.h"

namespace qv2::api {

namespace {

bool beginsWith(std::string_view text, std::string_view prefix)
{
    return text.substr(0, prefix.size()) == prefix;
}

// Below "/api/current": only "/scopes/$" followed by the id in decimal ("$" alone is 0).
int deleteScope(Quorvane* service, std::string_view rest)
{
    if (!beginsWith(rest, "/"))
        return 404;
    rest.remove_prefix(1);
    if (!beginsWith(rest, "scopes"))
        return 405;
    rest.remove_prefix(6);
    if (!beginsWith(rest, "/"))
        return 404;
    rest.remove_prefix(1);
    if (!beginsWith(rest, "$"))
        return 405;
    rest.remove_prefix(1);
    std::uint64_t id = 0;
    if (!rest.empty()) {
        const auto [end, error] = std::from_chars(rest.data(), rest.data() + rest.size(), id);
        if (error != std::errc() || end != rest.data() + rest.size())
            return 404;  // not digits only, or beyond 64 bits
    }
    if (!service->tryLockBoth(10))
        return 504;
    const bool removed = service->current.removeScope(id);
    service->unlockStateAndData();
    // The retired instances go now, with no lock held, rather than on the model worker.
    if (removed)
        service->settleInstances();
    return removed ? 200 : 404;
}

// Below "/api/files": "/capture/NAME" or "/img/NAME" of the last listing. The write lock
// of apiServerLock keeps the listing from being rebuilt meanwhile.
int deleteListedFile(std::string_view rest)
{
    std::unique_lock lock(apiServerLock);
    if (rest.empty())
        return 403;
    if (!beginsWith(rest, "/"))
        return 404;
    if (fileList.is_null())
        return 405;
    rest.remove_prefix(1);
    std::string_view sub;
    for (std::string_view word : {"capture", "img"})
        if (beginsWith(rest, word))
            sub = word;
    if (sub.empty())
        return 404;
    rest.remove_prefix(sub.size());
    if (rest.empty())
        return 403;
    if (!beginsWith(rest, "/"))
        return 404;
    rest.remove_prefix(1);
    const auto entries = fileList.find(std::string(sub));
    if (entries == fileList.end() || !entries->is_array())
        return 404;
    for (auto it = entries->begin(); it != entries->end(); ++it) {
        const auto name = it->find("filename");
        const auto path = it->find("localPath");
        if (name == it->end() || !name->is_string() || name->get_ref<const std::string&>() != rest ||
            path == it->end() || !path->is_string())
            continue;
        // A symbolic link goes, its target stays. A file already gone counts as removed.
        const std::string& localPath = path->get_ref<const std::string&>();
        if (::unlink(localPath.c_str()) != 0 && errno != ENOENT) {
            qlog().error("File %s could not be removed: %s", logText(localPath).c_str(), std::strerror(errno));
            return 500;
        }
        entries->erase(it);
        return 200;
    }
    return 404;
}

} // namespace

void Server::handleDeleteCurrent(const httplib::Request& request, httplib::Response& response)
{
    if (authorize(request, response, true, nullptr))
        response.status = deleteScope(Quorvane::getInstance(), std::string_view(request.path).substr(12));
    sendReply(request, response, nullptr);
}

void Server::handleDeleteFile(const httplib::Request& request, httplib::Response& response)
{
    if (authorize(request, response, true, nullptr))
        response.status = deleteListedFile(std::string_view(request.path).substr(10));
    sendReply(request, response, nullptr);
}

} // namespace qv2::api
