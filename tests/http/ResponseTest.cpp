#include "http/Response.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "http/HttpMethod.h"
#include "support/LoopRunner.h"
#include "support/SocketPair.h"
#include "support/TempTree.h"

namespace dorvale {
namespace {

using Messages = std::vector<std::string>;

// A GET in HTTP/1.1 without a Connection header: kept alive, answered with a body.
Request keptGet(const AsyncSocketRef& client) {
  // The tests change single fields of this record through a prepare function, so its values are
  // the base for the expected wire texts.
  Request request;
  request.client = client;
  request.reqMethod = HttpMethod::HttpGet;
  request.protocol = Protocol{"HTTP/1.1", 1, 1};
  // Has to be set, because a record left at its defaults is answered with "Connection: close".
  request.keepAlive = KeepAlive::Keep;
  return request;
}

// What one answer put on the wire, one string per send call.
Messages wireOf(const std::function<Future<void>(const Request&)>& answer,
                const std::function<void(Request&)>& prepare = {}) {
  // A packet socket hands over one message per send, so a head and a body sent apart would come
  // back as two strings.
  SocketPair pair = newPacketPair();
  Request request = keptGet(pair.socket);
  // An empty function means that the record stays as keptGet() made it.
  if (prepare) {
    prepare(request);
  }
  // The record is a local that lives until the answer has finished, so the answer may refer to it
  // while it runs.
  Future<void> sent = answer(request);
  EXPECT_TRUE(runUntilFinished(sent));
  EXPECT_FALSE(failed(sent));
  // Nothing is read before the answer is finished, so an answer tested this way has to fit into
  // the socket's buffer.
  return readMessages(pair.peer.get());
}

TEST(ResponseTest, RespondWritesStatusHeadersLengthAndContentInOneSend) {
  std::vector<HeaderPair> oneHeader = {{"content-type", "text/plain"}};
  std::vector<HeaderPair> twoValues = {{"x-a", "1"}, {"x-a", "2"}};
  std::vector<HeaderPair> ownLength = {{"content-length", "99"}};
  struct Case {
    std::function<Future<void>(const Request&)> answer;
    std::string wire;
  };
  const Case cases[] = {
      // a header line: the name goes out as given
      {[&](const Request& r) { return respond(r, 200, "abc", oneHeader); },
       "HTTP/1.1 200 OK\r\ncontent-type: text/plain\r\nContent-Length: 3\r\n\r\nabc"},
      // no header lines: status, length, content
      {[&](const Request& r) { return respond(r, 200, "abc"); },
       "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nabc"},
      // a code without reason phrase
      {[&](const Request& r) { return respond(r, 402, "x"); },
       "HTTP/1.1 402\r\nContent-Length: 1\r\n\r\nx"},
      // empty content: a length of 0 and nothing after the empty line
      {[&](const Request& r) { return respond(r, 404, ""); },
       "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n"},
      // two values under one name: two lines in value order
      {[&](const Request& r) { return respond(r, 200, "", twoValues); },
       "HTTP/1.1 200 OK\r\nx-a: 1\r\nx-a: 2\r\nContent-Length: 0\r\n\r\n"},
      // a length of its own goes out unchecked, and no second one
      {[&](const Request& r) { return respond(r, 200, "abc", ownLength); },
       "HTTP/1.1 200 OK\r\ncontent-length: 99\r\n\r\nabc"},
      // the error answer: status text as body
      {[&](const Request& r) { return respondError(r, 400, KeepAlive::Keep); },
       "HTTP/1.1 400 Bad Request\r\nContent-Length: 15\r\n\r\n400 Bad Request"},
      {[&](const Request& r) { return respondError(r, 413, KeepAlive::Keep); },
       "HTTP/1.1 413 Request Entity Too Large\r\nContent-Length: 28\r\n\r\n"
       "413 Request Entity Too Large"},
      // the status-only answer
      {[&](const Request& r) { return sendStatus(r.client, "100 Continue"); },
       "HTTP/1.1 100 Continue\r\n\r\n"},
      // ... whose status line ends even when the status given is empty
      {[&](const Request& r) { return sendStatus(r.client, ""); }, "HTTP/1.1 \r\n\r\n"},
      // a code with a reason but an own length: the whole line from the table
      {[&](const Request& r) { return respond(r, 505, "", ownLength); },
       "HTTP/1.1 505 HTTP Version Not Supported\r\ncontent-length: 99\r\n\r\n"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(wireOf(c.answer), Messages{c.wire});
  }
}

TEST(ResponseTest, TheHeadAnnouncesTheConnectionsFateAndHeadGetsNoBody) {
  // The fate is the reader's decision, kept in the record; the answer only announces it.
  auto fate = [](std::int64_t major, std::int64_t minor, KeepAlive after) {
    return [=](Request& r) {
      r.protocol = Protocol{"HTTP/x", major, minor};
      r.keepAlive = after;
    };
  };
  auto version = [](std::int64_t major, std::int64_t minor) {
    return [=](Request& r) { r.protocol = Protocol{"HTTP/x", major, minor}; };
  };
  auto head = [](Request& r) { r.reqMethod = HttpMethod::HttpHead; };
  std::vector<HeaderPair> type = {{"content-type", "text/html"}};
  struct Case {
    const char* what;
    std::function<Future<void>(const Request&)> answer;
    std::function<void(Request&)> prepare;
    std::string wire;
  };
  const Case cases[] = {
      {"HTTP/1.0 closed after the answer",
       [&](const Request& r) { return respond(r, 200, "abc", type); }, fate(1, 0, KeepAlive::Close),
       "HTTP/1.1 200 OK\r\ncontent-type: text/html\r\nContent-Length: 3\r\n"
       "Connection: close\r\n\r\nabc"},
      {"HTTP/1.0 kept, which that version does not assume",
       [](const Request& r) { return respond(r, 200, "abc"); }, fate(1, 0, KeepAlive::Keep),
       "HTTP/1.1 200 OK\r\nContent-Length: 3\r\nConnection: keep-alive\r\n\r\nabc"},
      {"HTTP/1.1 closed", [](const Request& r) { return respond(r, 200, "abc"); },
       fate(1, 1, KeepAlive::Close),
       "HTTP/1.1 200 OK\r\nContent-Length: 3\r\nConnection: close\r\n\r\nabc"},
      {"upgrade is not taken up: closed", [](const Request& r) { return respond(r, 200, "abc"); },
       fate(1, 1, KeepAlive::Upgrade),
       "HTTP/1.1 200 OK\r\nContent-Length: 3\r\nConnection: close\r\n\r\nabc"},
      {"a file answer announces the same",
       [](const Request& r) {
         return respondFile(r, 200, {}, OwnedFd(::open("/dev/null", O_RDONLY)), 0);
       },
       [](Request& r) {
         r.reqMethod = HttpMethod::HttpHead;
         r.keepAlive = KeepAlive::Close;
       },
       "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"},
      {"a record whose decision was never taken: closed",
       [](const Request& r) { return respond(r, 200, "abc"); },
       [](Request& r) {
         Request fresh;
         fresh.client = r.client;
         fresh.reqMethod = HttpMethod::HttpGet;
         r = fresh;
       },
       "HTTP/1.1 200 OK\r\nContent-Length: 3\r\nConnection: close\r\n\r\nabc"},
      {"a refusal that closes, whatever the request asked",
       [](const Request& r) { return respondError(r, 413, KeepAlive::Close); },
       {},
       "HTTP/1.1 413 Request Entity Too Large\r\nContent-Length: 28\r\n"
       "Connection: close\r\n\r\n413 Request Entity Too Large"},
      {"a refusal that keeps an HTTP/1.0 connection, whatever the request asked",
       [](const Request& r) {
         return respond(r, 411, "Content-Length required.", KeepAlive::Keep);
       },
       version(1, 0),
       "HTTP/1.1 411 Length Required\r\nContent-Length: 24\r\n"
       "Connection: keep-alive\r\n\r\nContent-Length required."},
      {"a status-only refusal that closes",
       [](const Request& r) { return sendStatus(r, "400 Bad Request", KeepAlive::Close); },
       {},
       "HTTP/1.1 400 Bad Request\r\nConnection: close\r\n\r\n"},
      {"HEAD: the head with the length the body would have, no body",
       [&](const Request& r) { return respond(r, 501, "<html>page</html>", type); }, head,
       "HTTP/1.1 501 Not Implemented\r\ncontent-type: text/html\r\nContent-Length: 17\r\n\r\n"},
      {"a request line whose method is unknown: the body, whatever the record held before",
       [](const Request& r) {
         return respondError(r, 400, KeepAlive::Keep, MethodOfRecord::Stale);
       },
       head, "HTTP/1.1 400 Bad Request\r\nContent-Length: 15\r\n\r\n400 Bad Request"},
      {"HEAD refused: no body either",
       [](const Request& r) { return respondError(r, 413, KeepAlive::Close); }, head,
       "HTTP/1.1 413 Request Entity Too Large\r\nContent-Length: 28\r\n"
       "Connection: close\r\n\r\n"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(wireOf(c.answer, c.prepare), Messages{c.wire}) << c.what;
  }
}

TEST(ResponseTest, RespondFileToHeadSendsTheHeadAlone) {
  test::TempTree tree;
  std::string path = tree.writeFile("body", "0123456789");
  Messages wire = wireOf(
      [&](const Request& r) {
        return respondFile(r, 200, {}, OwnedFd(::open(path.c_str(), O_RDONLY)), 10);
      },
      [](Request& r) { r.reqMethod = HttpMethod::HttpHead; });
  EXPECT_EQ(wire, Messages{"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n"});
}

TEST(ResponseTest, ContentIsSentByteForByte) {
  // The length is given explicitly because the text starts with a zero byte, where a plain C
  // string would end.
  std::string content("\0\r\n\xff", 4);
  content += std::string(100000, 'z');
  Messages wire = wireOf([&](const Request& r) { return respond(r, 200, content); });
  // Must stop the test here if it fails, as the next line reads the first element.
  ASSERT_EQ(wire.size(), 1u);
  // The length is 4 + 100000. A plain truth check keeps a failure from printing the whole content.
  EXPECT_TRUE(wire[0] == "HTTP/1.1 200 OK\r\nContent-Length: 100004\r\n\r\n" + content);
}

// Everything one answer put on a stream, and whether the answer failed.
struct StreamWire {
  std::string bytes;
  bool failed = false;
};
// Works for answers of any size, because reading and sending take turns. The borders between sends
// are lost on a stream, so only the joined bytes can be compared.
StreamWire streamOf(const std::function<Future<void>(const Request&)>& answer) {
  SocketPair pair = newSocketPair();
  Request request = keptGet(pair.socket);
  Future<void> sent = answer(request);
  // The reader runs beside the loop: a large answer fills the socket's buffer first.
  std::string bytes;
  while (!finished(sent)) {
    // The wait is short so that the buffer is soon emptied again; a large answer can't go on while
    // it is full.
    runUntilFinished(sent, std::chrono::milliseconds(1));
    bytes += readAvailable(pair.peer.get(), std::chrono::milliseconds(1));
  }
  // The answers leave a kept connection open, so this end has to be closed before reading to the
  // end of the stream can come to its end.
  pair.socket->close();
  bytes += readToEnd(pair.peer.get()).data;
  return {bytes, failed(sent)};
}

TEST(ResponseTest, RespondFileWritesWhatRespondWritesForTheSameContent) {
  test::TempTree tree;
  std::vector<HeaderPair> type = {{"content-type", "application/octet-stream"}};
  std::vector<HeaderPair> ownLength = {{"content-length", "7"}};
  std::string large(3 * 1024 * 1024 + 7, '\0');
  for (std::size_t i = 0; i < large.size(); ++i) {
    large[i] = static_cast<char>((i * 7919) >> 5);
  }
  struct Case {
    std::string content;
    const std::vector<HeaderPair>& headers;
  };
  const Case cases[] = {
      {"abc", type},       // a few bytes
      {"", type},          // nothing: a length of 0
      {large, type},       // more than any socket buffer takes at once
      {"abc", ownLength},  // a length of its own, unchecked, and no second one
  };
  for (const Case& c : cases) {
    std::string path = tree.writeFile("body", c.content);
    StreamWire fromMemory =
        streamOf([&](const Request& r) { return respond(r, 200, c.content, c.headers); });
    StreamWire fromFile = streamOf([&](const Request& r) {
      return respondFile(r, 200, c.headers, OwnedFd(::open(path.c_str(), O_RDONLY)),
                         c.content.size());
    });
    EXPECT_FALSE(fromMemory.failed);
    EXPECT_FALSE(fromFile.failed);
    EXPECT_EQ(fromFile.bytes.size(), fromMemory.bytes.size());
    EXPECT_TRUE(fromFile.bytes == fromMemory.bytes) << "content of " << c.content.size();
  }
}

TEST(ResponseTest, RespondFileFailsWhenTheFileEndsBeforeThePromisedSize) {
  test::TempTree tree;
  std::string path = tree.writeFile("short", "0123456789");
  StreamWire wire = streamOf([&](const Request& r) {
    return respondFile(r, 200, {}, OwnedFd(::open(path.c_str(), O_RDONLY)), 20);
  });
  EXPECT_TRUE(wire.failed);
  EXPECT_EQ(wire.bytes, "HTTP/1.1 200 OK\r\nContent-Length: 20\r\n\r\n0123456789");
}

// A body of the given pieces, each made whole whatever is asked for.
class PiecesSource final : public BodySource {
 public:
  explicit PiecesSource(std::vector<std::string> pieces) : m_pieces(std::move(pieces)) {}
  // The piece may already hold bytes, such as the head that goes out with the first part, so the
  // wanted amount is counted from the size at entry. Adding nothing means that the body has ended.
  void fill(std::string& piece, std::size_t want) override {
    std::size_t start = piece.size();
    // Whole strings are added, so the result can exceed the wanted amount: with 6 wanted,
    // "abcdefg" adds 7. The tests of a body longer than its size rest on this. Empty strings are
    // passed over, as they bring the amount no nearer.
    while (piece.size() - start < want && m_next < m_pieces.size()) {
      piece += m_pieces[m_next++];
    }
  }

 private:
  std::vector<std::string> m_pieces;
  std::size_t m_next = 0;
};

TEST(ResponseTest, RespondStreamedWritesWhatRespondWritesForTheSameContent) {
  std::string large(3 * 1024 * 1024 + 7, '\0');
  for (std::size_t i = 0; i < large.size(); ++i) {
    large[i] = static_cast<char>((i * 7919) >> 5);
  }
  const std::vector<std::string> cases[] = {
      {"abc"},                                            // a few bytes
      {},                                                 // nothing: a length of 0
      {"", "a", "", "bc"},                                // empty pieces between
      {large.substr(0, 1000000), large.substr(1000000)},  // more than a socket takes at once
  };
  HeaderPair type[] = {{"content-type", "text/html"}};
  for (const std::vector<std::string>& pieces : cases) {
    std::string content;
    for (const std::string& piece : pieces) {
      content += piece;
    }
    StreamWire whole = streamOf([&](const Request& r) { return respond(r, 200, content, type); });
    StreamWire streamed = streamOf([&](const Request& r) {
      // The source gets its own copy of the pieces and belongs to the answer from here on.
      return respondStreamed(r, 200, type, std::make_unique<PiecesSource>(pieces), content.size());
    });
    EXPECT_FALSE(streamed.failed);
    EXPECT_EQ(streamed.bytes.size(), whole.bytes.size());
    EXPECT_TRUE(streamed.bytes == whole.bytes) << "content of " << content.size();
  }
}

TEST(ResponseTest, RespondStreamedStopsShortWhenTheBodyDiffersFromItsSize) {
  // Fills the first request for body bytes exactly, which pushes the surplus into a later one.
  const std::string fullPiece(streamPieceSize, 'a');
  auto head = [](std::size_t size) {
    return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(size) + "\r\n\r\n";
  };
  struct Case {
    const char* what;
    std::vector<std::string> pieces;
    std::size_t size;
    std::string wire;
  };
  // In the last case 5 bytes are still owed after the full piece, but the source adds the 6 of
  // "bcdefg". That piece is dropped as a whole, so the wire ends with the full piece.
  const Case cases[] = {
      // ends early: what it made, then nothing
      {"shorter", {"abc"}, 6, head(6) + "abc"},
      // runs past its size in the first piece: not even the head, which goes with it
      {"longer at once", {"abcdefg"}, 6, ""},
      // runs past its size in a later piece: the pieces before it
      {"longer later",
       {fullPiece, "bcdefg"},
       streamPieceSize + 5,
       head(streamPieceSize + 5) + fullPiece},
  };
  for (const Case& c : cases) {
    StreamWire wire = streamOf([&](const Request& r) {
      return respondStreamed(r, 200, {}, std::make_unique<PiecesSource>(c.pieces), c.size);
    });
    EXPECT_TRUE(wire.failed) << c.what;
    EXPECT_TRUE(wire.bytes == c.wire) << c.what << ": " << wire.bytes.size() << " bytes";
  }
}

// A body of `size` bytes of 'x' that counts the pieces asked of it.
class CountingSource final : public BodySource {
 public:
  // Counts in a variable of the test, since the source itself is handed over to the answer and
  // can't be asked afterwards. The variable has to outlive the answer.
  explicit CountingSource(std::size_t& fills) : m_fills(fills) {}
  void fill(std::string& piece, std::size_t want) override {
    ++m_fills;
    // Adds exactly what was asked for, so the body never differs from its promised size and that
    // failure can't be the reason for an early stop.
    piece.append(want, 'x');
  }

 private:
  std::size_t& m_fills;
};

TEST(ResponseTest, RespondStreamedMakesNoMoreOfTheBodyOnceThePeerIsGone) {
  SocketPair pair = newTcpPair();
  resetConnection(std::move(pair.peer));
  // Turns the loop for a moment so that the reset can reach the server's socket before the answer
  // begins.
  runLoopFor(std::chrono::milliseconds(20));
  Request request = keptGet(pair.socket);
  std::size_t fills = 0;
  // A gigabyte, made for nobody if the answer went on.
  constexpr std::size_t size = std::size_t{1} << 30;
  Future<void> sent =
      respondStreamed(request, 200, {}, std::make_unique<CountingSource>(fills), size);
  ASSERT_TRUE(runUntilFinished(sent));
  // A client that has gone ends the answer early but doesn't count as its failure, unlike a body
  // that differs from its size.
  EXPECT_FALSE(failed(sent));
  EXPECT_TRUE(pair.socket->peerGone());
  // Allows for a piece or two made before the loss is noticed; the exact number is left open.
  EXPECT_LE(fills, 2u);
}

// A body of pieces of 'x' that notes the loop's turn at each piece asked of it.
class TurnNotingSource final : public BodySource {
 public:
  TurnNotingSource(const std::size_t& turn, std::vector<std::size_t>& fillTurns, std::size_t size)
      : m_turn(turn), m_fillTurns(fillTurns), m_left(size) {}
  void fill(std::string& piece, std::size_t want) override {
    m_fillTurns.push_back(m_turn);
    std::size_t made = std::min(want, m_left);
    piece.append(made, 'x');
    m_left -= made;
  }

 private:
  const std::size_t& m_turn;
  std::vector<std::size_t>& m_fillTurns;
  std::size_t m_left;
};

TEST(ResponseTest, RespondStreamedGivesTheLoopATurnBetweenPiecesThatGoOutAtOnce) {
  // Two pieces that the socket's buffer takes without a wait: a peer that reads as fast as
  // they are made would otherwise keep the loop to this answer.
  SocketPair pair = newSocketPair();
  Request request = keptGet(pair.socket);
  std::size_t turn = 0;
  std::vector<std::size_t> fillTurns;
  Future<void> sent = respondStreamed(
      request, 200, {}, std::make_unique<TurnNotingSource>(turn, fillTurns, 2 * streamPieceSize),
      2 * streamPieceSize);
  while (!finished(sent) && turn < 1000) {
    ++turn;
    getGlobalDispatcher().runOnce(5);
    readAvailable(pair.peer.get(), std::chrono::milliseconds(0));
  }
  ASSERT_TRUE(finished(sent));
  EXPECT_FALSE(failed(sent));
  ASSERT_EQ(fillTurns.size(), 3u);  // two pieces, then the end
  EXPECT_LT(fillTurns[0], fillTurns[1]);
  EXPECT_LT(fillTurns[1], fillTurns[2]);
}

}  // namespace
}  // namespace dorvale
