// Downloads below "/api/files": files of the file-server directory, streamed from disk in
// pieces (a dump may be very large), a few at a time (DownloadSlots.h). Only PNG and JPEG
// images in "img" are shown by a browser; everything else is handed out as an attachment of
// type application/octet-stream, so a planted HTML or SVG file never runs in our origin.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <memory>
#include <string>
#include <vector>

#include "api/DownloadSlots.h"
#include "api/HttpLibrary.h"
#include "api/Ranges.h"
#include "api/Server.h"

namespace qv2::api {

namespace {

constexpr std::size_t pieceSize = 256 * 1024;

struct InlineType {
    const char* extension;
    const char* mimeType;
};

constexpr std::array<InlineType, 3> inlineTypes{{
    {"png", "image/png"},
    {"jpg", "image/jpeg"},
    {"jpeg", "image/jpeg"},
}};

// A path relative to the file-server directory without ".", ".." or empty parts.
bool plainRelativePath(const std::string& path)
{
    if (path.empty() || path.find('\0') != std::string::npos)
        return false;
    std::size_t start = 0;
    while (start <= path.size()) {
        auto end = path.find('/', start);
        if (end == std::string::npos)
            end = path.size();
        const std::string part = path.substr(start, end - start);
        if (part.empty() || part == "." || part == "..")
            return false;
        start = end + 1;
    }
    return true;
}

const char* inlineType(const std::string& relative)
{
    if (relative.rfind("img/", 0) != 0 || relative.find('/', 4) != std::string::npos)
        return nullptr;
    const auto dot = relative.rfind('.');
    if (dot == std::string::npos)
        return nullptr;
    std::string extension = relative.substr(dot + 1);
    for (char& c : extension)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    for (const InlineType& type : inlineTypes)
        if (extension == type.extension)
            return type.mimeType;
    return nullptr;
}

// The file name for Content-Disposition, with quotes, backslashes and control characters
// left out so that the header stays one well-formed value.
std::string dispositionName(const std::string& relative)
{
    std::string name;
    for (char c : relative.substr(relative.rfind('/') + 1))
        if (static_cast<unsigned char>(c) >= 0x20 && c != '"' && c != '\\' && c != 0x7F)
            name += c;
    return name;
}

struct OpenFile {
    explicit OpenFile(int descriptor) : fd(descriptor) {}
    ~OpenFile() { ::close(fd); }
    OpenFile(const OpenFile&) = delete;
    OpenFile& operator=(const OpenFile&) = delete;
    int fd;
};

} // namespace

bool imageDownloadPath(const std::string& path)
{
    static const std::string prefix = "/api/files/img/";
    return path.rfind(prefix, 0) == 0 && plainRelativePath(path.substr(prefix.size()));
}

bool serveFile(const std::string& root, httplib::Request& request, httplib::Response& response)
{
    static const std::string prefix = "/api/files/";
    if (root.empty() || request.path.rfind(prefix, 0) != 0)
        return false;
    const std::string relative = request.path.substr(prefix.size());
    if (!plainRelativePath(relative))
        return false;
    const int fd = ::open((root + "/" + relative).c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0)
        return false;
    auto file = std::make_shared<OpenFile>(fd);
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode))
        return false;
    const auto size = static_cast<std::size_t>(info.st_size);
    const Span span = takeRange(request, size);
    // Only what is streamed holds a worker while the client reads.
    std::shared_ptr<DownloadSlot> slot;
    if (span.satisfiable && span.length > 0 && request.method != "HEAD") {
        slot = std::make_shared<DownloadSlot>(request.remote_addr);
        if (!slot->admitted()) {
            response.status = 503;
            response.set_header("Retry-After", "1");
            sendReply(request, response, nullptr, true, "Too many downloads at once; try again later");
            return true;
        }
    }
    const char* type = inlineType(relative);
    if (!type) {
        type = "application/octet-stream";
        response.set_header("Content-Disposition", "attachment; filename=\"" + dispositionName(relative) + "\"");
    }
    response.set_header("Accept-Ranges", "bytes");
    response.status = 200;
    answerSpan(request, response, span, size);
    if (!span.satisfiable)
        return true;
    if (span.length == 0) {
        response.set_content("", type);
        return true;
    }
    const std::size_t start = span.offset;
    const std::size_t end = span.offset + span.length;
    // The slot goes with the provider, once the reply is done.
    response.set_content_provider(
        span.length, type, [file, slot, start, end](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
            const std::size_t at = start + offset;
            std::vector<char> piece(std::min(pieceSize, length));
            const ssize_t n = ::pread(file->fd, piece.data(), piece.size(), static_cast<off_t>(at));
            // A file that shrank under us ends the reply: the length promised cannot be kept.
            if (n <= 0 || at + static_cast<std::size_t>(n) > end)
                return false;
            return sink.write(piece.data(), static_cast<std::size_t>(n));
        });
    return true;
}

} // namespace qv2::api
