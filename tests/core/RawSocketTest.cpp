#include "core/RawSocket.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

namespace dorvale {
namespace {

TEST(RawSocketTest, AddressTextIsDottedDecimalAsInetNtopWritesIt) {
  const char* const addresses[] = {
      "0.0.0.0",          // every byte zero
      "127.0.0.1",        // loopback
      "255.255.255.255",  // every byte three digits
      "10.200.3.45",      // one, two and three digits mixed
      "192.168.100.9",    //
      "100.105.20.0",     // zeros inside and at the end of a number
  };
  for (const char* text : addresses) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    ASSERT_EQ(::inet_pton(AF_INET, text, &address.sin_addr), 1);
    char expected[INET_ADDRSTRLEN];
    ::inet_ntop(AF_INET, &address.sin_addr, expected, sizeof expected);
    EXPECT_EQ(getAddrString(address), expected);
    EXPECT_EQ(getAddrString(address), text);
  }
}

}  // namespace
}  // namespace dorvale
