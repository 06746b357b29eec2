#include "app/Startup.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <limits>
#include <memory>

#include "http/Errors.h"
#include "support/Ports.h"

namespace dorvale {
namespace {

// A probe socket as start-up makes it, closed at the end of the test.
class Probe {
 public:
  Probe() : m_descriptor(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0)) {
    int on = 1;
    ::setsockopt(m_descriptor, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  }
  ~Probe() { ::close(m_descriptor); }
  int descriptor() const { return m_descriptor; }

 private:
  int m_descriptor;
};

// A port P held busy whose successor P + 1 is free, found by trying a few.
struct BusyPortWithFreeSuccessor {
  std::unique_ptr<test::BusyPort> busy;
  std::uint16_t port = 0;
};

BusyPortWithFreeSuccessor busyPortWithFreeSuccessor() {
  for (int attempt = 0; attempt < 20; ++attempt) {
    auto busy = std::make_unique<test::BusyPort>();
    std::uint16_t port = busy->port();
    if (port < 65535 && test::isPortFree(static_cast<std::uint16_t>(port + 1))) {
      return {std::move(busy), port};
    }
  }
  return {};
}

TEST(StartupTest, BindAvailablePortTakesTheRequestedPortWhenFree) {
  std::uint16_t free = test::findFreePort();
  Probe probe;
  EXPECT_EQ(bindAvailablePort(probe.descriptor(), free), free);
}

TEST(StartupTest, BindAvailablePortMovesPastABusyPort) {
  BusyPortWithFreeSuccessor held = busyPortWithFreeSuccessor();
  ASSERT_NE(held.port, 0) << "no busy port with a free successor found";
  Probe probe;
  EXPECT_EQ(bindAvailablePort(probe.descriptor(), held.port), held.port + 1);
}

TEST(StartupTest, BindAvailablePortTreatsAPortBusyOnOneInterfaceAsBusy) {
  for (int attempt = 0; attempt < 20; ++attempt) {
    test::BusyPort loopbackOnly(0, "127.0.0.1");
    std::uint16_t port = loopbackOnly.port();
    if (port == 65535 || !test::isPortFree(static_cast<std::uint16_t>(port + 1))) {
      continue;
    }
    Probe probe;
    EXPECT_EQ(bindAvailablePort(probe.descriptor(), port), port + 1);
    return;
  }
  FAIL() << "no suitable port found";
}

TEST(StartupTest, BindAvailablePortUsesTheLow16BitsOfTheRequest) {
  std::uint16_t free = test::findFreePort();
  {
    Probe probe;
    EXPECT_EQ(bindAvailablePort(probe.descriptor(), std::int64_t{free} + 65536 * 3), free);
  }
  {
    Probe probe;
    EXPECT_EQ(bindAvailablePort(probe.descriptor(), std::int64_t{free} - 65536), free);
  }
}

TEST(StartupTest, BindAvailablePortLetsTheSystemChooseForZero) {
  struct Case {
    std::int64_t requested;
  };
  const Case cases[] = {
      {0},
      {65536},                                     // wraps to 0
      {std::numeric_limits<std::int64_t>::min()},  // low bits 0; the counter must not overflow
      {std::numeric_limits<std::int64_t>::max()},  // 65535, then 0 if that is busy
  };
  for (const Case& c : cases) {
    Probe probe;
    EXPECT_NE(bindAvailablePort(probe.descriptor(), c.requested), 0) << c.requested;
  }
}

TEST(StartupTest, BindAvailablePortGivesUpWithAnOSErrorAfterAFullCycle) {
  // A socket that is bound already refuses every further bind.
  Probe probe;
  std::uint16_t first = bindAvailablePort(probe.descriptor(), 0);
  ASSERT_NE(first, 0);
  try {
    bindAvailablePort(probe.descriptor(), 5);
    FAIL() << "no error";
  } catch (const OSError& error) {
    EXPECT_EQ(error.errorCode, EINVAL);
    EXPECT_EQ(error.msg, "Invalid argument\nAdditional info: \"no port from 5 on could be bound\"");
  }
}

}  // namespace
}  // namespace dorvale
