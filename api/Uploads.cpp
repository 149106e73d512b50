// Uploads into the file server's "img" and "capture" directories. A file is streamed from
// the connection into a hidden file, never held in memory, and then linked to the first
// free name (report.png, report.1.png, ...), so it never replaces a file, never goes
// through a symbolic link, and a failed write leaves nothing behind. Only images go to
// "img" and only capture files to "capture", told by their first bytes: the file server
// hands both out to browsers. A few uploads run at once (UploadSlots.h); more are
// answered 503.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <random>
#include <shared_mutex>

#include "api/HeaderText.h"
#include "api/HttpLibrary.h"
#include "api/RequestContext.h"
#include "api/RequestLimits.h"
#include "api/Server.h"
#include "api/UploadSlots.h"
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
constexpr std::size_t longestSignature = 8;

// Whether text is well-formed UTF-8: no stray or missing continuation bytes, no overlong
// forms, no surrogates, nothing past U+10FFFF.
bool validUtf8(const std::string& text)
{
    for (std::size_t i = 0; i < text.size();) {
        const auto byte = static_cast<unsigned char>(text[i]);
        std::size_t more = 0;
        std::uint32_t code = 0;
        if (byte < 0x80) {
            ++i;
            continue;
        }
        if (byte >= 0xC2 && byte <= 0xDF) {
            more = 1;
            code = byte & 0x1F;
        } else if (byte >= 0xE0 && byte <= 0xEF) {
            more = 2;
            code = byte & 0x0F;
        } else if (byte >= 0xF0 && byte <= 0xF4) {
            more = 3;
            code = byte & 0x07;
        } else {
            return false;
        }
        if (text.size() - i <= more)
            return false;  // cut short
        for (std::size_t k = 1; k <= more; ++k) {
            const auto next = static_cast<unsigned char>(text[i + k]);
            if ((next & 0xC0) != 0x80)
                return false;
            code = (code << 6) | (next & 0x3F);
        }
        const std::uint32_t least[] = {0, 0x80, 0x800, 0x10000};
        if (code < least[more] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF))
            return false;
        i += more + 1;
    }
    return true;
}

// A plain name as listings, logs and browsers show it: no path, not hidden, no control
// characters, valid UTF-8.
bool validUploadName(const std::string& name)
{
    if (name.empty() || name.size() > 255 || name[0] == '.' || name.find('/') != std::string::npos)
        return false;
    for (const char c : name)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F)
            return false;
    return validUtf8(name);
}

bool acceptedExtension(const std::string& directory, const std::string& name)
{
    if (directory == "img") {
        const auto dot = name.rfind('.');
        const std::string extension =
            dot == std::string::npos ? std::string() : headerText::lowerCase(name.substr(dot + 1));
        bool known = false;
        for (const char* image : imageExtensions)
            known = known || extension == image;
        if (!known)
            return false;
    }
    return true;
}

// content: at least the file's first longestSignature bytes when it has that many.
bool acceptedType(const std::string& directory, const std::string& name, const std::string& content)
{
    if (!acceptedExtension(directory, name))
        return false;
    for (const Signature& signature : signatures)
        if (directory == signature.directory && content.size() >= signature.length &&
            std::memcmp(content.data(), signature.bytes, signature.length) == 0)
            return true;
    return false;
}

// Opens a new hidden file in directory; its name goes to temporary. -1 on failure.
int openHidden(const std::string& directory, std::string& temporary)
{
    std::random_device random;
    for (int attempt = 0; attempt < 16; ++attempt) {
        temporary = directory + "/.upload." + std::to_string(random()) + std::to_string(random());
        const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
        if (fd >= 0 || errno != EEXIST)
            return fd;
    }
    return -1;
}

