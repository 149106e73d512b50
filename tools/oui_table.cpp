// Build-time generator of the OUI vendor table: reads the IEEE registry as Debian's
// ieee-data ships it (oui.csv: Registry,Assignment,Organization Name,Organization Address,
// RFC 4180 quoting, line breaks inside quoted addresses) and writes a C++ source with the
// MA-L lines "XXXXXX\tname\n" in ascending OUI order and an index of the line starts.
// The output depends on the input bytes only, so the build is reproducible.
//
// Usage: oui_table <oui.csv> <output.cpp>; exit status 1 with a message on any failure.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace {

using Record = std::vector<std::string>;

bool readFile(const char* path, std::string& text)
{
    std::FILE* file = std::fopen(path, "rb");
    if (!file)
        return false;
    char buffer[65536];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, file)) > 0)
        text.append(buffer, n);
    const bool ok = !std::ferror(file);
    std::fclose(file);
    return ok;
}

// RFC 4180 records. A quote inside an unquoted field is kept as text; CR before LF
// outside quotes is dropped. Returns false on a quoted field that never ends.
bool parseCsv(std::string_view text, std::vector<Record>& records)
{
    if (text.substr(0, 3) == "\xEF\xBB\xBF")
        text.remove_prefix(3);
    Record record;
    std::string field;
    bool quoted = false;
    bool fieldStarted = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (quoted) {
            if (c != '"')
                field += c;
            else if (i + 1 < text.size() && text[i + 1] == '"')
                field += text[++i];
            else
                quoted = false;
            continue;
        }
        if (c == '"' && !fieldStarted) {
            quoted = fieldStarted = true;
        } else if (c == ',') {
            record.push_back(std::move(field));
            field.clear();
            fieldStarted = false;
        } else if (c == '\n') {
            record.push_back(std::move(field));
            records.push_back(std::move(record));
            field.clear();
            record.clear();
            fieldStarted = false;
        } else if (c != '\r' || i + 1 >= text.size() || text[i + 1] != '\n') {
            field += c;
            fieldStarted = true;
        }
    }
    if (quoted)
        return false;
    if (fieldStarted || !record.empty()) {
        record.push_back(std::move(field));
        records.push_back(std::move(record));
    }
    return true;
}

constexpr std::size_t noColumn = SIZE_MAX;

std::size_t columnOf(const Record& header, std::string_view name)
{
    for (std::size_t i = 0; i < header.size(); ++i)
        if (header[i] == name)
            return i;
    return noColumn;
}

bool parseOui(std::string_view digits, std::uint32_t& oui)
{
    if (digits.size() != 6)
        return false;
    oui = 0;
    for (char c : digits) {
        int v;
        if (c >= '0' && c <= '9')
            v = c - '0';
        else if (c >= 'A' && c <= 'F')
            v = c - 'A' + 10;
        else if (c >= 'a' && c <= 'f')
            v = c - 'a' + 10;
        else
            return false;
        oui = oui << 4 | static_cast<std::uint32_t>(v);
    }
    return true;
}

// One line per OUI: tabs and line breaks inside a name would break the line format.
std::string cleanName(std::string_view name)
{
    std::string out;
    for (char c : name)
        out += (c == '\t' || c == '\r' || c == '\n') ? ' ' : c;
    const std::size_t first = out.find_first_not_of(' ');
    if (first == std::string::npos)
        return {};
    return out.substr(first, out.find_last_not_of(' ') - first + 1);
}

// A C string literal; octal escapes (at most three digits) cannot swallow a following digit.
std::string literal(std::string_view bytes)
{
    std::string out = "\"";
    for (unsigned char c : bytes) {
        if (c == '\\' || c == '"') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c == '\t') {
            out += "\\t";
        } else if (c == '\n') {
            out += "\\n";
        } else if (c >= 0x20 && c < 0x7F) {
            out += static_cast<char>(c);
        } else {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\%03o", c);
            out += escaped;
        }
    }
    return out + "\"";
}

std::string source(const std::map<std::uint32_t, std::string>& names)
{
    std::string lines;
    std::string index;
    std::uint32_t offset = 0;
    char buffer[64];
    for (const auto& [oui, name] : names) {
        std::snprintf(buffer, sizeof buffer, "%06X\t", oui);
        const std::string line = buffer + name + "\n";
        lines += "    " + literal(line) + "\n";
        std::snprintf(buffer, sizeof buffer, "    {0x%06Xu, %uu},\n", oui, offset);
        index += buffer;
        offset += static_cast<std::uint32_t>(line.size());
    }
    return "// Generated by oui_table from the IEEE MA-L registry (oui.csv); do not edit.\n"
           "#include \"model/OuiRegistry.h\"\n\n"
           "namespace qv2 {\nnamespace {\n\n"
           "constexpr char registryLines[] =\n" +
           lines +
           "    \"\";\n\n"
           "constexpr OuiIndexEntry registryIndex[] = {\n" +
           index +
           "};\n\n"
           "} // namespace\n\n"
           "constinit const std::string_view ouiRegistryText{registryLines, sizeof registryLines - 1};\n"
           "constinit const std::span<const OuiIndexEntry> ouiRegistryIndex{registryIndex};\n\n"
           "} // namespace qv2\n";
}

// Written under a temporary name and renamed, so a failed run leaves no half table.
bool writeFile(const std::string& path, const std::string& text)
{
    const std::string temporary = path + ".tmp";
    std::FILE* file = std::fopen(temporary.c_str(), "wb");
    if (!file)
        return false;
    bool ok = std::fwrite(text.data(), 1, text.size(), file) == text.size();
    ok = std::fclose(file) == 0 && ok;
    if (ok)
        ok = std::rename(temporary.c_str(), path.c_str()) == 0;
    if (!ok)
        std::remove(temporary.c_str());
    return ok;
}

int fail(const char* message, const char* path)
{
    std::fprintf(stderr, "oui_table: %s: %s\n", path, message);
    return 1;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: oui_table <oui.csv> <output.cpp>\n");
        return 1;
    }
    std::string text;
    if (!readFile(argv[1], text))
        return fail("cannot read", argv[1]);
    std::vector<Record> records;
    if (!parseCsv(text, records) || records.empty())
        return fail("not a CSV file (unterminated quote or empty)", argv[1]);

    const std::size_t registry = columnOf(records[0], "Registry");
    const std::size_t assignment = columnOf(records[0], "Assignment");
    const std::size_t organization = columnOf(records[0], "Organization Name");
    if (registry == noColumn || assignment == noColumn || organization == noColumn)
        return fail("header lacks Registry, Assignment or Organization Name", argv[1]);

    // The registry lists a few OUIs twice; the first row in file order wins.
    std::map<std::uint32_t, std::string> names;
    for (std::size_t i = 1; i < records.size(); ++i) {
        const Record& r = records[i];
        std::uint32_t oui;
        if (r.size() <= std::max({registry, assignment, organization}) ||
            r[registry] != "MA-L" || !parseOui(r[assignment], oui))
            continue;
        names.emplace(oui, cleanName(r[organization]));
    }
    if (names.empty())
        return fail("no MA-L rows", argv[1]);
    if (!writeFile(argv[2], source(names)))
        return fail("cannot write", argv[2]);
    return 0;
}
