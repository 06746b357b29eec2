#include "app/CommandLine.h"

#include <limits>

#include "app/DirectoryArgument.h"
#include "app/Format.h"
#include "app/Paths.h"
#include "app/Settings.h"
#include "core/AsciiText.h"

namespace dorvale {
namespace {

bool isBlank(char c) {
  return c == ' ' || c == '\t';
}

bool isValueMark(char c) {
  return c == ':' || c == '=';
}

// Walks the parameters one item at a time. Between calls it remembers where the next item
// starts: at a fresh parameter, inside a run of short options, or after blanks inside one.
class ItemReader {
 public:
  explicit ItemReader(std::span<const std::string> parameters) : m_parameters(parameters) {}

  // A call may stop in the middle of a parameter. For "-ab:7" the first call returns a and leaves
  // m_position at 2; the second returns b with the value 7 and finishes the parameter.
  std::optional<CommandLineItem> next() {
    while (m_index < m_parameters.size()) {
      const std::string& parameter = m_parameters[m_index];
      if (m_mode == Mode::ShortRun) {
        if (m_position < parameter.size()) {
          return readShort(parameter);
        }
        finishParameter();
        continue;
      }
      std::size_t start = skipBlanks(parameter, m_position);
      if (start < parameter.size() && parameter[start] == '-') {
        if (start + 1 < parameter.size() && parameter[start + 1] == '-') {
          // A bare "--" becomes a long option with an empty name, not an end of the options: the
          // parameters after it are read as usual.
          return readLong(parameter, start + 2);
        }
        m_position = start + 1;
        if (m_position == parameter.size()) {
          finishParameter();
          return CommandLineItem{ItemKind::ShortOption, "", ""};  // a lone "-"
        }
        m_mode = Mode::ShortRun;
        return readShort(parameter);
      }
      // `parameter` refers into the caller's array, so it stays usable after the index has moved
      // on. The argument keeps its leading blanks, which were skipped only to look for a "-".
      finishParameter();
      return CommandLineItem{ItemKind::Argument, parameter, ""};
    }
    return std::nullopt;
  }

 private:
  enum class Mode { Fresh, ShortRun };

  static std::size_t skipBlanks(const std::string& text, std::size_t position) {
    while (position < text.size() && isBlank(text[position])) {
      ++position;
    }
    return position;
  }

  // m_position and m_mode describe the parameter at m_index, so all three change together; a stale
  // position would start the next parameter in its middle.
  void finishParameter() {
    ++m_index;
    m_position = 0;
    m_mode = Mode::Fresh;
  }

  // The value after a ":" or "=" at `position`: the rest of the parameter, or, when nothing of
  // it remains, the whole next parameter, used up here.
  std::string takeValue(const std::string& parameter, std::size_t position) {
    position = skipBlanks(parameter, position + 1);
    finishParameter();
    if (position < parameter.size()) {
      return parameter.substr(position);
    }
    // The next parameter is taken even if it begins with "-": "-p:" followed by "-l" gives p the
    // value "-l", and logging stays as it was. With no parameter left the value is empty, just as
    // if no mark had been given.
    if (m_index < m_parameters.size()) {
      std::string value = m_parameters[m_index];
      finishParameter();
      return value;
    }
    return "";
  }

  CommandLineItem readLong(const std::string& parameter, std::size_t position) {
    std::string name;
    if (position < parameter.size() && parameter[position] == '"') {
      std::size_t close = parameter.find('"', position + 1);
      // Quotes let a name hold blanks, ":" or "=". Without a closing quote the name runs to the
      // end of the parameter, which leaves no room for a value.
      std::size_t end = close == std::string::npos ? parameter.size() : close;
      name = parameter.substr(position + 1, end - position - 1);
      position = close == std::string::npos ? parameter.size() : close + 1;
    } else {
      std::size_t end = position;
      while (end < parameter.size() && !isBlank(parameter[end]) && !isValueMark(parameter[end])) {
        ++end;
      }
      name = parameter.substr(position, end - position);
      position = end;
    }
    // Blanks may stand on both sides of the mark within one parameter: "--port = 80" gives port
    // the value "80".
    position = skipBlanks(parameter, position);
    if (position < parameter.size() && isValueMark(parameter[position])) {
      return CommandLineItem{ItemKind::LongOption, std::move(name), takeValue(parameter, position)};
    }
    // Whatever follows a long option without ":" or "=" is ignored.
    finishParameter();
    return CommandLineItem{ItemKind::LongOption, std::move(name), ""};
  }

  // Needs m_position to be inside the parameter, on the option's letter. Leaves the reader at the
  // next letter, at a fresh item, or at the next parameter.
  CommandLineItem readShort(const std::string& parameter) {
    std::string name(1, parameter[m_position]);
    std::size_t afterName = m_position + 1;
    std::size_t position = skipBlanks(parameter, afterName);
    if (position < parameter.size() && isValueMark(parameter[position])) {
      // NOTE: "-a:" with nothing after it takes the next parameter as its value, as the long
      // form "--address:" does.
      return CommandLineItem{ItemKind::ShortOption, std::move(name),
                             takeValue(parameter, position)};
    }
    if (position >= parameter.size()) {
      finishParameter();
    } else if (position > afterName) {
      // After blanks the rest reads as a fresh item: an option if it starts with "-", else the
      // whole parameter as an argument.
      m_mode = Mode::Fresh;
      m_position = position;
    } else {
      m_position = position;
    }
    return CommandLineItem{ItemKind::ShortOption, std::move(name), ""};
  }

