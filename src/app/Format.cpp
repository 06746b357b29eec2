/*
 * Fills a format already split into pieces, measuring the result first and copying second, so that
 * the text needs at most one new allocation.
 */
#include "app/Format.h"

#include "core/Errors.h"

namespace dorvale {

void CompiledFormat::append(std::string& text, std::initializer_list<std::string_view> args) const {
  // Checked before `text` is touched, so a failure leaves it unchanged. Surplus arguments are
  // accepted, which h_pageAround relies on.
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
  // This may move the buffer of `text`, so no argument may view it.
  text.reserve(length);
  for (std::size_t i = 0; i < m_count; ++i) {
    const Piece& piece = m_pieces[i];
    text.append(piece.argument == 0 ? piece.literal : arguments[piece.argument - 1]);
  }
}

std::string fillFormat(const CompiledFormat& format, std::initializer_list<std::string_view> args) {
  std::string text;
  format.append(text, args);
  return text;
}

}  // namespace dorvale
