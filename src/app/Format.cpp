#include "app/Format.h"

#include "core/Errors.h"

namespace dorvale {
namespace {

struct Placeholder {
  std::size_t length = 0;  // bytes of the format it takes, the dollar sign included
  std::string_view replacement;
};

// The placeholder at format[at], which holds a dollar sign.
Placeholder readPlaceholder(std::string_view format, std::size_t at,
                            std::initializer_list<std::string_view> args) {
  std::size_t end = at + 1;
  if (end < format.size() && format[end] == '$') {
    return {2, format.substr(at, 1)};
  }
  std::size_t number = 0;
  while (end < format.size() && format[end] >= '0' && format[end] <= '9' && number <= args.size()) {
    number = number * 10 + static_cast<std::size_t>(format[end] - '0');
    ++end;
  }
  if (end == at + 1 || number == 0 || number > args.size()) {
    raise(ValueError("invalid format string: no argument for placeholder at position " +
                     std::to_string(at)));
  }
  return {end - at, *(args.begin() + (number - 1))};
}

}  // namespace

void appendFormat(std::string& text, std::string_view format,
                  std::initializer_list<std::string_view> args) {
  // First pass sizes the result, so the text grows once; both passes jump from one dollar
  // sign to the next.
  std::size_t length = text.size() + format.size();
  for (std::size_t at = format.find('$'); at != std::string_view::npos;) {
    Placeholder placeholder = readPlaceholder(format, at, args);
    length += placeholder.replacement.size();
    length -= placeholder.length;
    at = format.find('$', at + placeholder.length);
  }
  text.reserve(length);

  std::size_t copiedUpTo = 0;
  for (std::size_t at = format.find('$'); at != std::string_view::npos;
       at = format.find('$', copiedUpTo)) {
    text.append(format.data() + copiedUpTo, at - copiedUpTo);
    Placeholder placeholder = readPlaceholder(format, at, args);
    text.append(placeholder.replacement);
    copiedUpTo = at + placeholder.length;
  }
  text.append(format.data() + copiedUpTo, format.size() - copiedUpTo);
}

void CompiledFormat::append(std::string& text, std::initializer_list<std::string_view> args) const {
  if (m_highestArgument > args.size()) {
    raise(ValueError("invalid format string: no argument for placeholder $" +
                     std::to_string(m_highestArgument)));
  }
  const std::string_view* arguments = args.begin();
  std::size_t length = text.size();
  for (std::size_t i = 0; i < m_count; ++i) {
    const Piece& piece = m_pieces[i];
    length += piece.argument == 0 ? piece.literal.size() : arguments[piece.argument - 1].size();
  }
  text.reserve(length);
  for (std::size_t i = 0; i < m_count; ++i) {
    const Piece& piece = m_pieces[i];
    text.append(piece.argument == 0 ? piece.literal : arguments[piece.argument - 1]);
  }
}

std::string fillFormat(std::string_view format, std::initializer_list<std::string_view> args) {
  std::string text;
  appendFormat(text, format, args);
  return text;
}

}  // namespace dorvale
