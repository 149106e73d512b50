#include <gtest/gtest.h>

#include <string>

#include "model/OuiRegistry.h"
#include "support/TestSupport.h"

using namespace qv2;

namespace {

ClockIdentity identity(std::uint32_t oui)
{
    return {static_cast<std::uint8_t>(oui >> 16), static_cast<std::uint8_t>(oui >> 8), static_cast<std::uint8_t>(oui),
            0xFF, 0xFE, 0x12, 0x34, 0x56};
}

bool isUpperHex(char c)
{
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F');
}

} // namespace

// Real registry rows, one per marker rule and a few that matter for PTP equipment. These
// assignments are decades old; a new registry edition keeps them.
TEST(OuiRegistry, VendorsOfRealOuis)
{
    const std::pair<std::uint32_t, const char*> cases[] = {
        {0x001B21, "Intel"},               // "Intel Corporate": CORP inside a word
        {0x000000, "XEROX"},               // all-zero identity is Xerox's OUI
        {0x00000C, "Cisco Systems"},       // comma
        {0xEC4670, "Meinberg Funkuhren"},  // GMBH
        {0x00A069, "Symmetricom"},         // comma before INC
        {0x000010, "SYTEK"},               // INC
        {0x00000D, "FIBRONICS"},           // LTD
        {0x00009E, "MARLI"},               // S.A.
        {0x000080, "CRAY COMMUNICATIONS"}, // A/S
        {0x0012DF, "Novomatic"},           // " AG"
        {0x000B91, "Aglaia Gesellschaft f\xC3\xBCr Bildverarbeitung und Kommunikation"}, // MBH, UTF-8 kept
        {0x0001DD, "Avail Networks"},      // no marker
        {0x001EFC, "JSC \"MASSA-K\""},     // quotes escaped in the CSV
        {0x080030, "NETWORK RESEARCH"},    // listed three times: the first row wins
    };
    for (const auto& [oui, vendor] : cases)
        EXPECT_EQ(lookupOuiVendor(identity(oui)), vendor) << std::hex << oui;
}

// Digits that occur only inside another company's line ("00114E\t690885 Ontario Inc.",
// "006005\tFEEDBACK DATA LTD.") are no registration of their own.
TEST(OuiRegistry, UnregisteredOuisGiveNothing)
{
    for (std::uint32_t oui : {0x690885u, 0xFEEDBAu, 0xEEDBACu, 0xFFFFFFu}) {
        EXPECT_EQ(lookupOuiVendor(identity(oui)), "") << std::hex << oui;
        EXPECT_EQ(findOuiLine(oui), "") << std::hex << oui;
    }
}

TEST(OuiRegistry, NameRulesOnSyntheticLines)
{
    const std::pair<const char*, const char*> cases[] = {
        {"ABCDEF\tExample Systems, Inc", "Example Systems"},
        {"ABCDEF\tExamCo-   # ExamCo Long Form Corporation", "ExamCo-"},
        {"ABCDEF\tPlain Name \t \t", "Plain Name"},
        {"ABCDEF\tExamplinc Networks", "Exampl"},           // markers match inside words
        {"ABCDEF\tExample Widgets GmbH", "Example Widgets"},
        {"ABCDEF\tAcme Ltd, Branch", "Acme Ltd"},           // by list order, not by position
        {"ABCDEF\tIncom GmbH", "Incom"},
        {"ABCDEF\t, Leading Comma Inc", ", Leading Comma Inc"}, // marker at 0 cuts nothing
        {"ABCDEF\tShort # Long, Inc", "Short"},             // comma first, then "#"
        {"ABCDEF \t  Padded", "Padded"},
        {"ABCDEF\tName\tremark", "Name\tremark"},
        {"ABCDEF\t#", ""},
        {"ABCDEF\t", ""},
        {"ABCDEF", ""},
        {"ABC", ""},
        {"", ""},
        {"ABCDEF\tFirst\nABCDE0\tSecond", "First"},
    };
    for (const auto& [line, name] : cases)
        EXPECT_EQ(ouiNameFromLine(line), name) << line;
}

