#include "http/HeadReading.h"

#include <algorithm>

#include "core/AsciiText.h"
#include "core/ByteScan.h"
#include "http/HttpMethod.h"
#include "http/RequestParse.h"

namespace dorvale {
namespace {

constexpr std::string_view emptyLineMarker = "\r\n";

// The line's share of maxHeadBytes.
std::size_t headBytesOf(std::string_view line) {
  return line.size() + 2;
}

std::size_t skipCarriageReturns(std::string_view input, std::size_t pos) {
  while (pos < input.size() && input[pos] == '\r') {
    ++pos;
  }
  return pos;
}

// Takes part `index` of the request line into `request`; the fault of a part that is none.
std::optional<HeadFault> takeRequestLinePart(std::size_t index, std::string_view part,
                                             Request& request) {
  switch (index) {
    case 0: {
      std::optional<HttpMethod> method = findMethod(part);
      if (!method) {
        return HeadFault::HeadFaultUnknownMethod;
      }
      request.reqMethod = *method;
      return std::nullopt;
    }
    case 1:
      parseUri(part, request.url);
      return std::nullopt;
    case 2:
      if (parseProtocol(part, request.protocol)) {
        return std::nullopt;
      }
      return HeadFault::HeadFaultBadRequestLine;
    default:
      return HeadFault::HeadFaultBadRequestLine;
  }
}

// Splits the request line at every single space (an empty part between two spaces counts) and
// takes the parts in order until one is refused.
std::optional<HeadFault> takeRequestLine(std::string_view line, Request& request) {
  std::size_t index = 0;
  for (std::size_t begin = 0;; ++index) {
    std::size_t space = findAnyOf(line.data(), begin, line.size(), ' ');
    std::string_view part = line.substr(begin, space - begin);
    std::optional<HeadFault> fault = takeRequestLinePart(index, part, request);
    if (fault || space == line.size()) {
      return fault;
    }
    begin = space + 1;
  }
}

// The names whose values the server itself reads. Other names are only counted, towards
// maxHeaderNames: neither they nor what a peer writes after them are kept while the request
// is read.
bool valuesAreRead(std::string_view name) {
  return equalsIgnoreCase(name, "connection") || equalsIgnoreCase(name, "content-length") ||
         equalsIgnoreCase(name, "expect");
}

}  // namespace

HeadLines::Scan HeadLines::next(std::string_view input) {
  // The usual line: whole in `input`, ended by LF or CR LF, with nothing gathered before it.
  if (!m_inSpill && !m_afterCr && !m_spillStale) {
    std::size_t stop = std::min(input.size(), maxLineLength + 1);
    std::size_t at = findAnyOf(input.data(), 0, stop, '\r', '\n');
    std::size_t end = at;
    if (at < stop && input[at] == '\n') {
      end = at + 1;
    } else if (at < stop && at + 1 < input.size() && input[at + 1] == '\n') {
      end = at + 2;
    }
    if (end != at) {
      return {end, true, at == 0 ? emptyLineMarker : input.substr(0, at)};
    }
  }
  return nextPiece(input);
}

HeadLines::Scan HeadLines::nextPiece(std::string_view input) {
  if (m_spillStale) {
    m_spill.clear();
    m_spillStale = false;
  }
  if (m_afterCr) {
    return afterCarriageReturn(input);
  }
  // The run of ordinary bytes up to the line end, or to one byte past the limit.
  std::size_t stop = std::min(input.size(), maxLineLength + 1 - m_spill.size());
  std::size_t at = findAnyOf(input.data(), 0, stop, '\r', '\n');
  std::string_view content = input.substr(0, at);
  if (at == stop) {
    if (m_spill.size() + at > maxLineLength) {
      return ended(at, content);
    }
    m_spill.append(content);
    m_inSpill = true;
    return {at, false, {}};
  }
  if (input[at] == '\n') {
    return ended(at + 1, content);
  }
  // A CR: the line ends at the first byte after it that is no CR, and takes it if it is a LF.
  std::size_t after = skipCarriageReturns(input, at + 1);
  if (after < input.size()) {
    return ended(input[after] == '\n' ? after + 1 : after, content);
  }
  m_spill.append(content);
  m_inSpill = true;
  m_afterCr = true;
  return {after, false, {}};
}

HeadLines::Scan HeadLines::afterCarriageReturn(std::string_view input) {
  std::size_t after = skipCarriageReturns(input, 0);
  if (after == input.size()) {
    return {after, false, {}};
  }
  m_afterCr = false;
  return ended(input[after] == '\n' ? after + 1 : after, {});
}

HeadLines::Scan HeadLines::ended(std::size_t consumed, std::string_view content) {
  std::string_view line = content;
  if (m_inSpill) {
    // The one copy of a line: the receive that brought its start has been overwritten.
    m_spill.append(content);
    line = m_spill;
    m_inSpill = false;
    m_spillStale = true;
  }
  return {consumed, true, line.empty() ? emptyLineMarker : line};
}

std::size_t HeadReading::take(std::string_view input) {
  std::size_t taken = 0;
  while (m_step == Step::More && taken < input.size()) {
    HeadLines::Scan scan = m_lines.next(input.substr(taken));
    taken += scan.consumed;
    if (scan.ended) {
      m_step = takeLine(scan.line);
    }
  }
  return taken;
}

HeadReading::Step HeadReading::takeLine(std::string_view line) {
  return m_phase == Phase::HeaderLines ? takeHeaderLine(line) : takeFirstLine(line);
}

HeadReading::Step HeadReading::takeFirstLine(std::string_view line) {
  if (line.size() > maxLineLength) {
    return refuse(HeadFault::HeadFaultRequestLineTooLong);
  }
  if (line == emptyLineMarker && m_phase == Phase::FirstLine) {
    m_phase = Phase::AfterEmptyLine;
    return Step::More;
  }
  m_phase = Phase::HeaderLines;
  m_headBytes = headBytesOf(line);
  std::optional<HeadFault> fault = takeRequestLine(line, m_request);
  return fault ? refuse(*fault) : Step::More;
}

HeadReading::Step HeadReading::takeHeaderLine(std::string_view line) {
  if (line.size() > maxLineLength) {
    return refuse(HeadFault::HeadFaultLineTooLong);
  }
  if (line == emptyLineMarker) {
    return Step::Done;
  }
  m_headBytes += headBytesOf(line);
  if (m_headBytes > maxHeadBytes) {
    return refuse(HeadFault::HeadFaultLineTooLong);
  }
  HeaderLine header = splitHeaderLine(line);
  if (header.blankBeforeColon) {
    return refuse(HeadFault::HeadFaultBlankBeforeColon);
  }
  if (equalsIgnoreCase(header.name, "transfer-encoding")) {
    return refuse(HeadFault::HeadFaultTransferCoding);
  }
  if (equalsIgnoreCase(header.name, "content-length") && !takeContentLength(header.value)) {
    return refuse(HeadFault::HeadFaultInvalidLength);
  }
  if (valuesAreRead(header.name)) {
    appendHeaderValues(header, m_request.headers.reset(header.name));
  } else {
    // Only counted: an entry of its own for each of thousands of names would make the
    // connection hold some fifteen times the bytes the peer sent.
    m_request.headers.countName(header.name);
  }
  if (m_request.headers.size() > maxHeaderNames) {
    return refuse(HeadFault::HeadFaultTooManyNames);
  }
  return Step::More;
}

// Several lines count as one only when they declare the same length.
bool HeadReading::takeContentLength(std::string_view value) {
  std::optional<std::int64_t> length = parseContentLength(value);
  if (!length || (m_contentLength && *m_contentLength != *length)) {
    return false;
  }
  m_contentLength = length;
  return true;
}

HeadReading::Step HeadReading::refuse(HeadFault fault) {
  m_fault = fault;
  return Step::Refused;
}

}  // namespace dorvale
