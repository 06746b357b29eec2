#pragma once

// Reading the command line: the parameters split into items, the option table, port values and
// directory arguments. The reading prints and exits nothing itself; it returns what start-up
// must print and whether the program goes on.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace dorvale {

enum class ItemKind { Argument, LongOption, ShortOption };

// One item of the command line. An argument's `key` is its whole parameter; an option's `key`
// is its name (without dashes) and `value` its value, both possibly empty.
struct CommandLineItem {
  ItemKind kind = ItemKind::Argument;
  std::string key;
  std::string value;

  bool operator==(const CommandLineItem&) const = default;
};

// Splits `parameters` (the arguments after the program name) into items, left to right.
// Options: "--name", "--name:value", "--name=value", "--name:" then the value as the next
// parameter; "-abc" as the short options a, b and c; "-p:value". Pure.
std::vector<CommandLineItem> readItems(std::span<const std::string> parameters);

// The whole of `text` as a signed 64-bit integer: an optional sign, then decimal digits, each
// digit optionally followed by underscores. Nothing else, no blanks; empty when invalid or out
// of range.
std::optional<std::int64_t> parseInt(std::string_view text);

// The values the command line decides, before start-up finds the real port.
struct StartupValues {
  std::string www;  // the directory chosen so far
  std::int64_t port = 1337;
  std::string address = "0.0.0.0";
  bool logging = false;
  // Event loops to run, each on a thread of its own; 0 for one per core the process may use.
  unsigned workers = 1;
};

// The most loops the workers option accepts.
inline constexpr unsigned maxWorkers = 256;

enum class CommandLineAction { Continue, Exit };

// What reading the command line came to. `output` is the text for standard output, every
// message already ended by a line feed; it is printed before start-up goes on or exits.
struct CommandLineOutcome {
  CommandLineAction action = CommandLineAction::Continue;
  int exitStatus = 0;
  StartupValues values;
  std::string output;
};

// The usage text, each of its lines ended by a line feed.
std::string usageText();

// Reads `parameters` item by item, starting from `initial`. Help, version, an empty port and a
// directory that does not exist end the reading at their item with `CommandLineAction::Exit`.
// Looks at the file system only to test that a directory argument names a directory.
CommandLineOutcome readCommandLine(std::span<const std::string> parameters, StartupValues initial,
                                   std::string_view usage);

}  // namespace dorvale
