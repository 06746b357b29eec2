#include "http/HeadReading.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace dorvale {
namespace {

using Lines = std::vector<std::string>;

// How the bytes come: all at once, one byte per receive, or in receives of the buffer's size.
enum class Feed { AllAtOnce, OneByteAtATime, InReceives };

// Every whole line of `input` given the way `how` says; a line the input cuts off is dropped,
// as the reader drops it when the peer goes.
Lines linesOf(std::string_view input, Feed how) {
  std::string spill;
  HeadLines lines(spill);
  std::size_t piece = how == Feed::AllAtOnce        ? input.size()
                      : how == Feed::OneByteAtATime ? 1
                                                    : 4000;
  Lines found;
  for (std::size_t begin = 0; begin < input.size(); begin += piece) {
    std::string given(input.substr(begin, piece));  // a buffer of its own, overwritten after
    std::string_view rest = given;
    while (!rest.empty()) {
      HeadLines::Scan scan = lines.next(rest);
      rest.remove_prefix(scan.consumed);
      if (scan.ended) {
        found.emplace_back(scan.line);
      }
    }
    given.assign(given.size(), '?');
  }
  return found;
}

// Lines as short text: a long run of one byte shows as its length, so a failure stays readable.
std::string describe(const Lines& lines) {
  std::string text;
  for (const std::string& line : lines) {
    bool oneByte = line.size() > 16 && line.find_first_not_of(line[0]) == std::string::npos;
    text += oneByte ? std::to_string(line.size()) + " x '" + line[0] + "'" : line;
    text += " | ";
  }
  return text;
}

TEST(HeadReadingTest, LinesEndAtLfCrLfAndLoneCrWithinTheLimit) {
  const std::string limitLine(maxLineLength, 'a');
  const std::string overLimit(maxLineLength + 1, 'a');
  struct Case {
    std::string input;
    Lines expected;
  };
  const Case cases[] = {
      {"abc\r\n", {"abc"}},                  // CR LF
      {"abc\n", {"abc"}},                    // LF alone
      {"\r\n", {"\r\n"}},                    // an empty line gives CR LF
      {"\n", {"\r\n"}},                      // ... also when written as LF
      {"abc\rxyz\n", {"abc", "xyz"}},        // a lone CR ends the line
      {"abc\r\r\r\nxyz\n", {"abc", "xyz"}},  // a run of CRs counts as one
      {"\r\rabc\n", {"\r\n", "abc"}},        // CRs alone make an empty line
      {"ab", {}},                            // cut off mid-line: no line
      {"abc\r", {}},                         // ... also right after a CR
      {"", {}},                              // no byte at all
      {std::string("a\0\xff", 3) + "\n", {std::string("a\0\xff", 3)}},  // bytes as they are
      {limitLine + "\r\n", {limitLine}},                                // exactly the limit: whole
      // Over the limit: limit + 1 bytes, and the rest begins the next line.
      {std::string(9000, 'b') + "\n", {std::string(8193, 'b'), std::string(807, 'b')}},
      {overLimit + "\r\nz\n", {overLimit, "\r\n", "z"}},  // past it: the CR LF is a line
      {std::string(4100, 'c') + "\nd\n", {std::string(4100, 'c'), "d"}},    // two receives
      {std::string(3999, 'e') + "\r\nf\n", {std::string(3999, 'e'), "f"}},  // CR LF cut in two
      // Every ending in one piece, within and across the words the scan reads.
      {"abc\r\ndef\rg\r\r\n\n0123456789abcdefg\r\nh\n",
       {"abc", "def", "g", "\r\n", "0123456789abcdefg", "h"}},
  };
  for (Feed how : {Feed::AllAtOnce, Feed::OneByteAtATime, Feed::InReceives}) {
    for (const Case& c : cases) {
      EXPECT_EQ(describe(linesOf(c.input, how)), describe(c.expected))
          << "input of " << c.input.size() << " bytes, feed " << static_cast<int>(how);
    }
  }
}

TEST(HeadReadingTest, AHeadIsTakenUpToItsEmptyLineAndTheRestLeftForTheBody) {
  Request request;
  std::string spill;
  HeadReading head(request, spill);
  std::string_view bytes = "POST /a?b HTTP/1.1\r\nContent-Length: 4\r\nX: y\r\n\r\nbodyGET";
  EXPECT_EQ(head.take(bytes), bytes.size() - 7);
  EXPECT_EQ(head.step(), HeadReading::Step::Done);
  EXPECT_EQ(request.reqMethod, HttpMethod::HttpPost);
  EXPECT_EQ(request.url.path, "/a");
  EXPECT_EQ(request.protocol.text, "HTTP/1.1");
  EXPECT_EQ(head.contentLength(), 4);
  EXPECT_EQ(request.headers.size(), 2u) << "a name only counted counts";
}

TEST(HeadReadingTest, AHeadTakenOneByteAtATimeGivesTheSameRecord) {
  Request request;
  std::string spill;
  HeadReading head(request, spill);
  std::string_view bytes = "\r\nGET /x HTTP/1.0\r\nConnection: Keep-Alive, a\r\n\r\n";
  std::size_t taken = 0;
  for (std::size_t i = 0; i < bytes.size() && head.step() == HeadReading::Step::More; ++i) {
    EXPECT_EQ(head.begun(), i >= 2) << "only the empty line before it begins no request";
    std::string byte(1, bytes[i]);
    taken += head.take(byte);
  }
  EXPECT_EQ(taken, bytes.size());
  EXPECT_EQ(head.step(), HeadReading::Step::Done);
  EXPECT_EQ(request.url.path, "/x");
  const HeaderValues* connection = request.headers.find("connection");
  ASSERT_NE(connection, nullptr);
  EXPECT_EQ(*connection, (HeaderValues{"Keep-Alive", "a"}));
}

}  // namespace
}  // namespace dorvale
