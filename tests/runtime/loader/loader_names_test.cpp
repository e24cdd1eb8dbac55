// The NID helper and the generated import-name table, checked against every
// known pair of NID and function name.
#include <cstring>
#include <gtest/gtest.h>
#include <string>

#include "runtime/loader/import_names.h"
#include "runtime/loader/nid.h"
#include "runtime/loader/runtime.h"

namespace {

// Tests the naming helpers from the bottom up: SHA-1 against known digests, then the 11-character
// hash made from a function name, then the generated table itself. Each listed pair is checked in
// both directions, from name to hash and from import to name, so a wrong hash and a missing table
// row show up as separate failures.
struct Pair {
    const char* import_name;
    const char* function;
};

const Pair kKnownNids[] = {
#include "loader_known_nids.inc"
};

} // namespace

TEST(LoaderNames, Sha1KnownAnswers) {
    uint8_t digest[20];
    runtime_sha1("abc", 3, digest);
    EXPECT_EQ(digest[0], 0xA9);
    EXPECT_EQ(digest[19], 0x9D);
    // Two-block padding (56 bytes of input).
    const std::string text = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";
    runtime_sha1(text.data(), text.size(), digest);
    EXPECT_EQ(digest[0], 0x84);
    EXPECT_EQ(digest[19], 0xF1);
}

TEST(LoaderNames, EveryKnownNidMatchesItsName) {
    for (const Pair& p : kKnownNids) {
        SCOPED_TRACE(p.import_name);
        char nid[12];
        runtime_nid(p.function, nid);
        EXPECT_EQ(std::string(p.import_name).substr(0, 11), nid);
        EXPECT_STREQ(runtime_symbol(p.import_name), p.function);
    }
}

TEST(LoaderNames, TableRowsAreWellFormed) {
    ASSERT_GT(import_names_count, 800u);
    std::size_t placeholders = 0;
    for (std::size_t i = 0; i < import_names_count; ++i) {
        const runtime_import_row& row = import_names[i];
        SCOPED_TRACE(row.import_name);
        // Longer than 12 means 11 hash characters, the '#' and at least one character of library
        // name. The assert ends the test first, so the read at index 11 stays inside the string.
        ASSERT_GT(std::strlen(row.import_name), 12u);
        EXPECT_EQ(row.import_name[11], '#');
        EXPECT_NE(row.function[0], '\0');
        if (std::strncmp(row.function, "tarvex_stub_", 12) == 0) {
            ++placeholders;
            EXPECT_EQ(std::strncmp(row.function + 12, row.import_name, 11), 0);
        }
    }
    EXPECT_EQ(placeholders, 3u);
}
