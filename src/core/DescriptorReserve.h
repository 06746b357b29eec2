#pragma once

// The descriptors a server's loop may take for connections: the policy that keeps a few free
// for the answers of the connections it has (DescriptorBudget), and lets a new connection into
// that reserve only where the server can end one that waits on its peer. The loop's sockets
// ask it before they accept (SocketTransport::accept), the ring before it carries a file call;
// the server tells it who can make room (serve, HttpServer.h). One per loop, which holds it.

#include <cstddef>
#include <functional>
#include <optional>

#include "core/DescriptorBudget.h"

namespace dorvale {

class Dispatcher;

class DescriptorReserve {
 public:
  explicit DescriptorReserve(const Dispatcher& loop) : m_loop(loop) {}
  DescriptorReserve(const DescriptorReserve&) = delete;
  DescriptorReserve& operator=(const DescriptorReserve&) = delete;

  // How many more descriptors the process may take for connections, beyond those kept for
  // the answers of the connections it has (DescriptorBudget), when `alsoHeld` more than the
  // loop's are taken already. The process's count is taken at the first call. (Defined in
  // Dispatcher.h, beside the loop's count it reads.)
  std::size_t spare(std::size_t alsoHeld = 0);

  // The same, the other way: how many descriptors the loop holds beyond its budget, having
  // taken a connection into the reserve because room could be made (setRoomMaker).
  std::size_t overBudget();

  // Whether the owner of the loop's connections can end one to make room for a new one: some
  // connection waits on its peer, and would be ended rather than keep every newcomer out. An
  // accept that finds no descriptor spare then goes ahead, into the reserve, and the owner
  // gives back what overBudget says once it has the new connection. Without one, or while it
  // says no, such an accept waits for a descriptor to come free. One owner at a time: a later
  // call takes the place of an earlier one.
  void setRoomMaker(std::function<bool()> canMakeRoom) { m_canMakeRoom = std::move(canMakeRoom); }
  bool canMakeRoom() const { return m_canMakeRoom && m_canMakeRoom(); }

  // The number of loops in the process, each on its own thread, that share its descriptors
  // (DescriptorBudget::measure); 1 unless told before the first question.
  void shareAmong(std::size_t loops) { m_loops = loops; }

 private:
  void measure();

  const Dispatcher& m_loop;
  std::optional<DescriptorBudget> m_budget;  // measured at the first question
  std::size_t m_loops = 1;
  std::function<bool()> m_canMakeRoom;  // setRoomMaker
};

}  // namespace dorvale
