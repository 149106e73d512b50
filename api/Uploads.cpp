// Uploads into the file server's "img" and "capture" directories. A file is written whole
// under a hidden name and then linked to the first free name (report.png, report.1.png,
// ...), so it never replaces a file, never goes through a symbolic link, and a failed
// write leaves nothing behind. Only images go to "img" and only capture files to "capture",
// told by their first bytes: the file server hands both out to browsers.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <random>
#include <shared_mutex>

#include "api/HttpLibrary.h"
#include "api/Server.h"
#include "core/PcapWriter.h"

namespace qv2::api {

namespace {

struct Signature {
    const char* directory;
    const char* bytes;
    std::size_t length;
};

// The first bytes each directory takes.
constexpr std::array<Signature, 7> signatures{{
    {"img", "\x89PNG\r\n\x1a\n", 8},
    {"img", "\xFF\xD8\xFF", 3},
    {"capture", "\xD4\xC3\xB2\xA1", 4},   // pcap, microseconds, little-endian
    {"capture", "\xA1\xB2\xC3\xD4", 4},   // pcap, microseconds, big-endian
    {"capture", "\x4D\x3C\xB2\xA1", 4},   // pcap, nanoseconds, little-endian
    {"capture", "\xA1\xB2\x3C\x4D", 4},   // pcap, nanoseconds, big-endian
    {"capture", "\x0A\x0D\x0D\x0A", 4},   // pcapng section header
}};

constexpr std::array<const char*, 3> imageExtensions{"png", "jpg", "jpeg"};

bool validUploadName(const std::string& name)
{
    return !name.empty() && name.size() <= 255 && name[0] != '.' && name.find('/') == std::string::npos &&
           name.find('\0') == std::string::npos;
}

bool acceptedType(const std::string& directory, const std::string& name, const std::string& content)
{
    if (directory == "img") {
        const auto dot = name.rfind('.');
        std::string extension = dot == std::string::npos ? std::string() : name.substr(dot + 1);
        for (char& c : extension)
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        bool known = false;
        for (const char* image : imageExtensions)
            known = known || extension == image;
        if (!known)
            return false;
    }
    for (const Signature& signature : signatures)
        if (directory == signature.directory && content.size() >= signature.length &&
            std::memcmp(content.data(), signature.bytes, signature.length) == 0)
            return true;
    return false;
}

// Writes content to a new hidden file in directory; its name goes to temporary.
bool writeHidden(const std::string& directory, const std::string& content, std::string& temporary)
{
    std::random_device random;
    for (int attempt = 0; attempt < 16; ++attempt) {
        temporary = directory + "/.upload." + std::to_string(random()) + std::to_string(random());
        const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
        if (fd < 0) {
            if (errno == EEXIST)
                continue;
            return false;
        }
        std::size_t done = 0;
        bool ok = true;
        while (ok && done < content.size()) {
            const ssize_t n = ::write(fd, content.data() + done, content.size() - done);
            if (n < 0 && errno == EINTR)
                continue;
            ok = n > 0;
            if (ok)
                done += static_cast<std::size_t>(n);
        }
        ok = ::close(fd) == 0 && ok;
        if (!ok)
            ::unlink(temporary.c_str());
        return ok;
    }
    return false;
}

} // namespace

void Server::handleUpload(const httplib::Request& request, httplib::Response& response,
                          const std::string& subdirectory)
{
    std::string message;
    nlohmann::json reply;
    std::string root;
    {
        std::shared_lock lock(apiServerLock);
        if (!fileList.is_null())
            root = fileListDirectory;
    }
    if (!request.has_file("file")) {
        response.status = 400;
    } else {
        const httplib::MultipartFormData file = request.get_file_value("file");
        struct stat info {};
        const std::string directory = root + "/" + subdirectory;
        std::string temporary;
        std::string taken;
        if (!validUploadName(file.filename)) {
            response.status = 400;
            message = "invalid filename";
        } else if (root.empty()) {
            response.status = 405;
        } else if (!acceptedType(subdirectory, file.filename, file.content)) {
            response.status = 400;
            message = "invalid file type";
        } else if (::lstat(directory.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) {
            // A link standing in for the subdirectory would lead the file elsewhere.
            response.status = 500;
        } else if (!writeHidden(directory, file.content, temporary) ||
                   !linkIntoPlace(temporary, directory + "/" + file.filename, taken)) {
            response.status = 500;
        } else {
            response.status = 200;
            reply = {{"filename", taken}};
        }
    }
    sendReply(request, response, reply, true, message);
}

} // namespace qv2::api
