#include "core/ConfigFile.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace qv2 {

namespace {

bool writeAll(int fd, const std::string& text)
{
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// The file a path finally names, so that a symbolic link survives the rename.
std::string resolveTarget(const std::string& path)
{
    char resolved[PATH_MAX];
    if (::realpath(path.c_str(), resolved))
        return resolved;
    return path;
}

} // namespace

std::string formatDocument(const nlohmann::json& document)
{
    return document.dump(4, ' ', false, nlohmann::json::error_handler_t::replace);
}

bool writeDocumentFile(const std::string& path, const nlohmann::json& document)
{
    if (path.empty())
        return false;
    const std::string target = resolveTarget(path);
    const std::string text = formatDocument(document);

    static std::atomic<unsigned> counter{0};
    std::string temp;
    int fd = -1;
    for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
        temp = target + ".tmp." + std::to_string(::getpid()) + "." + std::to_string(counter++);
        // Owner only: the documents hold password hashes, keys and switch passwords. An
        // existing file keeps its own mode below.
        fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd < 0 && errno != EEXIST)
            return false;
    }
    if (fd < 0)
        return false;

    struct stat existing;
    bool ok = true;
    if (::stat(target.c_str(), &existing) == 0) {
        if (!S_ISREG(existing.st_mode))
            ok = false;  // never replace a directory, device or FIFO
        else {
            // Owner and mode carry over where we may; a failure here is no reason not to save.
            if (::fchown(fd, existing.st_uid, existing.st_gid) != 0) {
            }
            ::fchmod(fd, existing.st_mode & 07777);
        }
    }
    ok = ok && writeAll(fd, text) && ::fsync(fd) == 0;
    ok = ::close(fd) == 0 && ok;
    ok = ok && ::rename(temp.c_str(), target.c_str()) == 0;
    if (!ok)
        ::unlink(temp.c_str());
    return ok;
}

} // namespace qv2