// Every line has the format, the OUIs ascend, the index finds each line at its start, and
// the table holds every distinct MA-L assignment of the registry it was built from.
TEST(OuiRegistry, TableMatchesRegistry)
{
    const std::string_view text = ouiRegistryText;
    ASSERT_FALSE(text.empty());
    ASSERT_EQ(text.back(), '\n');
    std::size_t lines = 0;
    std::int64_t previous = -1;
    for (std::size_t start = 0; start < text.size(); ++lines) {
        const std::size_t end = text.find('\n', start);
        const std::string_view line = text.substr(start, end - start);
        ASSERT_GE(line.size(), 7u) << start;
        for (int i = 0; i < 6; ++i)
            ASSERT_TRUE(isUpperHex(line[i])) << line;
        ASSERT_EQ(line[6], '\t') << line;
        ASSERT_EQ(line.find('\t', 7), std::string_view::npos) << line;
        const auto oui = static_cast<std::uint32_t>(std::stoul(std::string(line.substr(0, 6)), nullptr, 16));
        ASSERT_GT(static_cast<std::int64_t>(oui), previous) << line;
        previous = oui;
        ASSERT_EQ(findOuiLine(oui), line);
        start = end + 1;
    }
    EXPECT_EQ(lines, ouiRegistryIndex.size());

    // The registry file this build used, as the build cache records it.
    int status = -1;
    const std::string csv = test::run("sed -n 's/^QV_OUI_CSV:[A-Z]*=//p' " QV_BINARY_DIR "/CMakeCache.txt", &status);
    ASSERT_FALSE(csv.empty());
    const std::string distinct =
        test::run("grep -o '^MA-L,[0-9A-F]\\{6\\}' '" + csv.substr(0, csv.size() - 1) + "' | sort -u | wc -l", &status);
    ASSERT_EQ(status, 0);
    EXPECT_EQ(lines, std::stoul(distinct));
    EXPECT_GT(lines, 30000u);
}

// The generator on the CSV forms the registry uses: quoted commas and quotes, line breaks
// inside a quoted address, CRLF, a tab in a name, other registries, repeated OUIs.
TEST(OuiRegistry, GeneratorParsesCsv)
{
    const std::string tool = QV_BINARY_DIR "/oui_table";
    test::TempDir dir;
    test::writeFile(dir.file("oui.csv"),
                    "Registry,Assignment,Organization Name,Organization Address\r\n"
                    "MA-L,0A0B0C,\"Acme, Inc\",\"Street 1,\r\nSecond line\r\n\"\r\n"
                    "MA-S,0A0B0D,Small One,Nowhere\r\n"
                    "MA-L,00000a,\"JSC \"\"Q\"\"\",\r\n"
                    "MA-L,0A0B0C,Later Acme,Elsewhere\r\n"
                    "MA-L,FFFFF0, \tTabbed\tName ,x\n"
                    "MA-L,XYZ123,Bad Digits,x\n");
    int status = -1;
    test::run(tool + " " + dir.file("oui.csv") + " " + dir.file("out.cpp"), &status);
    ASSERT_EQ(status, 0);
    const std::string out = test::readFile(dir.file("out.cpp"));
    EXPECT_NE(out.find("    \"00000A\\tJSC \\\"Q\\\"\\n\"\n"
                       "    \"0A0B0C\\tAcme, Inc\\n\"\n"
                       "    \"FFFFF0\\tTabbed Name\\n\"\n"
                       "    \"\";"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("{0x00000Au, 0u},\n    {0x0A0B0Cu, 15u},\n    {0xFFFFF0u, 32u},\n};"), std::string::npos);

    // Failures leave no output behind.
    test::writeFile(dir.file("broken.csv"), "Registry,Assignment,Organization Name\nMA-L,000001,\"open\n");
    for (const char* input : {"missing.csv", "broken.csv"}) {
        test::run(tool + " " + dir.file(input) + " " + dir.file("bad.cpp") + " 2>/dev/null", &status);
        EXPECT_NE(status, 0) << input;
        EXPECT_EQ(test::readFile(dir.file("bad.cpp")), "") << input;
    }
}
