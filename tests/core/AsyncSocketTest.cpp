#include "core/AsyncSocket.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <string>
#include <thread>
#include <vector>

#include "support/LoopRing.h"
#include "support/LoopRunner.h"
#include "support/ProcessStatus.h"
#include "support/SocketPair.h"
#include "support/SocketReads.h"
#include "support/TempTree.h"

namespace dorvale {
namespace {

using Lines = std::vector<std::string>;

Future<std::string> readOneLine(AsyncSocketRef socket) {
  return receiveLine(std::move(socket));
}

enum class Feed { AllAtOnce, OneBytePerTurn };

// Sends `input` to the socket's peer, then ends the stream.
void feed(SocketPair& pair, std::string_view input, Feed how) {
  if (how == Feed::AllAtOnce) {
    writeAll(pair.peer.get(), input);
  } else {
    for (char byte : input) {
      writeAll(pair.peer.get(), std::string_view(&byte, 1));
      getGlobalDispatcher().runOnce(100);
    }
  }
  ::shutdown(pair.peer.get(), SHUT_WR);
}

TEST(AsyncSocketTest, ReceiveWithBytesUnreadCompletesAtOnceAndConsumeTakesThem) {
  SocketPair pair = newSocketPair();
  writeAll(pair.peer.get(), "one\ntwo\n");
  Future<bool> first = pair.socket->receive();
  ASSERT_TRUE(runUntilFinished(first));
  EXPECT_TRUE(read(first));
  EXPECT_EQ(pair.socket->received(), "one\ntwo\n");
  pair.socket->consume(4);
  Future<bool> second = pair.socket->receive();
  ASSERT_TRUE(finished(second)) << "bytes in the buffer made the task wait";
  EXPECT_EQ(pair.socket->received(), "two\n");
  pair.socket->consume(4);
  ::shutdown(pair.peer.get(), SHUT_WR);
  Future<bool> end = pair.socket->receive();
  ASSERT_TRUE(runUntilFinished(end));
  EXPECT_FALSE(read(end)) << "the peer has gone";
  EXPECT_TRUE(pair.socket->received().empty());
}

TEST(AsyncSocketTest, ReceivedBytesRunShortOnlyWhenThePeerGoesAway) {
  SocketPair pair = newSocketPair();
  Future<std::string> ten = receiveBytes(pair.socket, 10);
  writeAll(pair.peer.get(), "abcd");
  getGlobalDispatcher().runOnce(100);
  EXPECT_FALSE(finished(ten)) << "four of ten bytes completed the read";
  ::shutdown(pair.peer.get(), SHUT_WR);
  ASSERT_TRUE(runUntilFinished(ten));
  EXPECT_EQ(read(ten), "abcd");
  Future<std::string> after = receiveBytes(pair.socket, 10);
  ASSERT_TRUE(runUntilFinished(after));
  EXPECT_EQ(read(after), "");
}

TEST(AsyncSocketTest, ReceivedBytesJoinFillsAndLeaveTheRestForTheNextRead) {
  for (Feed how : {Feed::AllAtOnce, Feed::OneBytePerTurn}) {
    SocketPair pair = newSocketPair();
    std::string body(9001, 'x');
    body[4000] = 'y';
    Future<std::string> bytes = receiveBytes(pair.socket, 9001);
    feed(pair, body + "tail\n", how);
    ASSERT_TRUE(runUntilFinished(bytes));
    EXPECT_EQ(read(bytes), body);
    Future<std::string> tail = readOneLine(pair.socket);
    ASSERT_TRUE(runUntilFinished(tail));
    EXPECT_EQ(read(tail), "tail");
  }
}

TEST(AsyncSocketTest, DiscardDropsBytesAcrossFillsAndLeavesTheRestForTheNextRead) {
  for (Feed how : {Feed::AllAtOnce, Feed::OneBytePerTurn}) {
    SocketPair pair = newSocketPair();
    Future<std::size_t> dropped = pair.socket->discard(9001);
    feed(pair, std::string(9001, 'x') + "tail\n", how);
    ASSERT_TRUE(runUntilFinished(dropped));
    EXPECT_EQ(read(dropped), 9001u);
    Future<std::string> tail = readOneLine(pair.socket);
    ASSERT_TRUE(runUntilFinished(tail));
    EXPECT_EQ(read(tail), "tail");
  }
  SocketPair gone = newSocketPair();
  writeAll(gone.peer.get(), "abcd");
  ::shutdown(gone.peer.get(), SHUT_WR);
  Future<std::size_t> cut = gone.socket->discard(10);
  ASSERT_TRUE(runUntilFinished(cut));
  EXPECT_EQ(read(cut), 4u);
}

TEST(AsyncSocketTest, SendOfTheEmptyTextCompletesAtOnce) {
  SocketPair pair = newSocketPair();
  Future<void> sent = pair.socket->send("");
  EXPECT_TRUE(finished(sent));
  EXPECT_FALSE(failed(sent));
}

TEST(AsyncSocketTest, LargeSendCompletesWhenItsLastByteIsHandedOverAndKeepsItsOrder) {
  SocketPair pair = newSocketPair();
  std::string large(4 * 1024 * 1024, 'L');
  large.back() = 'E';
  Future<void> first = pair.socket->send(large);
  Future<void> second = pair.socket->send("after");
  EXPECT_FALSE(finished(first)) << "the kernel took 4 MiB at once";

  std::string received;
  std::thread reader([&] { received = readUpTo(pair.peer.get(), large.size() + 5); });
  EXPECT_TRUE(runUntilFinished(second));
  reader.join();
  EXPECT_TRUE(finished(first));
  EXPECT_FALSE(failed(first));
  ASSERT_EQ(received.size(), large.size() + 5);
  EXPECT_TRUE(received == large + "after");
}

TEST(AsyncSocketTest, SendOfTwoPiecesIsOneTextAndTheCallerMayDropThemAtOnce) {
  SocketPair packets = newPacketPair();
  Future<void> atOnce = packets.socket->send("head|", "body");
  // On epoll the kernel takes it within the call; the ring does with the loop's next wait.
  if (test::loopRing() == nullptr) {
    EXPECT_TRUE(finished(atOnce));
  }
  ASSERT_TRUE(runUntilFinished(atOnce));
  EXPECT_FALSE(failed(atOnce));
  EXPECT_EQ(readMessages(packets.peer.get()), Lines{"head|body"}) << "not one send";

  const std::string large(4 * 1024 * 1024, 'L');
  const std::string original(6 * 1024 * 1024, 'b');
  struct Case {
    bool behindAnotherSend;  // nothing of it goes at once, the head included
  };
  for (Case c : {Case{true}, Case{false}}) {  // or: part of the body goes at once
    SocketPair pair = newSocketPair();
    Future<void> first = c.behindAnotherSend ? pair.socket->send(large) : completedFuture();
    std::string head = "head|";
    std::string body = original;
    Future<void> second = pair.socket->send(head, body);
    EXPECT_FALSE(finished(second)) << "the kernel took 6 MiB at once";
    head.assign(head.size(), 'X');  // the caller's texts are its own again
    body.assign(body.size(), 'X');

    std::string expected = (c.behindAnotherSend ? large : "") + "head|" + original;
    std::string received;
    std::thread reader([&] { received = readUpTo(pair.peer.get(), expected.size()); });
    EXPECT_TRUE(runUntilFinished(second));
    reader.join();
    EXPECT_FALSE(failed(second));
    ASSERT_EQ(received.size(), expected.size());
    EXPECT_TRUE(received == expected) << "behind another send: " << c.behindAnotherSend;
  }
}

TEST(AsyncSocketTest, SendToAPeerThatResetTheConnectionCompletesNormally) {
  SocketPair pair = newTcpPair();
  resetConnection(std::move(pair.peer));
  runLoopFor(std::chrono::milliseconds(20));
  for (int attempt = 0; attempt < 3; ++attempt) {
    Future<void> sent = pair.socket->send("lost");
    ASSERT_TRUE(runUntilFinished(sent));
    EXPECT_FALSE(failed(sent));
  }
}

TEST(AsyncSocketTest, SendThatFindsThePeerGoneEndsTheReadsOfWhatItSentBefore) {
  SocketPair pair = newTcpPair();
  writeAll(pair.peer.get(), "GET /1\nGET /2\n");
  Future<std::string> first = readOneLine(pair.socket);
  ASSERT_TRUE(runUntilFinished(first));
  ASSERT_EQ(read(first), "GET /1");
  ASSERT_TRUE(pair.socket->hasUnreadInput());
  resetConnection(std::move(pair.peer));
  runLoopFor(std::chrono::milliseconds(20));
  Future<void> answer = pair.socket->send("lost");
  ASSERT_TRUE(runUntilFinished(answer));
  EXPECT_FALSE(failed(answer));
  EXPECT_TRUE(pair.socket->peerGone());
  // Its second request was received before the reset: nobody is there to answer it.
  EXPECT_FALSE(pair.socket->hasUnreadInput());
  Future<std::string> second = readOneLine(pair.socket);
  ASSERT_TRUE(runUntilFinished(second));
  EXPECT_EQ(read(second), "");
  EXPECT_TRUE(finished(pair.socket->send("more")));
}

TEST(AsyncSocketTest, SendFileSendsTheHeadThenTheFileRangeInOrder) {
  test::TempTree tree;
  std::string path = tree.writeFile("range.bin", "0123456789");
  SocketPair pair = newSocketPair();
  Future<void> before = pair.socket->send("first|");
  Future<void> ranged =
      pair.socket->sendFile("head|", OwnedFd(::open(path.c_str(), O_RDONLY)), 2, 5);
  Future<void> pastTheEnd =
      pair.socket->sendFile("", OwnedFd(::open(path.c_str(), O_RDONLY)), 8, 5);
  ASSERT_TRUE(runUntilFinished(pastTheEnd));
  EXPECT_FALSE(failed(before));
  EXPECT_FALSE(failed(ranged));
  EXPECT_THROW(read(pastTheEnd), OSError) << "a range beyond the file's end completed";
  EXPECT_EQ(readAvailable(pair.peer.get()), "first|head|2345689");
}

// Once a connection is said to end after its sends, each goes to the kernel within the call
// on both loops when none waits before it, and only what the kernel does not take waits, in
// order: a text, two pieces, a file range, each behind as much as the socket does not take.
TEST(AsyncSocketTest, ASocketMarkedClosingHandsItsSendsOverWithinTheCall) {
  SocketPair packets = newPacketPair();
  packets.socket->markClosing();
  Future<void> text = packets.socket->send("last");
  Future<void> pieces = packets.socket->send("head|", "body");
  EXPECT_TRUE(finished(text) && finished(pieces)) << "a send waited for the loop";
  EXPECT_FALSE(failed(text) || failed(pieces));
  EXPECT_EQ(readMessages(packets.peer.get()), (Lines{"last", "head|body"}));

  test::TempTree tree;
  std::string fileBytes(3 * 1024 * 1024, 'f');
  fileBytes.back() = 'F';
  std::string path = tree.writeFile("large.bin", fileBytes);
  const std::string large(5 * 1024 * 1024, 'L');
  SocketPair pair = newSocketPair();
  pair.socket->markClosing();
  std::string body = large;
  Future<void> first = pair.socket->send("head|", body);
  body.assign(body.size(), 'X');  // the caller's text is its own again
  Future<void> second =
      pair.socket->sendFile("file|", OwnedFd(::open(path.c_str(), O_RDONLY)), 0, fileBytes.size());
  Future<void> third = pair.socket->send("|end");
  EXPECT_FALSE(finished(first)) << "the kernel took 5 MiB at once";
  std::string expected = "head|" + large + "file|" + fileBytes + "|end";
  std::string received;
  std::thread reader([&] { received = readUpTo(pair.peer.get(), expected.size()); });
  EXPECT_TRUE(runUntilFinished(third));
  reader.join();
  EXPECT_FALSE(failed(first) || failed(second) || failed(third));
  ASSERT_EQ(received.size(), expected.size());
  EXPECT_TRUE(received == expected) << "the bytes came out of order";
}

TEST(AsyncSocketTest, ClosingTwiceClosesTheDescriptorOnce) {
  SocketPair pair = newSocketPair();
  int number = pair.socket->fd();
  pair.socket->close();
  EXPECT_TRUE(pair.socket->isClosed());
  SocketPair reuser = newSocketPair();  // takes the number just freed
  ASSERT_EQ(reuser.socket->fd(), number);
  pair.socket->close();
  EXPECT_NE(::fcntl(number, F_GETFD), -1) << "the second close closed another socket";
  EXPECT_TRUE(pair.socket->isClosed());
}

TEST(AsyncSocketTest, ClosingSettlesTheOperationsWaitingOnTheSocket) {
  SocketPair pair = newSocketPair();
  Future<std::string> line = readOneLine(pair.socket);
  Future<void> send = pair.socket->send(std::string(4 * 1024 * 1024, 's'));
  ASSERT_FALSE(finished(line));
  ASSERT_FALSE(finished(send));
  callSoon([socket = pair.socket] { socket->close(); });
  ASSERT_TRUE(runUntilFinished(line));
  EXPECT_EQ(read(line), "") << "the waiting task saw data after the close";
  EXPECT_TRUE(finished(send));
  EXPECT_FALSE(failed(send));
}

TEST(AsyncSocketTest, ASocketOnAClosedSocketsNumberNeverSeesWhatTheClosedOneWasReceiving) {
  struct Case {
    bool bytesArriveBeforeTheClose;  // the kernel may have finished the receive already
  };
  for (Case c : {Case{true}, Case{false}}) {
    SocketPair closing = newSocketPair();
    Future<std::string> waiting = readOneLine(closing.socket);
    runLoopFor(std::chrono::milliseconds(20));  // the receive is under way, nothing came
    ASSERT_FALSE(finished(waiting));
    if (c.bytesArriveBeforeTheClose) {
      writeAll(closing.peer.get(), "stale\n");
    }
    int number = closing.socket->fd();
    closing.socket->close();
    SocketPair reuser = newSocketPair();
    ASSERT_EQ(reuser.socket->fd(), number) << "the kernel gave another number";
    Future<std::string> fresh = readOneLine(reuser.socket);
    if (!c.bytesArriveBeforeTheClose) {
      // To a closed socket: lost, or refused once the kernel has let go of it.
      [[maybe_unused]] ssize_t ignored = ::send(closing.peer.get(), "stale\n", 6, MSG_NOSIGNAL);
    }
    runLoopFor(std::chrono::milliseconds(20));
    EXPECT_FALSE(finished(fresh)) << "the new socket was given: " << read(fresh);
    writeAll(reuser.peer.get(), "fresh\n");
    ASSERT_TRUE(runUntilFinished(fresh));
    EXPECT_EQ(read(fresh), "fresh");
    ASSERT_TRUE(finished(waiting));
    EXPECT_EQ(read(waiting), "") << "the closed socket's read was not settled as a lost peer";
  }
}

// Socket pairs that have each received "line\nrest" and read the line, so that each keeps the
// rest unread in the buffer it came in; `lines` must all have finished.
std::vector<AsyncSocketRef> holdReceiveBuffers(unsigned count) {
  std::vector<AsyncSocketRef> holders;
  std::vector<Future<std::string>> lines;
  for (unsigned i = 0; i < count; ++i) {
    SocketPair pair = newSocketPair();
    lines.push_back(readOneLine(pair.socket));  // nothing there yet: a receive of the ring
    writeAll(pair.peer.get(), "line\nrest");
    holders.push_back(pair.socket);
  }
  for (const Future<std::string>& line : lines) {
    EXPECT_TRUE(runUntilFinished(line));
    EXPECT_EQ(read(line), "line");
  }
  return holders;
}

// Whether this process may open `pairs` socket pairs beside what it holds (a few hundred),
// its soft limit raised for them where the hard one allows: an ordinary user's soft limit is
// often 1024.
bool mayOpenPairs(unsigned pairs) {
  std::size_t wanted = 3 * std::size_t{pairs} + 256;
  return test::raiseOpenFileLimit(wanted) >= wanted;
}

TEST(AsyncSocketTest, ReceivesThatFindEveryBufferTakenGetMoreBuffersAndTheirBytes) {
  if (test::loopRing() == nullptr) {
    GTEST_SKIP() << "the loop runs on epoll: only the ring's receives take provided buffers";
  }
  constexpr unsigned pairs = Ring::receiveBuffersAtStart + Ring::receiveBuffersAtStart / 2;
  if (!mayOpenPairs(pairs)) {
    GTEST_SKIP() << "the open file limit allows too few sockets";
  }
  onFreshLoop([] {
    Ring& ring = *test::loopRing();
    ASSERT_EQ(ring.receiveBuffers(), Ring::receiveBuffersAtStart);
    std::vector<AsyncSocketRef> holders = holdReceiveBuffers(pairs);
    EXPECT_EQ(ring.receiveBuffers(), 2 * Ring::receiveBuffersAtStart)
        << "the receives past the first buffers did not add a block of them";
    for (const AsyncSocketRef& holder : holders) {
      EXPECT_EQ(holder->received(), "rest");
    }
  });
}

TEST(AsyncSocketTest, AReceiveThatFoundNoBufferIsNeverRepeatedOnTheNumberOfItsClosedSocket) {
  if (test::loopRing() == nullptr) {
    GTEST_SKIP() << "the loop runs on epoll: only the ring's receives take provided buffers";
  }
  if (!mayOpenPairs(Ring::receiveBufferCount)) {
    GTEST_SKIP() << "the open file limit allows too few sockets to take every buffer";
  }
  onFreshLoop([] {
    // Every provided buffer taken, as many as there may be.
    std::vector<AsyncSocketRef> holders = holdReceiveBuffers(Ring::receiveBufferCount);
    ASSERT_EQ(test::loopRing()->receiveBuffers(), Ring::receiveBufferCount);

    // The send is queued before the receive, so its completion comes first from the same
    // wait, and its continuation closes the receiving socket while the receive's completion
    // (no buffer) still waits in the queue. A socket opened then gets the same number, and
    // its peer's bytes are there before the loop looks at that completion.
    SocketPair sender = newSocketPair();
    SocketPair closing = newSocketPair();
    int number = closing.socket->fd();
    Future<void> sent = sender.socket->send("ping");
    Future<std::string> closed = readOneLine(closing.socket);
    SocketPair reuser;
    addCallback(sent, [&] {
      closing.socket->close();
      reuser = newSocketPair();
      writeAll(reuser.peer.get(), "fresh\n");
    });
    ASSERT_TRUE(runUntilFinished(sent));
    ASSERT_TRUE(reuser.socket) << "the send's continuation did not run";
    ASSERT_EQ(reuser.socket->fd(), number) << "the kernel gave another number";
    runLoopFor(std::chrono::milliseconds(20));

    Future<std::string> fresh = readOneLine(reuser.socket);
    ASSERT_TRUE(runUntilFinished(fresh, std::chrono::seconds(1)))
        << "the new socket's bytes went to the closed socket's receive";
    EXPECT_EQ(read(fresh), "fresh");
    ASSERT_TRUE(finished(closed));
    EXPECT_EQ(read(closed), "");
    reuser.socket->close();
  });
}

TEST(AsyncSocketTest, ClosedSocketReadsWhatItBufferedThenFailsTheNextFill) {
  SocketPair pair = newSocketPair();
  writeAll(pair.peer.get(), "one\ntwo\n");
  Future<std::string> first = readOneLine(pair.socket);
  ASSERT_TRUE(runUntilFinished(first));
  pair.socket->close();
  Future<std::string> buffered = readOneLine(pair.socket);
  ASSERT_TRUE(finished(buffered));
  EXPECT_EQ(read(buffered), "two");
  Future<std::string> needsFill = readOneLine(pair.socket);
  ASSERT_TRUE(finished(needsFill));
  EXPECT_THROW(read(needsFill), AssertionDefect);
  try {
    pair.socket->send("x");
    FAIL() << "send on a closed socket went ahead";
  } catch (const ValueError& error) {
    EXPECT_EQ(error.msg,
              "Operation performed on a socket which has not been registered with the "
              "dispatcher yet.");
  }
}

TEST(AsyncSocketTest, AcceptGivesThePeerAddressAndAWorkingConnection) {
  AsyncSocketRef listener = newAsyncSocket();
  listener->setSockOpt(SO_REUSEADDR, true);
  listener->bindAddr(0, "127.0.0.1");
  listener->listen();
  struct Case {
    PeerAddress asked;
    std::string address;
  };
  for (const Case& c : {Case{PeerAddress::Wanted, "127.0.0.1"}, Case{PeerAddress::Unwanted, ""}}) {
    Future<AcceptResult> accepted = listener->acceptAddr(c.asked);
    EXPECT_FALSE(finished(accepted));

    OwnedFd client = createNativeSocket();
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_port = htons(getLocalAddr(listener->fd()).port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(client.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_TRUE(runUntilFinished(accepted));
    AcceptResult connection = read(accepted);
    EXPECT_EQ(connection.address, c.address);
    EXPECT_EQ(connection.client->peerAddress(),
              "127.0.0.1");  // asked for later, as the kernel tells it
    ASSERT_TRUE(runUntilFinished(connection.client->send("hello")));
    EXPECT_EQ(readUpTo(client.get(), 5), "hello");
    connection.client->close();
    EXPECT_EQ(connection.client->peerAddress(), "");
  }
  listener->close();
}

TEST(AsyncSocketTest, BindingWithTheEmptyAddressBindsEveryInterface) {
  AsyncSocketRef socket = newAsyncSocket();
  socket->bindAddr(0, "");
  LocalAddress local = getLocalAddr(socket->fd());
  EXPECT_EQ(local.address, "0.0.0.0");
  EXPECT_NE(local.port, 0);
  AsyncSocketRef foreign = newAsyncSocket();
  EXPECT_THROW(foreign->bindAddr(0, "192.0.2.1"), OSError);  // TEST-NET-1: never local
}

}  // namespace
}  // namespace dorvale
