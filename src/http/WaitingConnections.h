#pragma once

// The connections of one loop that wait on their peers, in the order in which they began to
// wait, so that a loop short of descriptors can end those that have waited longest rather than
// keep every new connection out: there are no time-outs, and without this one peer that opens
// connections and sends nothing would hold every descriptor for as long as it liked. A
// connection that is being answered is never in it.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <utility>

#include "core/AsyncSocket.h"

namespace dorvale {

class WaitingConnections : public std::enable_shared_from_this<WaitingConnections> {
 public:
  // What a connection waits for. Those idle between requests (or before their first) are ended
  // first: they lose nothing but the connection. Then those in the middle of a request, whose
  // head or body comes too slowly or not at all.
  enum class Wait : std::uint8_t { NextRequest, RestOfRequest };

  // One connection's place, held by its task for the connection's life. A place in a list is
  // taken before a wait on the peer (join) and left when the wait is over (leave), so that each
  // list stays in the order in which its waits began.
  class Place {
   public:
    Place(WaitingConnections& connections, AsyncSocket& client)
        : m_connections(connections), m_client(client) {}
    ~Place() { leave(); }
    Place(const Place&) = delete;
    Place& operator=(const Place&) = delete;

    // Goes to the end of the list of `wait`, out of any other.
    void join(Wait wait);
    // Out of its list, if in one: tested here, since most calls find it in none.
    void leave() {
      if (m_joined) {
        unlink();
      }
    }

   private:
    friend class WaitingConnections;

    void unlink();

    WaitingConnections& m_connections;
    AsyncSocket& m_client;
    Place* m_previous = nullptr;
    Place* m_next = nullptr;
    bool m_joined = false;
    Wait m_wait = Wait::NextRequest;
  };

  // `report` hears how many connections were ended, at most once a second: those ended in
  // between are counted into the next report, due a second after the last. Made with
  // std::make_shared (a due report holds it).
  void setReport(std::function<void(std::size_t)> report) { m_report = std::move(report); }

  bool empty() const { return m_lists[0].first == nullptr && m_lists[1].first == nullptr; }

  // Closes up to `count` connections, those that have waited longest first, those idle before
  // any other; each one's task then finds its wait ended as if the peer had gone. Returns how
  // many it closed.
  std::size_t endLongestWaiting(std::size_t count);

 private:
  struct List {
    Place* first = nullptr;
    Place* last = nullptr;
  };

  List& listOf(Wait wait) { return m_lists[static_cast<std::size_t>(wait)]; }
  void noteEnded(std::size_t count);
  void sendReport();

  List m_lists[2];
  std::function<void(std::size_t)> m_report;
  std::size_t m_unreported = 0;
  std::int64_t m_nextReportTime = 0;
  bool m_reportArmed = false;
};

}  // namespace dorvale
