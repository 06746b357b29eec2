/*
 * Compares shell quoting and the whole banner text with exact expected strings, so a changed blank
 * or line break fails. Time and process id are passed in as arguments, which keeps the expected
 * banner fixed.
 */
#include "app/Banner.h"

#include <gtest/gtest.h>

namespace dorvale {
namespace {

TEST(BannerTest, QuoteShellLeavesSafeTextAndQuotesTheRest) {
  struct Case {
    const char* text;
    const char* quoted;
  };
  // A single quote cannot stand inside single quotes, so the quoted text is closed, the quote
  // added in double quotes, and the text reopened: it's becomes 'it'"'"'s'. Empty text becomes ''
  // so that it still counts as one shell word.
  const Case cases[] = {
      {"/srv/www", "/srv/www"},
      {"/srv/www/", "/srv/www/"},
      {"a-Z_0.9,@%+=:", "a-Z_0.9,@%+=:"},
      {"", "''"},
      {"/srv/my files", "'/srv/my files'"},
      {"/srv/tab\there", "'/srv/tab\there'"},
      {"it's", "'it'\"'\"'s'"},
      {"''", "''\"'\"''\"'\"''"},
      {"a\\b", "'a\\b'"},  // a backslash is an ordinary byte, but not a safe one
      {"$HOME", "'$HOME'"},
      {"caf\xc3\xa9", "'caf\xc3\xa9'"},  // bytes above ASCII are quoted, not changed
      {"a\"b", "'a\"b'"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(quoteShell(c.text), c.quoted) << c.text;
  }
}

TEST(BannerTest, BannerHasFiveLinesWithValuesInColumn16) {
  Settings settings;
  settings.address = "0.0.0.0";
  settings.port = 1337;
  settings.directory = "/srv/my files";
  // The address and time lines end in a blank before their line break, and the last line has no
  // line break.
  EXPECT_EQ(genMsg(settings, "2020-06-01T14:05:09+02:00", 4242),
            "Dorvale v1.1.1\n"
            "Address:       http://0.0.0.0:1337/ \n"
            "Directory:     '/srv/my files'\n"
            "Current Time:  2020-06-01T14:05:09+02:00 \n"
            "PID:           4242");
}

TEST(BannerTest, AddressIsShownAsGiven) {
  Settings settings;
  settings.directory = "/";
  settings.port = 65535;
  settings.address = "";
  EXPECT_EQ(genMsg(settings, "T", 1),
            "Dorvale v1.1.1\nAddress:       http://:65535/ \nDirectory:     /\n"
            "Current Time:  T \nPID:           1");
  settings.address = "::1";        // no brackets added
  settings.directory = "/srv/$1";  // values are inserted as they are, never filled in again
  settings.port = 0;
  EXPECT_EQ(genMsg(settings, "T", 1),
            "Dorvale v1.1.1\nAddress:       http://::1:0/ \nDirectory:     '/srv/$1'\n"
            "Current Time:  T \nPID:           1");
}

}  // namespace
}  // namespace dorvale
