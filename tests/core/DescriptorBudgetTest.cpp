#include "core/DescriptorBudget.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <optional>
#include <vector>

#include "core/OwnedFd.h"

namespace dorvale {
namespace {

// The soft limit of open files; empty without one.
std::optional<std::size_t> openFileLimit() {
  rlimit limit = {};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) {
    return std::nullopt;
  }
  return static_cast<std::size_t>(limit.rlim_cur);
}

TEST(DescriptorBudgetTest, CountOfOpenDescriptorsFollowsWhatTheProcessOpensAndCloses) {
  std::size_t before = countOpenDescriptors();
  std::vector<OwnedFd> opened;
  for (int i = 0; i < 3; ++i) {
    opened.emplace_back(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(opened.back().valid());
  }
  EXPECT_EQ(countOpenDescriptors(), before + 3);
  opened.clear();
  EXPECT_EQ(countOpenDescriptors(), before);
}

TEST(DescriptorBudgetTest, SpareDescriptorsShrinkWithWhatTheLoopHoldsAndStopShortOfTheReserve) {
  std::optional<std::size_t> limit = openFileLimit();
  if (!limit) {
    GTEST_SKIP() << "no limit of open files";
  }
  std::size_t openFiles = *limit;
  // Two of the descriptors open now count as the loop's: they are not the process's to keep.
  DescriptorBudget budget = DescriptorBudget::measure(2);
  std::size_t others = countOpenDescriptors() - 2;
  ASSERT_GT(openFiles, others + 2 + DescriptorBudget::reserve);
  std::size_t spare = openFiles - others - 2 - DescriptorBudget::reserve;
  EXPECT_EQ(budget.spare(2), spare);
  EXPECT_EQ(budget.spare(3), spare - 1);
  // Taken up to the reserve, and past it: nothing spare, never a count that wraps around.
  EXPECT_EQ(budget.spare(2 + spare), 0u);
  EXPECT_EQ(budget.spare(openFiles), 0u);
  // What was taken into the reserve, to be given back.
  EXPECT_EQ(budget.excess(2 + spare), 0u);
  EXPECT_EQ(budget.excess(2 + spare + 1), 1u);
  EXPECT_EQ(budget.excess(2), 0u);
}

TEST(DescriptorBudgetTest, EachOfSeveralLoopsGetsItsShareOfWhatTheOthersLeave) {
  std::optional<std::size_t> limit = openFileLimit();
  if (!limit) {
    GTEST_SKIP() << "no limit of open files";
  }
  std::size_t openFiles = *limit;
  DescriptorBudget budget = DescriptorBudget::measure(0, 4);
  std::size_t others = countOpenDescriptors();
  ASSERT_GT(openFiles, others + 4 * (DescriptorBudget::reserve + 1));
  std::size_t share = (openFiles - others) / 4;
  EXPECT_EQ(budget.spare(0), share - DescriptorBudget::reserve);
  // Four loops that each take their share leave the reserves and the others' descriptors.
  EXPECT_LE(others + 4 * share, openFiles);
  EXPECT_EQ(budget.spare(share), 0u);
}

}  // namespace
}  // namespace dorvale
