// Checks a name table against the rows a test expects: every name out, every name back
// in, the word for numbers outside the table, the parser's fallback and its case rule.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace qv2::test {

struct VocabularyRow {
    std::int32_t value;
    const char* name;
};

using NameFunction = std::function<const char*(std::int32_t)>;
using ParseFunction = std::function<std::int32_t(std::string_view)>;

// A table that is printed only: every row's name, and other for each unnamed value.
inline void checkNames(const NameFunction& name, const std::vector<VocabularyRow>& rows,
                       const std::vector<std::int32_t>& unnamed, const char* other)
{
    for (const VocabularyRow& row : rows)
        EXPECT_STREQ(name(row.value), row.name) << row.value;
    for (std::int32_t value : unnamed)
        EXPECT_STREQ(name(value), other) << value;
}

struct Vocabulary {
    NameFunction name;    // null: a table that is only parsed
    ParseFunction parse;
    std::vector<VocabularyRow> rows;                         // the whole table
    std::vector<std::int32_t> unnamed;                       // values outside the table
    const char* other;                                       // what they print
    bool ignoresCase;
    std::int32_t fallback;                                   // what a non-name reads as
    std::vector<std::pair<std::string, std::int32_t>> reads; // further texts to parse
};

inline std::string swapCase(std::string_view text)
{
    std::string swapped(text);
    for (char& c : swapped) {
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
        else if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    }
    return swapped;
}

// A printed and parsed table: names out and back in, the same names with every letter's
// case swapped (read as the row or as the fallback, by the table's case rule), texts that
// are no name, and the unnamed values.
inline void checkVocabulary(const Vocabulary& v)
{
    if (v.name)
        checkNames(v.name, v.rows, v.unnamed, v.other);
    for (const VocabularyRow& row : v.rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(v.parse(row.name), row.value);
        const std::string swapped = swapCase(row.name);
        if (swapped != row.name) {
            EXPECT_EQ(v.parse(swapped), v.ignoresCase ? row.value : v.fallback) << swapped;
        }
    }
    EXPECT_EQ(v.parse(""), v.fallback);
    EXPECT_EQ(v.parse("no such name"), v.fallback);
    for (const auto& [text, value] : v.reads)
        EXPECT_EQ(v.parse(text), value) << text;
}

} // namespace qv2::test
