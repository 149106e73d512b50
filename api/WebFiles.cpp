// The embedded web UI: the file table, its look-ups and the GET handler for paths
// outside "/api". The bytes come from a source generated at build time from webui/.
#include "api/WebFiles.h"

#include <algorithm>
#include <array>
#include <cctype>

#include "api/HttpLibrary.h"
#include "api/LogText.h"
#include "api/Ranges.h"
#include "api/RequestContext.h"
#include "api/Server.h"
#include "foundation/Logger.h"

namespace qv2::api {

namespace {

// Maps request paths to files built into the program and answers requests for them. One position
// in the table ties together a file's path, its content type and its bytes in webFileBytes, so
// both arrays must keep the same order. The handler resolves the path to an index once, then takes
// the body and type through it; webFileCount as an index means no such file. Vendor names reach
// the same table through a word search that yields an image path.
struct WebFileEntry {
    const char* path;
    const char* contentType;
};

// Indices are fixed: the model names vendor images by index.
constexpr std::array<WebFileEntry, webFileCount> webFileTable{{
    {"/css/app.css", "text/css"},
    {"/fonts/MaterialIcons-Regular.eot", "application/vnd.ms-fontobject"},
    {"/fonts/MaterialIcons-Regular.ttf", "application/x-font-ttf"},
    {"/fonts/MaterialIcons-Regular.woff", "application/font-woff"},
    {"/fonts/MaterialIcons-Regular.woff2", "application/font-woff2"},
    {"/fonts/Metropolis-Bold.otf", "application/x-font-opentype"},
    {"/fonts/Metropolis-BoldItalic.otf", "application/x-font-opentype"},
    {"/fonts/Metropolis-Regular.otf", "application/x-font-opentype"},
    {"/fonts/Metropolis-RegularItalic.otf", "application/x-font-opentype"},
    {"/img/card_thumb_analysis_events.png", "image/png"},
    {"/img/card_thumb_analysis_statistics.png", "image/png"},
    {"/img/card_thumb_captured_packets.png", "image/png"},
    {"/img/card_thumb_devices_map.png", "image/png"},
    {"/img/card_thumb_devices_vendors.png", "image/png"},
    {"/img/card_thumb_scopes_overview.png", "image/png"},
    {"/img/card_thumb_scopes_segment.png", "image/png"},
    {"/img/card_thumb_traffic_history.png", "image/png"},
    {"/img/card_thumb_traffic_overview.png", "image/png"},
    {"/img/card_thumb_traffic_statistics.png", "image/png"},
    {"/img/logo.png", "image/png"},
    {"/img/zelmar_logo.png", "image/png"},
    {"/img/oops_sad.png", "image/png"},
    {"/img/polygon.png", "image/png"},
    {"/img/vendors/zelmar.png", "image/png"},
    {"/img/vendors/oregano.png", "image/png"},
    {"/img/vendors/quorvane.png", "image/png"},
    {"/img/vendors/unknown.png", "image/png"},
    {"/js/app.js", "application/javascript"},
    {"/favicon.ico", "image/x-icon"},
    {"/index.html", "text/html"},
}};

// Position of "/index.html" in webFileTable, counted from 0; it must change with the table's
// order, or "/" serves another file.
constexpr int indexHtml = 29;

// Ties a word to a position in webFileTable. The word must be upper case because it is sought in
// an upper-cased name.
struct VendorLogo {
    const char* word;  // upper case
    int index;
};
// First word found in the upper-cased name wins; otherwise the unknown mark.
constexpr std::array<VendorLogo, 3> vendorLogos{{{"ZELMAR", 23}, {"OREGANO", 24}, {"QUORVANE", 25}}};
constexpr int unknownVendorLogo = 26;

} // namespace

// Matches the whole path, case included: "/" and "/index.html" both give 29, while "/Index.html"
// keeps the initial webFileCount, which marks a miss.
WebFile::WebFile(std::string_view path) : fileIndex(webFileCount)
{
    if (path == "/") {
        fileIndex = indexHtml;
        return;
    }
    for (int i = 0; i < webFileCount; ++i)
        if (path == webFileTable[static_cast<std::size_t>(i)].path) {
            fileIndex = i;
            return;
        }
}

// The view points into webFileBytes, not into this object, so it stays usable after the WebFile is
// gone. A miss gives an empty view.
std::string_view WebFile::body() const
{
    if (fileIndex >= webFileCount)
        return {};
    const WebFileBytes& bytes = webFileBytes[fileIndex];
    return {reinterpret_cast<const char*>(bytes.data), bytes.size};
}

// Fills typeText on the first call and returns the same string afterwards; the reference lasts
// only as long as this object.
const std::string& WebFile::contentType()
{
    if (!typeFilled) {
        if (fileIndex < webFileCount)
            typeText = webFileTable[static_cast<std::size_t>(fileIndex)].contentType;
        typeFilled = true;
    }
    return typeText;
}

std::string webFilePath(std::int32_t index)
{
    // Negative values must be turned away before the cast, which would make them huge positions.
    if (index < 0 || index >= webFileCount)
        return {};
    return webFileTable[static_cast<std::size_t>(index)].path;
}

// Finds the word anywhere in the name: "Oregano Labs" becomes "OREGANO LABS" and gives entry 24,
// "/img/vendors/oregano.png". An empty name matches nothing and gets entry 26.
std::string vendorLogoPath(std::string_view vendorName)
{
    std::string upper(vendorName);
    // The lambda takes unsigned char because std::toupper is undefined for negative values other
    // than EOF, which a plain char may hold.
    std::transform(upper.begin(), upper.end(), upper.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    for (const VendorLogo& logo : vendorLogos)
        if (upper.find(logo.word) != std::string::npos)
            return webFilePath(logo.index);
    return webFilePath(unknownVendorLogo);
}

void Server::handleWebFile(httplib::Request& request, httplib::Response& response)
{
    WebFile file(request.path);
    const std::string path = logText(request.path);
    qlog().debug("%s request for path '%s' received from %s", request.method.c_str(), path.c_str(),
                 logText(request.remote_addr).c_str());
    if (file.index() == webFileCount) {
        response.status = 404;
        qlog().log(LogKey{request.remote_addr}, logError,
                   "%s request for path '%s' failed (%d: %s)", request.method.c_str(), path.c_str(), 404, "not found");
        return;
    }
    response.status = 200;
    // Sent from where the program holds it, never copied: the library writes the head alone.
    const std::string_view bytes = file.body();
    // The span is chosen against the file's full size; its offset and length then set both the
    // announced length and the bytes sent.
    const Span span = takeRange(request, bytes.size());
    answerSpan(request, response, span, bytes.size());
    if (!span.satisfiable)
        return;
    response.set_header("Content-Type", file.contentType());
    response.set_header("Content-Length", std::to_string(span.length));
    // A HEAD reply keeps the Content-Length of the matching GET but sends no bytes.
    if (request.method != "HEAD")
        noteReplyTail(nullptr, bytes.data() + span.offset, span.length);
}

} // namespace qv2::api