bool writeAll(int fd, const char* data, std::size_t size)
{
    std::size_t done = 0;
    while (done < size) {
        const ssize_t n = ::write(fd, data + done, size - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// One upload's file part on its way to disk.
struct Incoming {
    std::string directory;  // the subdirectory's path
    std::string subdirectory;
    bool seen = false;      // the field "file" has begun
    bool writing = false;   // the part being read is that field
    int status = 0;         // a refusal decided while reading
    std::string message;
    std::string name;
    std::string head;       // its first bytes, for the type
    std::string temporary;
    int fd = -1;

    ~Incoming()
    {
        if (fd >= 0)
            ::close(fd);
        if (!temporary.empty())
            ::unlink(temporary.c_str());
    }

    bool begin(const httplib::MultipartFormData& part)
    {
        writing = false;
        if (seen || part.name != "file")
            return true;  // only the first field "file" is stored; others are skipped
        seen = true;
        name = part.filename;
        struct stat info {};
        if (!validUploadName(name)) {
            status = 400;
            message = "invalid filename";
        } else if (directory.empty()) {
            status = 405;
        } else if (!acceptedExtension(subdirectory, name)) {
            status = 400;
            message = "invalid file type";
        } else if (::lstat(directory.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) {
            status = 500;  // a link standing in for the subdirectory would lead the file elsewhere
        } else if ((fd = openHidden(directory, temporary)) < 0) {
            temporary.clear();
            status = 500;
        }
        writing = status == 0;
        return writing;
    }

    bool take(const char* data, std::size_t size)
    {
        if (!writing)
            return true;
        if (head.size() < longestSignature)
            head.append(data, std::min(size, longestSignature - head.size()));
        if (!writeAll(fd, data, size)) {
            status = 500;
            return false;
        }
        return true;
    }
};

} // namespace

void Server::handleUploadStream(const httplib::Request& request, httplib::Response& response,
                                const httplib::ContentReader& reader)
{
    // Whatever of the body is not read here must not be taken for a next request.
    const auto refuse = [&](int status, const std::string& message = "") {
        response.status = status;
        // Busy, not failed: a slot may come free, or a slow upload give way, within a rate window.
        if (status == 503)
            response.set_header("Retry-After", std::to_string(std::chrono::seconds(bodyWindow).count()));
        response.set_header("Connection", "close");
        closeAfterReply();
        sendReply(request, response, nullptr, true, message);
    };
    if (!authorize(request, response, true, nullptr)) {
        refuse(response.status);
        return;
    }
    const char* const tooMany = "Too many uploads at once; try again later";
    UploadSlot slot(request.remote_addr);
    if (!slot.admitted()) {
        refuse(503, tooMany);
        return;
    }
    if (!request.is_multipart_form_data()) {
        refuse(400);
        return;
    }
    Incoming file;
    file.subdirectory = request.path.substr(std::strlen("/api/files/"));
    {
        std::shared_lock lock(apiServerLock);
        if (!fileList.is_null())
            file.directory = fileListDirectory + "/" + file.subdirectory;
    }
    const bool read = reader([&](const httplib::MultipartFormData& part) { return file.begin(part); },
                             [&](const char* data, std::size_t size) {
                                 if (slot.progress(size))
                                     return file.take(data, size);
                                 file.status = 503;  // too slow while others wait
                                 file.message = tooMany;
                                 return false;
                             });
    if (!read || !file.seen) {
        refuse(file.status ? file.status : 400, file.message);
        return;
    }
    const int fd = file.fd;
    file.fd = -1;
    std::string taken;
    if (::close(fd) != 0) {
        refuse(500);
    } else if (!acceptedType(file.subdirectory, file.name, file.head)) {
        refuse(400, "invalid file type");
    } else if (!linkIntoPlace(file.temporary, file.directory + "/" + file.name, taken)) {
        file.temporary.clear();  // removed by linkIntoPlace
        refuse(500);
    } else {
        file.temporary.clear();
        response.status = 200;
        sendReply(request, response, nlohmann::json{{"filename", taken}});
    }
}

} // namespace qv2::api
