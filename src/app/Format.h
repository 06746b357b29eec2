#pragma once

// Texts built from fixed formats with numbered placeholders: "$1" is the first argument, "$2"
// the second, and so on; "$$" stands for one dollar sign. A format is taken apart when the
// program is compiled, so a malformed one does not compile, and filling it inserts every
// argument as it stands: an argument is never scanned for placeholders itself.

#include <array>
#include <cstddef>
#include <initializer_list>
#include <stdexcept>
#include <string>
#include <string_view>

namespace dorvale {

class CompiledFormat {
 public:
  // Not explicit: a format written where a CompiledFormat is wanted is taken apart there.
  consteval CompiledFormat(const char* format) : CompiledFormat(std::string_view(format)) {}
  consteval CompiledFormat(std::string_view format) {
    std::size_t literalStart = 0;
    std::size_t at = 0;
    while (at < format.size()) {
      if (format[at] != '$') {
        ++at;
        continue;
      }
      addLiteral(format.substr(literalStart, at - literalStart));
      if (at + 1 < format.size() && format[at + 1] == '$') {
        addLiteral(format.substr(at, 1));
        at += 2;
      } else {
        std::size_t number = 0;
        std::size_t end = at + 1;
        while (end < format.size() && format[end] >= '0' && format[end] <= '9') {
          number = number * 10 + static_cast<std::size_t>(format[end] - '0');
          if (number > 99) {
            throw std::logic_error("placeholder number out of range");
          }
          ++end;
        }
        if (number == 0) {
          throw std::logic_error("a dollar sign without a placeholder number");
        }
        addPiece(Piece{{}, number});
        m_highestArgument = number > m_highestArgument ? number : m_highestArgument;
        at = end;
      }
      literalStart = at;
    }
    addLiteral(format.substr(literalStart));
  }

  // Appends the format to `text` with its placeholders replaced by `args`. A placeholder
  // without an argument raises ValueError: formats are constants of the program, so that is a
  // fault of the program.
  void append(std::string& text, std::initializer_list<std::string_view> args) const;

  // The same text, with `fill(n, text)` appending argument n in its place: for arguments
  // cheaper to write straight into the text than to build on their own first.
  template <class Fill>
  void appendWith(std::string& text, Fill&& fill) const {
    for (std::size_t i = 0; i < m_count; ++i) {
      if (m_pieces[i].argument == 0) {
        text.append(m_pieces[i].literal);
      } else {
        fill(m_pieces[i].argument, text);
      }
    }
  }

 private:
  struct Piece {
    std::string_view literal;
    std::size_t argument = 0;  // 1 for "$1"; 0 for a literal
  };

  consteval void addLiteral(std::string_view literal) {
    if (!literal.empty()) {
      addPiece(Piece{literal, 0});
    }
  }
  consteval void addPiece(Piece piece) {
    if (m_count == m_pieces.size()) {
      throw std::logic_error("too many pieces in a compiled format");
    }
    m_pieces[m_count++] = piece;
  }

  std::array<Piece, 16> m_pieces{};
  std::size_t m_count = 0;
  std::size_t m_highestArgument = 0;
};

// `format` with its placeholders replaced by `args`, as append gives it.
std::string fillFormat(const CompiledFormat& format, std::initializer_list<std::string_view> args);

}  // namespace dorvale