  std::span<const std::string> m_parameters;
  std::size_t m_index = 0;
  std::size_t m_position = 0;
  Mode m_mode = Mode::Fresh;
};

// Either name matches with one dash or two, so "--p:80" works like "-p:80". A single dash still
// yields single letters: "-port" arrives as p, o, r and t, and its p has no value. Upper and lower
// case differ.
bool isOption(const CommandLineItem& item, std::string_view shortName, std::string_view longName) {
  return item.kind != ItemKind::Argument && (item.key == shortName || item.key == longName);
}

// Takes the outcome over and appends to its output, so messages gathered from earlier items are
// printed ahead of the last one.
CommandLineOutcome exitWith(CommandLineOutcome outcome, int status, std::string_view message) {
  outcome.action = CommandLineAction::Exit;
  outcome.exitStatus = status;
  outcome.output += message;
  outcome.output += '\n';
  return outcome;
}

}  // namespace

std::vector<CommandLineItem> readItems(std::span<const std::string> parameters) {
  std::vector<CommandLineItem> items;
  ItemReader reader(parameters);
  while (std::optional<CommandLineItem> item = reader.next()) {
    items.push_back(std::move(*item));
  }
  return items;
}

std::optional<std::int64_t> parseInt(std::string_view text) {
  bool negative = !text.empty() && text[0] == '-';
  std::size_t start = !text.empty() && (text[0] == '+' || text[0] == '-') ? 1 : 0;
  DecimalRun run = readDecimalRun(text, start, DigitGroups::Allowed);
  // 2^63 is the magnitude of the lowest value alone.
  constexpr auto largest = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  if (run.consumed == 0 || start + run.consumed != text.size() ||
      run.value > largest + (negative ? 1 : 0)) {
    return std::nullopt;
  }
  if (negative) {
    return static_cast<std::int64_t>(0 - run.value);
  }
  return static_cast<std::int64_t>(run.value);
}

std::string usageText() {
  // The defaults are fixed texts: the usage says 1337 and 0.0.0.0 whatever options are given.
  constexpr std::string_view usageFormat =
      " $1 v$2 - $3\n"
      "  Copyright (c) 2026 $4\n"
      "\n"
      "  Usage:\n"
      "    dorvale [-p:port] [directory]\n"
      "\n"
      "  Arguments:\n"
      "    directory      The directory to serve (default: current directory).\n"
      "\n"
      "  Options:\n"
      "    -p, --port     The port to listen to (default: $5).\n"
      "    -a, --address  The address to listen to (default: $6). If the specified port is\n"
      "                   unavailable, the number will be incremented until an available port "
      "is found.\n";
  return fillFormat(usageFormat, {productName, productVersion, productDescription,
                                  "the Dorvale developers", "1337", "0.0.0.0"});
}

CommandLineOutcome readCommandLine(std::span<const std::string> parameters, StartupValues initial,
                                   std::string_view usage) {
  CommandLineOutcome outcome;
  outcome.values = std::move(initial);
  // Refers into `outcome`, so it must not be used once `outcome` has been moved into exitWith;
  // each such call returns at once.
  StartupValues& values = outcome.values;
  ItemReader reader(parameters);
  // An option that matches no branch below is dropped without a message.
  while (std::optional<CommandLineItem> item = reader.next()) {
    if (item->kind == ItemKind::Argument) {
      // Relative arguments add up: starting from /srv, "a" and then "b" choose /srv/a/b if both
      // directories exist. An absolute one replaces what was chosen before.
      std::string candidate =
          isAbsolutePath(item->key) ? item->key : joinDirectoryArgument(values.www, item->key);
      if (!dirExists(candidate)) {
        std::string message = "Error: Directory '";
        message += candidate;
        message += "' does not exist.";
        return exitWith(std::move(outcome), 1, message);
      }
      values.www = expandFilename(candidate);
    } else if (isOption(*item, "l", "log")) {
      values.logging = true;
    } else if (isOption(*item, "h", "help")) {
      return exitWith(std::move(outcome), 0, usage);
    } else if (isOption(*item, "v", "version")) {
      return exitWith(std::move(outcome), 0, productVersion);
    } else if (isOption(*item, "a", "address")) {
      // Stored without a test; a bare "-a" replaces the address with an empty text.
      values.address = item->value;
    } else if (isOption(*item, "p", "port")) {
      if (item->value.empty()) {
        return exitWith(std::move(outcome), 2, "Port not set.");
      }
      if (std::optional<std::int64_t> port = parseInt(item->value)) {
        values.port = *port;
      } else {
        outcome.output += "Error: Invalid port: '";
        outcome.output += item->value;
        outcome.output += "'\n";
        outcome.output += "Running on default port instead.\n";
      }
    } else if (isOption(*item, "w", "workers")) {
      std::optional<std::int64_t> workers = parseInt(item->value);
      // Both bounds are tested on the signed number before the cast, so -1 cannot wrap round to a
      // huge count. 0 and 256 are accepted; a missing value fails in parseInt and lands in the
      // message below.
      if (workers && *workers >= 0 && *workers <= maxWorkers) {
        values.workers = static_cast<unsigned>(*workers);
      } else {
        outcome.output += "Error: Invalid number of workers: '";
        outcome.output += item->value;
        outcome.output += "'\n";
        outcome.output += "Keeping the number of workers set before.\n";
      }
    }
  }
  return outcome;
}

}  // namespace dorvale
