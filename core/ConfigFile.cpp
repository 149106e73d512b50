#include "core/ConfigFile.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cctype>
#include <csignal>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <mutex>
#include <set>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

#include "foundation/Logger.h"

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

constexpr const char* temporaryMark = ".tmp.";

// "<pid>.<counter>", both decimal: the rest of a temporary's name after the mark.
bool isTemporarySuffix(const std::string& rest, pid_t& pid)
{
    const auto dot = rest.find('.');
    if (dot == 0 || dot == std::string::npos || dot + 1 == rest.size() || dot > 9)
        return false;
    for (std::size_t i = 0; i < rest.size(); ++i)
        if (i != dot && !std::isdigit(static_cast<unsigned char>(rest[i])))
            return false;
    pid = static_cast<pid_t>(std::stol(rest.substr(0, dot)));
    return true;
}

// Files whose mode a write narrowed, each said once per process; kept until the log
// takes warnings (the first writes at start come before the log exists).
struct NarrowedFiles {
    std::mutex guard;
    std::set<std::string> noted;
    std::vector<std::pair<std::string, mode_t>> pending;
};

NarrowedFiles& narrowedFiles()
{
    static NarrowedFiles files;
    return files;
}

void noteNarrowed(const std::string& target, mode_t before)
{
    NarrowedFiles& files = narrowedFiles();
    std::lock_guard lock(files.guard);
    if (files.noted.insert(target).second)
        files.pending.emplace_back(target, before);
}

} // namespace

void removeStaleTemporaries(const std::string& path)
{
    if (path.empty())
        return;
    const std::string target = resolveTarget(path);
    const auto slash = target.rfind('/');
    const std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : target.substr(0, slash));
    const std::string prefix = (slash == std::string::npos ? target : target.substr(slash + 1)) + temporaryMark;
    DIR* listing = ::opendir(dir.c_str());
    if (!listing)
        return;
    while (const dirent* entry = ::readdir(listing)) {
        const std::string name = entry->d_name;
        pid_t pid = 0;
        if (name.rfind(prefix, 0) != 0 || !isTemporarySuffix(name.substr(prefix.size()), pid))
            continue;
        // A writer that still runs keeps its file; our own number may be a dead one's,
        // reused after a restart, and this process has not written yet.
        if (pid != ::getpid() && (::kill(pid, 0) == 0 || errno != ESRCH))
            continue;
        struct stat info;
        const std::string file = dir + "/" + name;
        if (::lstat(file.c_str(), &info) == 0 && S_ISREG(info.st_mode) && info.st_uid == ::geteuid())
            ::unlink(file.c_str());
    }
    ::closedir(listing);
}

std::string formatDocument(const nlohmann::json& document)
{
    return document.dump(4, ' ', false, nlohmann::json::error_handler_t::replace);
}

bool writeDocumentFile(const std::string& path, const nlohmann::json& document, ExistingMode mode)
{
    if (path.empty())
        return false;
    const std::string target = resolveTarget(path);
    const std::string text = formatDocument(document);

    static std::atomic<unsigned> counter{0};
    std::string temp;
    int fd = -1;
    for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
        temp = target + temporaryMark + std::to_string(::getpid()) + "." + std::to_string(counter++);
        // Owner only: the text holds password hashes. An existing target's mode is put
        // back below, once the text is complete.
        fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd < 0 && errno != EEXIST)
            return false;
    }
    if (fd < 0)
        return false;

    struct stat existing;
    const bool replaces = ::stat(target.c_str(), &existing) == 0;
    // Never replace a directory, device or FIFO.
    bool ok = !replaces || S_ISREG(existing.st_mode);
    ok = ok && writeAll(fd, text);
    mode_t narrowedFrom = 0;
    if (ok && replaces) {
        // Owner and mode carry over where we may, once the text is complete; a failure here
        // is no reason not to save.
        if (::fchown(fd, existing.st_uid, existing.st_gid) != 0) {
        }
        mode_t bits = existing.st_mode & 07777;
        if (mode == ExistingMode::ownerOnly && (bits & 077) != 0) {
            narrowedFrom = bits;
            bits &= 0700;
        }
        ::fchmod(fd, bits);
    }
    ok = ok && ::fsync(fd) == 0;
    ok = ::close(fd) == 0 && ok;
    ok = ok && ::rename(temp.c_str(), target.c_str()) == 0;
    if (!ok)
        ::unlink(temp.c_str());
    else if (narrowedFrom != 0)
        noteNarrowed(target, narrowedFrom);
    reportNarrowedFiles();
    return ok;
}

void reportNarrowedFiles()
{
    if (!qlog().accepts(logWarning))
        return;
    std::vector<std::pair<std::string, mode_t>> due;
    {
        NarrowedFiles& files = narrowedFiles();
        std::lock_guard lock(files.guard);
        due.swap(files.pending);
    }
    for (const auto& [file, before] : due)
        qlog().warning("File %s was readable by others than its owner (mode %04o): it holds secrets, so it is "
                       "written with mode %04o",
                       file.c_str(), static_cast<unsigned>(before & 07777), static_cast<unsigned>(before & 0700));
}

} // namespace qv2
