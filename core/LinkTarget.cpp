/*
 * Works out the text to store in a symbolic link. The directories of file and link are compared as
 * the file system resolves them, so two spellings of one directory still give a bare name.
 * Otherwise an absolute path is built.
 */
#include "core/LinkTarget.h"

#include <climits>
#include <cstdlib>
#include <unistd.h>

namespace qv2 {

namespace {

std::string directoryOf(const std::string& path)
{
    const std::size_t slash = path.find_last_of('/');
    if (slash == std::string::npos)
        return ".";
    // For "/a" the slash is at 0, and substr would give an empty directory instead of the root.
    return slash == 0 ? "/" : path.substr(0, slash);
}

std::string nameOf(const std::string& path)
{
    const std::size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The directory as the file system resolves it; the text itself when it does not exist.
std::string resolved(const std::string& directory)
{
    char buffer[PATH_MAX];
    return ::realpath(directory.c_str(), buffer) ? std::string(buffer) : directory;
}

} // namespace

std::string symlinkTarget(const std::string& file, const std::string& link)
{
    const std::string fileDirectory = resolved(directoryOf(file));
    if (fileDirectory == resolved(directoryOf(link)))
        return nameOf(file);
    if (!file.empty() && file.front() == '/')
        return file;
    // A relative file whose directory resolved; the working directory is needed only when it did
    // not.
    if (fileDirectory.front() == '/')
        return fileDirectory + "/" + nameOf(file);
    char cwd[PATH_MAX];
    if (!::getcwd(cwd, sizeof cwd))
        return file;
    return std::string(cwd) + "/" + file;
}

} // namespace qv2
