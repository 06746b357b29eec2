/*
 * Checks which waiting connections are ended first, and how often those ends are reported. Each
 * connection gets a place that joins the wait, leaves it or is destroyed; endLongestWaiting() then
 * ends a number of them, and the tests read the result from its return value and from which
 * sockets are closed.
 */
#include "http/WaitingConnections.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <vector>

#include "support/LoopRunner.h"
#include "support/SocketPair.h"

namespace dorvale {
namespace {

using Wait = WaitingConnections::Wait;

// Connections of a loop, each with its place among the waiting ones.
struct Connections {
  explicit Connections(std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
      pairs.push_back(newSocketPair());
    }
    // Places are added in the order of the pairs, so places[i] always speaks for pairs[i] and for
    // entry i of closed().
    for (SocketPair& pair : pairs) {
      places.push_back(std::make_unique<WaitingConnections::Place>(*waiting, *pair.socket));
    }
  }

  // Which of them are closed, in order.
  std::vector<bool> closed() const {
    std::vector<bool> closed;
    for (const SocketPair& pair : pairs) {
      closed.push_back(pair.socket->isClosed());
    }
    return closed;
  }

  // Members are destroyed in reverse order, so the places go before the sockets and the waiting
  // list they were made from.
  std::shared_ptr<WaitingConnections> waiting = std::make_shared<WaitingConnections>();
  std::vector<SocketPair> pairs;
  std::vector<std::unique_ptr<WaitingConnections::Place>> places;
};

TEST(WaitingConnectionsTest, TheLongestIdleGoFirstThenTheLongestInTheMiddleOfARequest) {
  Connections c(4);
  c.places[0]->join(Wait::RestOfRequest);
  c.places[1]->join(Wait::NextRequest);
  c.places[2]->join(Wait::RestOfRequest);
  c.places[3]->join(Wait::NextRequest);
  // Idle connections 1 and 3 go first although 0 joined before them; then 0 goes as the older of
  // the two in mid-request, and 2 is left.
  EXPECT_EQ(c.waiting->endLongestWaiting(3), 3u);
  EXPECT_EQ(c.closed(), (std::vector<bool>{true, true, false, true}));
  EXPECT_FALSE(c.waiting->empty());
  EXPECT_EQ(c.waiting->endLongestWaiting(3), 1u);  // only as many as wait
  EXPECT_TRUE(c.waiting->empty());
  EXPECT_EQ(c.waiting->endLongestWaiting(1), 0u);
}

TEST(WaitingConnectionsTest, AWaitThatBeginsAgainGoesToTheBackAndOneOverIsNeverEnded) {
  Connections c(3);
  c.places[0]->join(Wait::NextRequest);
  c.places[1]->join(Wait::NextRequest);
  c.places[2]->join(Wait::NextRequest);
  c.places[0]->join(Wait::NextRequest);  // its next request, after an answer
  c.places[1]->leave();                  // being answered
  c.places[2]->join(Wait::RestOfRequest);
  c.places[2].reset();  // its connection ended
  // Five are asked for, but only connection 0 still waits.
  EXPECT_EQ(c.waiting->endLongestWaiting(5), 1u);
  EXPECT_EQ(c.closed(), (std::vector<bool>{true, false, false}));
  EXPECT_TRUE(c.waiting->empty());
}

TEST(WaitingConnectionsTest, EndedConnectionsAreReportedAtOnceThenAtMostOnceASecond) {
  onFreshLoop([] {
    Connections c(5);
    std::vector<std::size_t> reports;
    c.waiting->setReport([&reports](std::size_t count) { reports.push_back(count); });
    for (auto& place : c.places) {
      place->join(Wait::NextRequest);
    }
    auto start = std::chrono::steady_clock::now();
    c.waiting->endLongestWaiting(1);
    EXPECT_EQ(reports, std::vector<std::size_t>{1});
    // These two calls end 2 + 1 connections within the same second, so they add up to a single
    // later report of 3.
    c.waiting->endLongestWaiting(2);
    c.waiting->endLongestWaiting(1);
    EXPECT_EQ(reports, std::vector<std::size_t>{1});  // counted for the next report
    auto deadline = start + std::chrono::seconds(5);
    // The second report needs the loop to run, so the test keeps turning it, for at most five
    // seconds.
    while (reports.size() < 2 && std::chrono::steady_clock::now() < deadline) {
      runLoopFor(std::chrono::milliseconds(20));
    }
    EXPECT_EQ(reports, (std::vector<std::size_t>{1, 3}));
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(900));
  });
}

}  // namespace
}  // namespace dorvale
