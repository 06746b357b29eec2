// The command-line item reader on arbitrary parameters: the input split at NUL bytes, one
// parameter per piece. What must hold: the reading ends; every key and value of an item is
// text of one parameter (an argument's key a whole one); parseInt accepts exactly an optional
// sign and digits with underscores after the first digit, in range; and readCommandLine,
// when no argument sends it to the file system, decides what the items say.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/CommandLine.h"

namespace dorvale {
namespace {

// Caps the pieces taken from one input. Whatever follows the 32nd piece is dropped.
constexpr std::size_t mostParameters = 32;

// Aborting is what makes a broken property visible to the fuzzer as a crash. The precision lets
// `text` go without a terminator, though printing still stops at a NUL inside it.
[[noreturn]] void violated(const char* what, std::string_view text) {
  std::fprintf(stderr, "property violated: %s [%.*s]\n", what, static_cast<int>(text.size()),
               text.data());
  std::abort();
}

// The result is never empty, which the later calls to parameters.front() depend on: an empty input
// gives one empty parameter, and "a\0" gives "a" and "".
std::vector<std::string> splitParameters(std::string_view input) {
  std::vector<std::string> parameters;
  std::size_t position = 0;
  while (parameters.size() < mostParameters) {
    std::size_t end = input.find('\0', position);
    // When no NUL is left, `end` is npos and the count is huge, so substr clamps it to the rest of
    // the input. After a trailing NUL, `position` equals the size, which substr still accepts.
    parameters.emplace_back(input.substr(position, end - position));
    if (end == std::string_view::npos) {
      break;
    }
    position = end + 1;
  }
  return parameters;
}

bool insideSomeParameter(std::string_view text, const std::vector<std::string>& parameters) {
  for (const std::string& parameter : parameters) {
    if (parameter.find(text) != std::string::npos) {
      return true;
    }
  }
  // Reached with empty text only when there are no parameters, since find("") succeeds in any
  // string.
  return text.empty();
}

void checkItems(const std::vector<std::string>& parameters) {
  std::vector<CommandLineItem> items = readItems(parameters);
  std::size_t characters = 0;
  for (const std::string& parameter : parameters) {
    // The extra one leaves room for an item from an empty parameter: "-ab" and "" allow 4 + 1 = 5
    // items.
    characters += parameter.size() + 1;
  }
  if (items.size() > characters) {
    violated("more items than characters", parameters.front());
  }
  for (const CommandLineItem& item : items) {
    if (item.kind == ItemKind::Argument &&
        std::find(parameters.begin(), parameters.end(), item.key) == parameters.end()) {
      violated("an argument is not a whole parameter", item.key);
    }
    if (!insideSomeParameter(item.key, parameters) ||
        !insideSomeParameter(item.value, parameters)) {
      violated("an item holds text of no parameter", item.key);
    }
  }
}

// What parseInt must answer, worked out digit by digit in a wider type.
std::optional<std::int64_t> expectedInt(std::string_view text) {
  std::size_t position = 0;
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    position = 1;
  }
  // Refuses an empty text, a lone sign and a leading underscore as in "+_1". Later underscores are
  // skipped, so "1__2_" reads as 12.
  if (position == text.size() || text[position] < '0' || text[position] > '9') {
    return std::nullopt;
  }
  __int128 magnitude = 0;
  for (; position < text.size(); ++position) {
    char c = text[position];
    if (c == '_') {
      continue;
    }
    if (c < '0' || c > '9') {
      return std::nullopt;
    }
    magnitude = magnitude * 10 + (c - '0');
    // Stops long digit runs from overflowing the wider type. Past 2^64 the answer is nullopt
    // whatever follows.
    if (magnitude > static_cast<__int128>(1) << 64) {
      return std::nullopt;
    }
  }
  // Negating before the range test lets -9223372036854775808 through, although its magnitude
  // exceeds the largest int64.
  __int128 value = negative ? -magnitude : magnitude;
  if (value < std::numeric_limits<std::int64_t>::min() ||
      value > std::numeric_limits<std::int64_t>::max()) {
    return std::nullopt;
  }
  return static_cast<std::int64_t>(value);
}

void checkParseInt(std::string_view text) {
  if (parseInt(text) != expectedInt(text)) {
    violated("parseInt disagrees with the digits", text);
  }
}

// Without arguments, readCommandLine's outcome follows from the items alone.
void checkReading(const std::vector<std::string>& parameters) {
  std::vector<CommandLineItem> items = readItems(parameters);
  for (const CommandLineItem& item : items) {
    if (item.kind == ItemKind::Argument) {
      return;
    }
  }
  StartupValues expected;
  expected.www = "/nonexistent-start";
  CommandLineAction action = CommandLineAction::Continue;
  int status = 0;
  // Items apply in order, so a later address or port replaces an earlier one, and the first item
  // that ends the program hides those after it. Other keys change nothing.
  for (const CommandLineItem& item : items) {
    auto is = [&item](std::string_view shortName, std::string_view longName) {
      return item.key == shortName || item.key == longName;
    };
    if (is("l", "log")) {
      expected.logging = true;
    } else if (is("h", "help") || is("v", "version")) {
      action = CommandLineAction::Exit;
      break;
    } else if (is("a", "address")) {
      expected.address = item.value;
    } else if (is("p", "port")) {
      if (item.value.empty()) {
        action = CommandLineAction::Exit;
        status = 2;
        break;
      }
      // A port that does not parse keeps the one set before: 8080 followed by "abc" stays 8080.
      expected.port = expectedInt(item.value).value_or(expected.port);
    }
  }
  StartupValues initial;
  initial.www = expected.www;
  CommandLineOutcome outcome = readCommandLine(parameters, initial, "usage");
  if (outcome.action != action || outcome.exitStatus != status) {
    violated("readCommandLine ended otherwise than its items say", parameters.front());
  }
  // Values are compared only when the program would go on; after an exit just the action and
  // status count.
  if (action == CommandLineAction::Continue &&
      (outcome.values.port != expected.port || outcome.values.address != expected.address ||
       outcome.values.logging != expected.logging || outcome.values.www != expected.www)) {
    violated("readCommandLine took other values than its items say", parameters.front());
  }
}

}  // namespace
}  // namespace dorvale

// Each input goes through all three checks. A failure aborts, so returning 0 means that every
// property held.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace dorvale;
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> parameters = splitParameters(input);
  checkItems(parameters);
  for (const std::string& parameter : parameters) {
    checkParseInt(parameter);
  }
  checkReading(parameters);
  return 0;
}
