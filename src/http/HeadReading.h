#pragma once

// The head of a request (an optional empty line, the request line, the header lines up to the
// empty line) taken in one pass over the received bytes, as they come: each line is looked at
// where it lies, in the bytes given, and only a line that the bytes of one receive cut in two
// is gathered into a buffer of the connection's. Pure: bytes in, the request record filled,
// no socket and no loop. The line rules are these: a line ends at LF, CR LF, or a CR followed
// by another byte (a run of CRs counts as one); an empty line reads as "\r\n"; a line longer
// than maxLineLength is cut at maxLineLength + 1 bytes.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "http/Request.h"

namespace dorvale {

// Longest request line or header line, its line end not counted.
constexpr std::size_t maxLineLength = 8192;
// Most distinct header names one request may carry.
constexpr std::size_t maxHeaderNames = 10000;
// Most bytes of a request's head: its request line and header lines together, each counted
// with two bytes for its line end. Far above the heads that the limits above are there for
// (10000 short names, or 20000 repeats of one name, come to some 170 KB at most), far below
// what they alone would let a peer make a connection hold: 80 MB of 10000 long names, and no
// bound at all for one name repeated.
constexpr std::size_t maxHeadBytes = 512 * 1024;

// The lines of a stream of bytes given piece by piece. `spill` is the connection's buffer for
// a line cut in two (the caller keeps it from request to request for its storage).
class HeadLines {
 public:
  explicit HeadLines(std::string& spill) : m_spill(spill) { m_spill.clear(); }

  struct Scan {
    std::size_t consumed = 0;  // bytes of the input taken
    bool ended = false;        // whether `line` is a whole line
    // The line, without its end: a view into the input or into the spill buffer, valid until
    // the next call.
    std::string_view line;
  };

  // Takes bytes of `input` up to the end of the current line (or all of them, when it does not
  // end in them); a line ended by a CR at the end of `input` waits for the next byte.
  Scan next(std::string_view input);

 private:
  // Any other: cut in two by the end of `input`, gathered in the spill, or ended by CRs alone.
  Scan nextPiece(std::string_view input);
  Scan ended(std::size_t consumed, std::string_view line);
  Scan afterCarriageReturn(std::string_view input);

  std::string& m_spill;
  bool m_inSpill = false;     // the current line began in an earlier input
  bool m_afterCr = false;     // the current line ended with a CR, and CRs may follow
  bool m_spillStale = false;  // the spill holds the line last returned
};

// Why a head was refused.
enum class HeadFault : std::uint8_t {
  HeadFaultRequestLineTooLong,
  HeadFaultLineTooLong,  // a header line too long, or a head past maxHeadBytes
  HeadFaultTooManyNames,
  HeadFaultUnknownMethod,
  HeadFaultBadRequestLine,
  HeadFaultInvalidLength,
  HeadFaultBlankBeforeColon,
  HeadFaultTransferCoding,
};

// One request's head, read into `request`: its method, target and protocol from the request
// line, and the values of the names the server reads (Connection, Content-Length, Expect);
// other names are only counted. A later line of a name replaces an earlier one.
class HeadReading {
 public:
  enum class Step : std::uint8_t { More, Done, Refused };

  HeadReading(Request& request, std::string& spill) : m_request(request), m_lines(spill) {}

  // Takes the bytes of `input` that belong to the head, until it is done or refused or the
  // bytes run out; how many it took. What follows the head stays for the body and the next
  // request.
  std::size_t take(std::string_view input);

  Step step() const { return m_step; }
  // Whether a line of the head has been taken whole: a wait before that is one for the next
  // request, after it one for the rest of this one.
  bool begun() const { return m_phase != Phase::FirstLine; }
  // Why the head was refused, once step() says so.
  HeadFault fault() const { return m_fault; }
  // The body length that the head's Content-Length lines agree on, if it has any.
  std::optional<std::int64_t> contentLength() const { return m_contentLength; }

 private:
  enum class Phase : std::uint8_t { FirstLine, AfterEmptyLine, HeaderLines };

  Step takeLine(std::string_view line);
  Step takeFirstLine(std::string_view line);
  Step takeHeaderLine(std::string_view line);
  bool takeContentLength(std::string_view value);
  Step refuse(HeadFault fault);

  Request& m_request;
  HeadLines m_lines;
  Step m_step = Step::More;
  Phase m_phase = Phase::FirstLine;
  std::size_t m_headBytes = 0;
  std::optional<std::int64_t> m_contentLength;
  HeadFault m_fault = HeadFault::HeadFaultBadRequestLine;
};

}  // namespace dorvale
