#include "app/Startup.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <limits>

#include "core/Errors.h"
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

TEST(StartupTest, BindAvailablePortTakesTheRequestedPortWhenFree) {
  EXPECT_TRUE(test::retryWithFreePort([](std::uint16_t free) {
    Probe probe;
    return bindAvailablePort(probe.descriptor(), free) == free;
  }));
}

TEST(StartupTest, BindAvailablePortMovesPastABusyPort) {
  std::uint16_t found = 0;
  EXPECT_TRUE(test::retryWithBusyPort([&](std::uint16_t busy) {
    Probe probe;
    found = bindAvailablePort(probe.descriptor(), busy);
    return found == busy + 1;
  })) << "last port found: "
      << found;
}

TEST(StartupTest, BindAvailablePortTreatsAPortBusyOnOneInterfaceAsBusy) {
  std::uint16_t found = 0;
  EXPECT_TRUE(test::retryWithBusyPort(
      [&](std::uint16_t busy) {
        Probe probe;
        found = bindAvailablePort(probe.descriptor(), busy);
        return found == busy + 1;
      },
      "127.0.0.1"))
      << "last port found: " << found;
}

TEST(StartupTest, BindAvailablePortUsesTheLow16BitsOfTheRequest) {
  for (std::int64_t wrap : {65536 * 3, -65536}) {
    EXPECT_TRUE(test::retryWithFreePort([wrap](std::uint16_t free) {
      Probe probe;
      return bindAvailablePort(probe.descriptor(), std::int64_t{free} + wrap) == free;
    })) << wrap;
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
  std::pair<int, int> ephemeral{32768, 60999};
  std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range");
  range >> ephemeral.first >> ephemeral.second;
  for (const Case& c : cases) {
    Probe probe;
    std::uint16_t found = bindAvailablePort(probe.descriptor(), c.requested);
    // The port found is the one the probe holds, and one the system handed out from its
    // ephemeral range (for the largest request, 65535 itself when it was free).
    sockaddr_in bound = {};
    socklen_t length = sizeof bound;
    ASSERT_EQ(::getsockname(probe.descriptor(), reinterpret_cast<sockaddr*>(&bound), &length), 0);
    EXPECT_EQ(ntohs(bound.sin_port), found) << c.requested;
    bool chosen = found >= ephemeral.first && found <= ephemeral.second;
    EXPECT_TRUE(chosen || (found == 65535 && (c.requested & 0xFFFF) == 0xFFFF))
        << c.requested << " gave " << found;
  }
}

TEST(StartupTest, BindAvailablePortGivesUpWithAnOSErrorAfterAFullCycle) {
  // A socket that is bound already refuses every further bind. The cycle from 1 ends at port 0,
  // which is refused with EINVAL for every user; a cycle ending below 1024 would report EACCES
  // to a user who may not bind there.
  Probe probe;
  std::uint16_t first = bindAvailablePort(probe.descriptor(), 0);
  ASSERT_NE(first, 0);
  try {
    bindAvailablePort(probe.descriptor(), 1);
    FAIL() << "no error";
  } catch (const OSError& error) {
    EXPECT_EQ(error.errorCode, EINVAL);
    EXPECT_EQ(error.msg, "Invalid argument\nAdditional info: \"no port from 1 on could be bound\"");
  }
}

}  // namespace
}  // namespace dorvale
