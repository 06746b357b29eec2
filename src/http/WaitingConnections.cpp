#include "http/WaitingConnections.h"

#include "core/Dispatcher.h"

namespace dorvale {
namespace {

// A report a second at most: a peer that opens connections as fast as it can would otherwise
// have the log say so once for every one of them.
constexpr std::int64_t reportIntervalNanoseconds = 1'000'000'000;

}  // namespace

void WaitingConnections::Place::join(Wait wait) {
  leave();
  List& list = m_connections.listOf(wait);
  m_wait = wait;
  m_previous = list.last;
  m_next = nullptr;
  (list.last != nullptr ? list.last->m_next : list.first) = this;
  list.last = this;
  m_joined = true;
}

void WaitingConnections::Place::unlink() {
  List& list = m_connections.listOf(m_wait);
  (m_previous != nullptr ? m_previous->m_next : list.first) = m_next;
  (m_next != nullptr ? m_next->m_previous : list.last) = m_previous;
  m_previous = nullptr;
  m_next = nullptr;
  m_joined = false;
}

std::size_t WaitingConnections::endLongestWaiting(std::size_t count) {
  std::size_t ended = 0;
  for (Wait wait : {Wait::NextRequest, Wait::RestOfRequest}) {
    List& list = listOf(wait);
    while (ended < count && list.first != nullptr) {
      Place& longest = *list.first;
      longest.leave();
      // Settles the task's wait; the task runs on in a later turn and ends the connection.
      longest.m_client.close();
      ++ended;
    }
  }
  if (ended > 0) {
    noteEnded(ended);
  }
  return ended;
}

void WaitingConnections::noteEnded(std::size_t count) {
  if (!m_report) {
    return;
  }
  m_unreported += count;
  if (m_reportArmed) {
    return;
  }
  std::int64_t now = getMonoTime();
  if (now >= m_nextReportTime) {
    sendReport();
    return;
  }
  m_reportArmed = true;
  getGlobalDispatcher().addTimer(m_nextReportTime, [self = shared_from_this()] {
    self->m_reportArmed = false;
    self->sendReport();
  });
}

void WaitingConnections::sendReport() {
  m_report(std::exchange(m_unreported, 0));
  m_nextReportTime = getMonoTime() + reportIntervalNanoseconds;
}

}  // namespace dorvale
