// Downloads below "/api/files": files of the file-server directory, sent from the open file
// by the connection as its client takes them (a dump may be very large), a few at a time
// (DownloadSlots.h). Only PNG and JPEG
// images in "img" are shown by a browser; everything else is handed out as an attachment of
// type application/octet-stream, so a planted HTML or SVG file never runs in our origin.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <memory>
#include <string>

#include "api/DownloadSlots.h"
#include "api/HeaderText.h"
#include "api/HttpLibrary.h"
#include "api/Ranges.h"
#include "api/RequestContext.h"
#include "api/Server.h"

namespace qv2::api {

namespace {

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
    const std::string extension = headerText::lowerCase(relative.substr(dot + 1));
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

// A download's file and its slot, for as long as its bytes are on their way.
struct OpenFile {
    explicit OpenFile(int descriptor) : fd(descriptor) {}
    ~OpenFile() { ::close(fd); }
    OpenFile(const OpenFile&) = delete;
    OpenFile& operator=(const OpenFile&) = delete;
    int fd;
    std::unique_ptr<DownloadSlot> slot;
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
    // Only what is sent holds a slot while the client reads.
    if (span.satisfiable && span.length > 0 && request.method != "HEAD") {
        file->slot = std::make_unique<DownloadSlot>(request.remote_addr);
        if (!file->slot->admitted()) {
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
    // The library writes the head; the bytes follow it from the file.
    response.set_header("Content-Type", type);
    response.set_header("Content-Length", std::to_string(span.length));
    if (span.length > 0 && request.method != "HEAD")
        noteReplyFile(file, file->fd, span.offset, span.length);
    return true;
}

} // namespace qv2::api
