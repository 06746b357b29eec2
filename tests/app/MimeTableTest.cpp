/*
 * Checks the table that maps file extensions to media types: what it holds when built, how a
 * lookup normalizes its argument, and how a registration changes or refuses a row. The tests build
 * their tables afresh, either bare from newMimetypes or through startupTable, which adds "htm", so
 * what one test registers plays no part in the next. Registration and lookup both lower-case the
 * extension, and that is why a row stored in one spelling is found in another. The built-in rows
 * are read directly, because a lookup would hide a missing row behind its default.
 */
#include "app/MimeTable.h"

#include <gtest/gtest.h>

#include <string>

#include "core/Errors.h"

namespace dorvale {
namespace {

// The table as it stands after start-up: 1863 built-in rows and "htm", 1864 in all. A test that
// expects "htm" to be known has to begin here, since newMimetypes alone answers it with the
// default.
MimeTable startupTable() {
  MimeTable table = newMimetypes();
  registerMimetype(table, "htm", "text/html");
  return table;
}

// The exact sizes catch a row lost or added by accident. A deliberate new row changes 1863 here
// and in the refusal test, and 1864 here and in the replacement test.
TEST(MimeTableTest, BuiltInTableHolds1863RowsAndStartUpAddsHtm) {
  MimeTable table = newMimetypes();
  EXPECT_EQ(table.size(), 1863u);
  EXPECT_FALSE(table.contains("htm"));
  EXPECT_EQ(startupTable().size(), 1864u);
}

// A lookup lower-cases its argument and drops one leading dot. A built-in key with a capital
// letter could therefore not be reached, and one starting with a dot would answer to two dots. An
// empty type would be answered with the default, as if the row were missing.
TEST(MimeTableTest, EveryBuiltInKeyIsLowerCaseAndEveryTypeIsSet) {
  for (const auto& [key, type] : newMimetypes()) {
    EXPECT_FALSE(key.empty());
    EXPECT_FALSE(key.starts_with('.')) << key;
    for (char c : key) {
      EXPECT_FALSE(c >= 'A' && c <= 'Z') << key;
    }
    EXPECT_FALSE(type.empty()) << key;
    // The type of "b" is "chemical/x-molconn-Z", whose capital is intended. Built-in types are
    // kept as written, whereas registerMimetype would lower-case it.
    if (key != "b") {
      for (char c : type) {
        EXPECT_FALSE(c >= 'A' && c <= 'Z') << key << " " << type;
      }
    }
  }
}

// A sample of common, odd and easily confused extensions. The types are compared exactly because
// they are what a client is told.
TEST(MimeTableTest, TellingRowsCarryTheirTypesByteForByte) {
  struct Row {
    const char* ext;
    const char* type;
  };
  const Row rows[] = {
      {"html", "text/html"},
      {"css", "text/css"},
      {"js", "application/javascript"},
      {"mjs", "application/javascript"},
      {"json", "application/json"},
      {"jsonld", "application/ld+json"},
      {"xml", "text/xml"},
      {"xhtml", "application/xhtml+xml"},
      {"rss", "application/rss+xml"},
      {"atom", "application/atom+xml"},
      {"txt", "text/plain"},
      {"text", "text/plain"},
      {"log", "text/plain"},
      {"conf", "text/plain"},
      {"md", "text/markdown"},
      {"markdown", "text/markdown"},
      {"csv", "text/csv"},
      {"ics", "text/calendar"},
      {"vtt", "text/vtt"},
      {"png", "image/png"},
      {"jpg", "image/jpeg"},
      {"jpeg", "image/jpeg"},
      {"gif", "image/gif"},
      {"svg", "image/svg+xml"},
      {"svgz", "image/svg+xml"},
      {"ico", "image/x-icon"},
      {"webp", "image/webp"},
      {"bmp", "image/bmp"},
      {"tif", "image/tiff"},
      {"tiff", "image/tiff"},
      {"apng", "image/apng"},
      {"pdf", "application/pdf"},
      {"zip", "application/zip"},
      {"gz", "application/gzip"},
      {"tgz", "application/gzip"},
      {"tar", "application/x-tar"},
      {"7z", "application/x-7z-compressed"},
      {"rar", "application/x-rar-compressed"},
      {"bz2", "application/x-bzip2"},
      {"xz", "application/x-xz"},
      {"epub", "application/epub+zip"},
      {"mp4", "video/mp4"},
      {"webm", "video/webm"},
      {"ogg", "audio/ogg"},
      {"mp3", "audio/mp3"},  // not audio/mpeg
      {"wav", "audio/wave"},
      {"flac", "audio/x-flac"},
      {"mpeg", "video/mpeg"},
      {"mpg", "video/mpeg"},
      {"avi", "video/x-msvideo"},
      {"mov", "video/quicktime"},
      {"mkv", "video/x-matroska"},
      {"ts", "video/mp2t"},
      {"wasm", "application/wasm"},
      {"woff", "font/woff"},
      {"woff2", "font/woff2"},
      {"ttf", "font/ttf"},
      {"otf", "font/otf"},
      {"eot", "application/vnd.ms-fontobject"},
      {"exe", "application/x-msdos-program"},
      {"dll", "application/x-msdos-program"},
      {"bat", "application/x-msdos-program"},
      {"msi", "application/x-msi"},
      {"bin", "application/octet-stream"},
      {"iso", "application/x-iso9660-image"},
      {"zoo", "application/octet-stream"},
      {"doc", "application/msword"},
      {"docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
      {"xls", "application/vnd.ms-excel"},
      {"xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
      {"ppt", "application/vnd.ms-powerpoint"},
      {"pptx", "application/vnd.openxmlformats-officedocument.presentationml.presentation"},
      {"rtf", "text/rtf"},
      {"odt", "application/vnd.oasis.opendocument.text"},
      {"sh", "application/x-sh"},
      {"py", "text/x-script.phyton"},  // the spelling clients have always seen
      {"pyc", "application/x-python-code"},
      {"c", "text/x-csrc"},
      {"h", "text/x-chdr"},
      {"cpp", "text/x-c++src"},
      {"map", "application/x-navimap"},
      {"rs", "application/rls-services+xml"},  // not Rust
      {"webmanifest", "application/manifest+json"},
      {"manifest", "text/cache-manifest"},
      {"b", "chemical/x-molconn-Z"},  // the one upper-case letter in the table
      {"~", "application/x-trash"},
      {"nim", "text/nim"},  // the four rows of the language the table adds
      {"nims", "text/nim"},
      {"nimf", "text/nim"},
      {"nimble", "text/nimble"},
  };
  MimeTable table = newMimetypes();
  for (const Row& row : rows) {
    // The row is fetched with find and not with getMimetype: with "text/plain" as default, a lost
    // "txt" or "log" row would still seem right.
    auto found = table.find(row.ext);
    // Ends the test at a missing row, because the next line dereferences the iterator.
    ASSERT_NE(found, table.end()) << row.ext;
    EXPECT_EQ(found->second, row.type) << row.ext;
  }
}

TEST(MimeTableTest, LookupDropsOneDotAndIgnoresLetterCase) {
  struct Case {
    const char* ext;
    const char* expected;
  };
  // ".HTML" loses its dot, becomes "html" and is found. "..html" becomes ".html", which is no key,
  // so the default comes back.
  const Case cases[] = {
      {".HTML", "text/html"},          // dot dropped, letters lowered
      {"HtMl", "text/html"},           // no dot
      {"..html", "text/plain"},        // only one dot is dropped
      {"", "text/plain"},              // empty extension
      {".", "text/plain"},             // a dot alone
      {"htm", "text/html"},            // only because start-up registers it
      {".B", "chemical/x-molconn-Z"},  // the type comes back unchanged
      {"C++", "text/x-c++src"},        // signs in keys
      {"nosuchext", "text/plain"},     // missing key
      {"JSON-PATCH", "application/json-patch+json"},
  };
  MimeTable table = startupTable();
  for (const Case& c : cases) {
    EXPECT_EQ(getMimetype(table, c.ext, "text/plain"), c.expected) << c.ext;
  }
  // The same question to a table without the start-up row, which shows that "htm" above was
  // answered by the registration.
  EXPECT_EQ(getMimetype(newMimetypes(), "htm", "text/plain"), "text/plain");
  // A row without a type answers like a missing one.
  table["blank"] = "";
  // The blank row is written through the index operator because registerMimetype throws for an
  // empty type.
  EXPECT_EQ(getMimetype(table, "blank", "text/plain"), "text/plain");
}

TEST(MimeTableTest, LookupOfAVeryLongExtensionGivesTheDefault) {
  MimeTable table = startupTable();
  // The key is stored as a hundred "q". The lookup below, 101 characters with its dot, still finds
  // it, so length alone does not turn a lookup into a miss.
  registerMimetype(table, std::string(100, 'Q'), "x/long");
  EXPECT_EQ(getMimetype(table, "." + std::string(100, 'q'), "none"), "x/long");
  EXPECT_EQ(getMimetype(table, std::string(1000, 'z'), "none"), "none");
}

TEST(MimeTableTest, RegisterLowerCasesKeyAndTypeAndReplacesAnEarlierType) {
  MimeTable table = startupTable();
  // "HTM" becomes "htm" and meets the row from start-up, so the type is replaced and the size
  // stays 1864.
  registerMimetype(table, "HTM", "Text/HTML");
  EXPECT_EQ(table.at("htm"), "text/html");
  EXPECT_EQ(table.size(), 1864u);
  registerMimetype(table, "css", "text/x-other");
  // The default is empty here, so a miss could not pass for the new type.
  EXPECT_EQ(getMimetype(table, "css", ""), "text/x-other");
  // White space is only tested, not trimmed.
  registerMimetype(table, " Foo ", " A/B ");
  // The blanks are part of the stored key: at would throw if the row had been filed under "foo".
  EXPECT_EQ(table.at(" foo "), " a/b ");
}

TEST(MimeTableTest, RegisterRefusesAnEmptyOrBlankExtensionOrType) {
  struct Case {
    const char* ext;
    const char* type;
    const char* message;
  };
  const Case cases[] = {
      {"", "text/plain", "ext argument can not be empty string"},
      {" \t\n\v\f\r", "text/plain", "ext argument can not be empty string"},
      {"ext", "", "mimetype argument can not be empty string"},
      {"ext", "  ", "mimetype argument can not be empty string"},
      {"", "", "ext argument can not be empty string"},  // the key is tested first
  };
  for (const Case& c : cases) {
    // A new table for each case, so that the size checked at the end speaks for this one refusal.
    MimeTable table = newMimetypes();
    try {
      registerMimetype(table, c.ext, c.type);
      // Reached when nothing was thrown; without it a registration that went through would be
      // noticed only by the size.
      ADD_FAILURE() << "no error for '" << c.ext << "' '" << c.type << "'";
    } catch (const AssertionDefect& error) {
      EXPECT_EQ(error.msg, c.message);
      EXPECT_EQ(error.name, "AssertionDefect");
    }
    // A refusal must come before any change: even with the valid key "ext" and a blank type, no
    // row may be left behind.
    EXPECT_EQ(table.size(), 1863u);
  }
}

}  // namespace
}  // namespace dorvale
