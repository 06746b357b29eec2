// The end-to-end tests of a sanitized build must run the sanitized server, or the sanitizers
// would watch only the test client. A sanitized binary calls __asan_init at start-up.

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>

#include "support/ProcessStatus.h"

namespace dorvale::test {
namespace {

TEST(SanitizedBinaryTest, ServerUnderTestCarriesTheSanitizersOfTheTestsThemselves) {
  std::ifstream binary(DORVALE_BINARY, std::ios::binary);
  ASSERT_TRUE(binary.good()) << DORVALE_BINARY;
  std::string content((std::istreambuf_iterator<char>(binary)), std::istreambuf_iterator<char>());
  bool sanitized = content.find("__asan_init") != std::string::npos;
  EXPECT_EQ(sanitized, sanitizedBuild()) << DORVALE_BINARY;
}

}  // namespace
}  // namespace dorvale::test
