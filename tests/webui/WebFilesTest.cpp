// The embedded web-file table: look-ups by request path, index paths and vendor logos.
#include <gtest/gtest.h>

#include <string>

#include "api/WebFiles.h"

namespace {

using qv2::api::vendorLogoPath;
using qv2::api::WebFile;
using qv2::api::webFileBytes;
using qv2::api::webFileCount;
using qv2::api::webFilePath;

// For each index the path table and the byte table must name the same file, and looking that path
// up must lead back to the same index. A path listed twice would fail here, because one look-up
// cannot return both indices.
TEST(WebFiles, GeneratedBytesFollowTheTableAndAreNotEmpty)
{
    for (int i = 0; i < webFileCount; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(webFilePath(i), webFileBytes[i].path);
        EXPECT_GT(webFileBytes[i].size, 0u);
        WebFile file(webFilePath(i));
        EXPECT_EQ(file.index(), i);
        EXPECT_EQ(file.body().size(), webFileBytes[i].size);
        EXPECT_FALSE(file.contentType().empty());
    }
}

TEST(WebFiles, LookUpByRequestPath)
{
    struct Case {
        const char* path;
        int index;
        const char* type;
    };
    // The indices are positions in the generated table, so a file added or removed in the middle
    // shifts these numbers and those in PathsByIndex. Index 30 means no match, which comes with an
    // empty type and an empty body.
    const Case cases[] = {
        {"/", 29, "text/html"},
        {"/index.html", 29, "text/html"},
        {"/js/app.js", 27, "application/javascript"},
        {"/css/app.css", 0, "text/css"},
        {"/favicon.ico", 28, "image/x-icon"},
        {"/fonts/MaterialIcons-Regular.woff2", 4, "application/font-woff2"},
        {"/fonts/Metropolis-Bold.otf", 5, "application/x-font-opentype"},
        {"/img/vendors/unknown.png", 26, "image/png"},
        // Exact and case-sensitive; the query is never part of the path.
        {"/Index.html", 30, ""},
        {"/img/", 30, ""},
        {"/css/app.css?v=2", 30, ""},
        {"", 30, ""},
        {"//", 30, ""},
        {"/index.html/", 30, ""},
        {"/api/files/capture/x.pcap", 30, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        WebFile file(c.path);
        EXPECT_EQ(file.index(), c.index);
        EXPECT_EQ(file.contentType(), c.type);
        EXPECT_EQ(file.body().empty(), c.index == 30);
    }
    WebFile page("/");
    // The start page must load its script by path. The second search matches only a tag without
    // attributes, so a tag with a src passes.
    EXPECT_NE(page.body().find("/js/app.js"), std::string::npos);
    EXPECT_EQ(page.body().find("<script>"), std::string::npos) << "no inline script";
}

TEST(WebFiles, PathsByIndex)
{
    EXPECT_EQ(webFilePath(0), "/css/app.css");
    EXPECT_EQ(webFilePath(23), "/img/vendors/zelmar.png");
    EXPECT_EQ(webFilePath(25), "/img/vendors/quorvane.png");
    EXPECT_EQ(webFilePath(26), "/img/vendors/unknown.png");
    EXPECT_EQ(webFilePath(29), "/index.html");
    // 30 is also what a failed look-up reports, so its path is empty like that of other indices
    // outside the table, negative and extreme ones included.
    for (int index : {30, -1, 31, 1000, INT32_MIN, INT32_MAX})
        EXPECT_EQ(webFilePath(index), "") << index;
}

TEST(WebFiles, VendorLogoByNameWords)
{
    // The vendor is found in either letter case and also as the last word. A name broken by a
    // space, an unlisted one and an empty one get the fallback picture.
    const std::pair<const char*, const char*> cases[] = {
        {"Zelmar Taktwerke GmbH & Co. KG", "/img/vendors/zelmar.png"},
        {"zelmar", "/img/vendors/zelmar.png"},
        {"Oregano Systems", "/img/vendors/oregano.png"},
        {"quorvane probe", "/img/vendors/quorvane.png"},
        // Zelmar is looked for first.
        {"Oregano for ZELMAR", "/img/vendors/zelmar.png"},
        {"Luminex", "/img/vendors/unknown.png"},
        {"", "/img/vendors/unknown.png"},
        {"Zel mar", "/img/vendors/unknown.png"},
    };
    for (const auto& [name, path] : cases)
        EXPECT_EQ(vendorLogoPath(name), path) << name;
}

} // namespace
