#include "app/CommandLine.h"

#include <gtest/gtest.h>
#include <limits>

#include "support/TempTree.h"

namespace dorvale {
namespace {

using Items = std::vector<CommandLineItem>;

CommandLineItem argument(std::string text) {
  return {ItemKind::Argument, std::move(text), ""};
}
CommandLineItem longOption(std::string name, std::string value = "") {
  return {ItemKind::LongOption, std::move(name), std::move(value)};
}
CommandLineItem shortOption(std::string name, std::string value = "") {
  return {ItemKind::ShortOption, std::move(name), std::move(value)};
}

TEST(CommandLineTest, ReadItemsSplitsOptionsValuesAndArguments) {
  struct Case {
    std::vector<std::string> parameters;
    Items items;
  };
  const Case cases[] = {
      // Long options with ":" and "=", and blanks around them.
      {{"--port:8080"}, {longOption("port", "8080")}},
      {{"--port=8080"}, {longOption("port", "8080")}},
      {{"--port: 8080"}, {longOption("port", "8080")}},
      {{"--port = 8080"}, {longOption("port", "8080")}},
      // A trailing ":" takes the next parameter, even one that looks like an option.
      {{"--port:", "8080"}, {longOption("port", "8080")}},
      {{"--port=  ", "-x"}, {longOption("port", "-x")}},
      {{"--port:"}, {longOption("port", "")}},
      // Without ":" the next parameter is an item of its own, and the rest is ignored.
      {{"--port", "8080"}, {longOption("port"), argument("8080")}},
      {{"--port 8080"}, {longOption("port")}},
      {{"--log:false"}, {longOption("log", "false")}},
      // A quoted long name may hold blanks and signs.
      {{"--\"a b:c\"=1"}, {longOption("a b:c", "1")}},
      {{"--\"open"}, {longOption("open")}},
      // Short options: runs, values, and the rest read as short names.
      {{"-lv"}, {shortOption("l"), shortOption("v")}},
      {{"-p:8080"}, {shortOption("p", "8080")}},
      {{"-p=8080"}, {shortOption("p", "8080")}},
      {{"-p: 8080"}, {shortOption("p", "8080")}},
      {{"-lp:80"}, {shortOption("l"), shortOption("p", "80")}},
      {{"-p8080"},
       {shortOption("p"), shortOption("8"), shortOption("0"), shortOption("8"), shortOption("0")}},
      {{"-log"}, {shortOption("l"), shortOption("o"), shortOption("g")}},
      {{"-p", "8080"}, {shortOption("p"), argument("8080")}},
      // A short option ending in ":" takes the next parameter, as the long form does.
      {{"-a:", "127.0.0.1"}, {shortOption("a", "127.0.0.1")}},
      {{"-a:"}, {shortOption("a", "")}},
      // After blanks, "-" starts another option; anything else makes the whole an argument.
      {{"-l -v"}, {shortOption("l"), shortOption("v")}},
      {{"-l --port:1"}, {shortOption("l"), longOption("port", "1")}},
      {{"-l x"}, {shortOption("l"), argument("-l x")}},
      {{"-l "}, {shortOption("l")}},
      // Lone dashes are options with empty names; nothing ends the options.
      {{"-"}, {shortOption("")}},
      {{"--"}, {longOption("")}},
      {{"--", "-l"}, {longOption(""), shortOption("l")}},
      // Arguments keep their whole text, leading blanks included; blanks before "-" are skipped.
      {{"  dir"}, {argument("  dir")}},
      {{"  -l"}, {shortOption("l")}},
      {{""}, {argument("")}},
      {{"a", "b"}, {argument("a"), argument("b")}},
      {{}, {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(readItems(c.parameters), c.items)
        << "first parameter: '" << (c.parameters.empty() ? "" : c.parameters[0]) << "'";
  }
}

TEST(CommandLineTest, ParseIntTakesSignsUnderscoresAndTheWhole64BitRange) {
  constexpr std::int64_t lowest = std::numeric_limits<std::int64_t>::min();
  constexpr std::int64_t highest = std::numeric_limits<std::int64_t>::max();
  struct Case {
    const char* text;
    std::optional<std::int64_t> value;
  };
  const Case cases[] = {
      {"8080", 8080},
      {"1_337", 1337},
      {"1__3_3_7__", 1337},  // any number of underscores after any digit
      {"+80", 80},
      {"-1", -1},
      {"0", 0},
      {"007", 7},
      {"70000", 70000},
      {"9223372036854775807", highest},
      {"-9223372036854775808", lowest},
      {"9223372036854775808", std::nullopt},   // one past the highest
      {"-9223372036854775809", std::nullopt},  // one below the lowest
      {"123456789012345678901234567890", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"-", std::nullopt},
      {"_1", std::nullopt},  // an underscore only after a digit
      {"+_1", std::nullopt},
      {"80 ", std::nullopt},
      {" 80", std::nullopt},
      {"0x50", std::nullopt},
      {"abc", std::nullopt},
      {"1e3", std::nullopt},
      {"--1", std::nullopt},
      {"\xff", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parseInt(c.text), c.value) << "'" << c.text << "'";
  }
}

TEST(CommandLineTest, UsageTextIsTheFixedLinesWithTheDefaults) {
  EXPECT_EQ(usageText(),
            " Dorvale v1.1.1 - A tiny static file web server.\n"
            "  Copyright (c) 2026 the Dorvale developers\n"
            "\n"
            "  Usage:\n"
            "    dorvale [-p:port] [directory]\n"
            "\n"
            "  Arguments:\n"
            "    directory      The directory to serve (default: current directory).\n"
            "\n"
            "  Options:\n"
            "    -p, --port     The port to listen to (default: 1337).\n"
            "    -a, --address  The address to listen to (default: 0.0.0.0). If the specified "
            "port is\n"
            "                   unavailable, the number will be incremented until an available "
            "port is found.\n");
}

// A tree of its own: a/b, "with blank" and a file, all below m_root.
class CommandLineReadingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_tree.makeDir("a/b");
    m_tree.makeDir("with blank");
    m_tree.writeFile("file", "x");
  }

  CommandLineOutcome read(std::vector<std::string> parameters) {
    StartupValues initial;
    initial.www = m_root;
    return readCommandLine(parameters, initial, "USAGE\n");
  }

  test::TempTree m_tree;
  const std::string& m_root = m_tree.root();
};

TEST_F(CommandLineReadingTest, OptionsSetTheValuesAndEndTheReadingWhereTheyMust) {
  struct Case {
    std::vector<std::string> parameters;
    CommandLineAction action;
    int status;
    std::string output;
    std::int64_t port;
    std::string address;
    bool logging;
  };
  using enum CommandLineAction;
  const Case cases[] = {
      // Nothing given: the defaults.
      {{}, Continue, 0, "", 1337, "0.0.0.0", false},
      {{"-p:8080"}, Continue, 0, "", 8080, "0.0.0.0", false},
      {{"--port=8080"}, Continue, 0, "", 8080, "0.0.0.0", false},
      {{"--port:", "8080"}, Continue, 0, "", 8080, "0.0.0.0", false},
      {{"--p:80"}, Continue, 0, "", 80, "0.0.0.0", false},  // the prefix does not matter
      {{"-p:-1"}, Continue, 0, "", -1, "0.0.0.0", false},
      {{"-p:70000"}, Continue, 0, "", 70000, "0.0.0.0", false},
      // The value is never taken from the next parameter without ":" or "=".
      {{"-p", "8080"}, Exit, 2, "Port not set.\n", 1337, "0.0.0.0", false},
      {{"--port", "8080"}, Exit, 2, "Port not set.\n", 1337, "0.0.0.0", false},
      {{"-p8080"}, Exit, 2, "Port not set.\n", 1337, "0.0.0.0", false},
      {{"-p:"}, Exit, 2, "Port not set.\n", 1337, "0.0.0.0", false},
      {{"--port="}, Exit, 2, "Port not set.\n", 1337, "0.0.0.0", false},
      {{"-p:9223372036854775808"},
       Continue,
       0,
       "Error: Invalid port: '9223372036854775808'\nRunning on default port instead.\n",
       1337,
       "0.0.0.0",
       false},  // one past the 64-bit range
      // An invalid port is reported where it stands and leaves the earlier value.
      {{"-p:abc"},
       Continue,
       0,
       "Error: Invalid port: 'abc'\nRunning on default port instead.\n",
       1337,
       "0.0.0.0",
       false},
      {{"-p:8080", "-p:abc", "-l"},
       Continue,
       0,
       "Error: Invalid port: 'abc'\nRunning on default port instead.\n",
       8080,
       "0.0.0.0",
       true},
      {{"-p:0x50", "-p:1 "},
       Continue,
       0,
       "Error: Invalid port: '0x50'\nRunning on default port instead.\n"
       "Error: Invalid port: '1 '\nRunning on default port instead.\n",
       1337,
       "0.0.0.0",
       false},
      // Any value turns logging on.
      {{"--log:false"}, Continue, 0, "", 1337, "0.0.0.0", true},
      {{"-log"}, Continue, 0, "", 1337, "0.0.0.0", true},
      {{"--l"}, Continue, 0, "", 1337, "0.0.0.0", true},
      // The address is taken as given, also empty.
      {{"-a"}, Continue, 0, "", 1337, "", false},
      {{"--address=::1"}, Continue, 0, "", 1337, "::1", false},
      {{"-a:", "127.0.0.1"}, Continue, 0, "", 1337, "127.0.0.1", false},
      // Help and version end the reading; what comes after is not looked at.
      {{"-h", "-p"}, Exit, 0, "USAGE\n\n", 1337, "0.0.0.0", false},
      {{"--help"}, Exit, 0, "USAGE\n\n", 1337, "0.0.0.0", false},
      {{"--h"}, Exit, 0, "USAGE\n\n", 1337, "0.0.0.0", false},  // the prefix does not matter
      {{"-log", "-v"}, Exit, 0, "1.1.1\n", 1337, "0.0.0.0", true},
      {{"-v", "-h"}, Exit, 0, "1.1.1\n", 1337, "0.0.0.0", false},
      {{"-lv"}, Exit, 0, "1.1.1\n", 1337, "0.0.0.0", true},
      {{"-vl"}, Exit, 0, "1.1.1\n", 1337, "0.0.0.0", false},
      {{"--version", "missing"}, Exit, 0, "1.1.1\n", 1337, "0.0.0.0", false},
      // Unknown options, lone dashes and names of the wrong case are ignored with their value.
      {{"-x", "--foo=1", "-P:80", "-", "--", "-H", "--Port:1"},
       Continue,
       0,
       "",
       1337,
       "0.0.0.0",
       false},
  };
  for (const Case& c : cases) {
    CommandLineOutcome outcome = read(c.parameters);
    std::string label = c.parameters.empty() ? "(none)" : c.parameters[0];
    EXPECT_EQ(outcome.action, c.action) << label;
    EXPECT_EQ(outcome.exitStatus, c.status) << label;
    EXPECT_EQ(outcome.output, c.output) << label;
    EXPECT_EQ(outcome.values.port, c.port) << label;
    EXPECT_EQ(outcome.values.address, c.address) << label;
    EXPECT_EQ(outcome.values.logging, c.logging) << label;
    EXPECT_EQ(outcome.values.www, m_root) << label;
  }
}

TEST_F(CommandLineReadingTest, WorkersAreReadLikeThePortAndAnInvalidValueKeepsTheEarlierOne) {
  struct Case {
    std::vector<std::string> parameters;
    unsigned workers;
    std::string output;
  };
  const std::string invalid = "Keeping the number of workers set before.\n";
  const Case cases[] = {
      {{}, 1, ""},  // one loop unless asked
      {{"-w:4"}, 4, ""},
      {{"--workers=1_6"}, 16, ""},
      {{"--workers:", "8"}, 8, ""},
      {{"-w:+2"}, 2, ""},
      {{"-w:0"}, 0, ""},  // one per core, settled at start-up
      {{"-w:256"}, 256, ""},
      // Reported where it stands; the value before it stays.
      {{"-w:3", "-w:abc"}, 3, "Error: Invalid number of workers: 'abc'\n" + invalid},
      {{"-w:-1"}, 1, "Error: Invalid number of workers: '-1'\n" + invalid},
      {{"-w:257"}, 1, "Error: Invalid number of workers: '257'\n" + invalid},
      {{"-w:2 "}, 1, "Error: Invalid number of workers: '2 '\n" + invalid},
      // No value is no number either; reading goes on.
      {{"-w", "-l"}, 1, "Error: Invalid number of workers: ''\n" + invalid},
      {{"-W:4"}, 1, ""},  // names of the wrong case are ignored
  };
  for (const Case& c : cases) {
    CommandLineOutcome outcome = read(c.parameters);
    std::string label = c.parameters.empty() ? "(none)" : c.parameters.back();
    EXPECT_EQ(outcome.action, CommandLineAction::Continue) << label;
    EXPECT_EQ(outcome.values.workers, c.workers) << label;
    EXPECT_EQ(outcome.output, c.output) << label;
  }
}

TEST_F(CommandLineReadingTest, DirectoryArgumentsAreJoinedNormalisedAndChecked) {
  // ROOT stands for the scratch tree, which is also the directory chosen before the reading.
  struct Case {
    std::vector<std::string> parameters;
    std::string www;
    std::string output;
    int status;
  };
  const Case cases[] = {
      {{"a"}, "ROOT/a", "", 0},
      {{"a/"}, "ROOT/a/", "", 0},  // a trailing separator stays
      {{"a//b/./"}, "ROOT/a/b/", "", 0},
      {{"a/b/.."}, "ROOT/a", "", 0},
      {{"a", "b"}, "ROOT/a/b", "", 0},  // the second is looked up inside the first
      {{"a", ".."}, "ROOT", "", 0},
      {{"a/../missing/.."}, "ROOT", "", 0},  // resolved before the disk is asked
      {{"."}, "ROOT", "", 0},
      {{""}, "ROOT", "", 0},
      {{"with blank"}, "ROOT/with blank", "", 0},
      {{"/"}, "/", "", 0},
      {{"//"}, "/", "", 0},
      {{"a", "/"}, "/", "", 0},  // an absolute argument replaces the earlier choice
      {{"missing"}, "ROOT", "Error: Directory 'ROOT/missing' does not exist.\n", 1},
      {{"a", "missing/"}, "ROOT/a", "Error: Directory 'ROOT/a/missing/' does not exist.\n", 1},
      {{"file"}, "ROOT", "Error: Directory 'ROOT/file' does not exist.\n", 1},  // not a dir
      // A relative argument after "--foo" is a directory, not the option's value.
      {{"--foo", "8080"}, "ROOT", "Error: Directory 'ROOT/8080' does not exist.\n", 1},
      // The first ending item wins.
      {{"missing", "-h"}, "ROOT", "Error: Directory 'ROOT/missing' does not exist.\n", 1},
      {{"-h", "missing"}, "ROOT", "USAGE\n\n", 0},
      {{"a", "-v", "missing"}, "ROOT/a", "1.1.1\n", 0},
      {{"/no/such/../dir"}, "ROOT", "Error: Directory '/no/such/../dir' does not exist.\n", 1},
      {{"-p:abc", "missing"},
       "ROOT",
       "Error: Invalid port: 'abc'\nRunning on default port instead.\n"
       "Error: Directory 'ROOT/missing' does not exist.\n",
       1},
  };
  auto expand = [this](std::string text) {
    for (auto at = text.find("ROOT"); at != std::string::npos; at = text.find("ROOT")) {
      text.replace(at, 4, m_root);
    }
    return text;
  };
  for (const Case& c : cases) {
    CommandLineOutcome outcome = read(c.parameters);
    std::string label = c.parameters.back();
    EXPECT_EQ(outcome.output, expand(c.output)) << label;
    EXPECT_EQ(outcome.exitStatus, c.status) << label;
    EXPECT_EQ(outcome.values.www, expand(c.www)) << label;
    bool ends = c.status != 0 || !c.output.empty();
    EXPECT_EQ(outcome.action, ends ? CommandLineAction::Exit : CommandLineAction::Continue)
        << label;
  }
}

TEST_F(CommandLineReadingTest, AnAbsoluteArgumentReplacesTheChoiceAndIsExpanded) {
  CommandLineOutcome outcome = read({"a", m_root + "//a/./b/../b/"});
  EXPECT_EQ(outcome.action, CommandLineAction::Continue);
  EXPECT_EQ(outcome.values.www, m_root + "/a/b/");

  // The message shows an absolute candidate as it was given.
  outcome = read({m_root + "//nothing/../x"});
  EXPECT_EQ(outcome.output, "Error: Directory '" + m_root + "//nothing/../x' does not exist.\n");
  EXPECT_EQ(outcome.exitStatus, 1);
}

TEST_F(CommandLineReadingTest, HostileArgumentsGetTheirMessagesNeverACrash) {
  std::string huge(100 * 1024, 'd');
  CommandLineOutcome outcome = read({huge});
  EXPECT_EQ(outcome.output, "Error: Directory '" + m_root + "/" + huge + "' does not exist.\n");
  EXPECT_EQ(outcome.exitStatus, 1);

  outcome = read({"-p:" + huge});
  EXPECT_EQ(outcome.output,
            "Error: Invalid port: '" + huge + "'\nRunning on default port instead.\n");

  std::string invalidUtf8 = "\xff\xfe\xc3(";
  outcome = read({"-p:" + invalidUtf8, invalidUtf8});
  EXPECT_EQ(outcome.output, "Error: Invalid port: '" + invalidUtf8 +
                                "'\nRunning on default port instead.\n"
                                "Error: Directory '" +
                                m_root + "/" + invalidUtf8 + "' does not exist.\n");

  outcome = read({"-p:123456789012345678901234567890"});
  EXPECT_EQ(outcome.output,
            "Error: Invalid port: '123456789012345678901234567890'\n"
            "Running on default port instead.\n");
  EXPECT_EQ(outcome.values.port, 1337);
}

}  // namespace
}  // namespace dorvale
