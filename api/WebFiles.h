// The files of the web UI, built into the program: one table of request path, content
// type and bytes. GET of any path outside "/api" is answered from it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace qv2::api {

// Number of embedded files; also the index that stands for "no such file".
constexpr int webFileCount = 30;

// The bytes of one embedded file as the build put them into the program.
struct WebFileBytes {
    const char* path;  // the file's request path, for a check against the table
    const unsigned char* data;
    std::size_t size;
};
// Filled by the generated source, in table order.
extern const WebFileBytes webFileBytes[webFileCount];

// One looked-up file. Its content type is filled on first use and kept.
class WebFile {
public:
    // "/" is index.html; otherwise the entry whose path equals the request path exactly
    // (case-sensitive, no query part); webFileCount when none does.
    explicit WebFile(std::string_view path);

    int index() const { return fileIndex; }
    // The file's bytes, where the program holds them; empty for an unknown path.
    std::string_view body() const;
    // The entry's content type; empty for an unknown path.
    const std::string& contentType();

private:
    int fileIndex;
    bool typeFilled = false;
    std::string typeText;
};

// The request path of entry 0 to 29, empty for any other index.
std::string webFilePath(std::int32_t index);
// The image path of a vendor's logo, chosen by words in its name (any case).
std::string vendorLogoPath(std::string_view vendorName);

} // namespace qv2::api
