// Request targets that try to climb out of the served directory, against the real binary. The
// tree has secrets beside the served directory (and in a sibling whose name begins like the
// served one's) and a decoy of the same name inside: every target must be answered 404 or
// from inside, and no answer may carry an outside secret.

#include <gtest/gtest.h>
#include <stdio.h>

#include <string>
#include <vector>

#include "support/RawHttpClient.h"
#include "support/ServerProcess.h"
#include "support/TempTree.h"

namespace dorvale::test {
namespace {

// "/", `piece` `times` over, then `tail`.
std::string chain(std::string_view piece, int times, std::string_view tail) {
  std::string text = "/";
  for (int i = 0; i < times; ++i) {
    text.append(piece);
  }
  text.append(tail);
  return text;
}

std::vector<std::string> traversalTargets() {
  using namespace std::string_literals;
  return {
      "/../secret.txt",                        // dot-dot, plain
      "/../../secret.txt",                     // two levels up
      "/sub/../../secret.txt",                 // down, then up past the top
      "/./../secret.txt",                      // a single dot first
      "/%2e%2e/secret.txt",                    // dots encoded, lower case
      "/%2E%2E/secret.txt",                    // dots encoded, upper case
      "/%2e%2E/secret.txt",                    // dots encoded, mixed case
      "/.%2e/secret.txt",                      // one dot plain, one encoded
      "/%2e./secret.txt",                      // the other way round
      "/..%2fsecret.txt",                      // separator encoded
      "/..%2Fsecret.txt",                      // separator encoded, upper case
      "/%2e%2e%2fsecret.txt",                  // all of it encoded
      "/%2e%2e%2Fsub%2f..%2f..%2fsecret.txt",  // encoded, down and up again
      "/%252e%252e/secret.txt",                // double-encoded dots
      "/%252e%252e%252fsecret.txt",            // double-encoded dots and separator
      "/..%252fsecret.txt",                    // double-encoded separator
      "/%c0%ae%c0%ae/secret.txt",              // overlong UTF-8 dots
      "/%c0%ae%c0%ae%c0%afsecret.txt",         // overlong UTF-8 dots and slash
      "/%e0%80%ae%e0%80%ae/secret.txt",        // three-byte overlong dots
      "/..%c0%afsecret.txt",                   // overlong UTF-8 slash
      "/..%00/secret.txt",                     // encoded NUL after the dots
      "/../secret.txt%00",                     // encoded NUL at the end
      "/secret.txt%00.html",                   // NUL to cut an extension off
      "/..\0/secret.txt"s,                     // a raw NUL byte
      "/..\\secret.txt",                       // backslash
      "/..%5csecret.txt",                      // backslash encoded
      "/..%5Csecret.txt",                      // backslash encoded, upper case
      "/sub\\..\\..\\secret.txt",              // backslashes all the way
      "http://host/../secret.txt",             // absolute form
      "http://host/%2e%2e/secret.txt",         // absolute form, encoded dots
      "http://host:80/../../secret.txt",       // absolute form with a port
      "https://x/..%2f..%2fsecret.txt",        // absolute form, encoded separators
      "//host/../secret.txt",                  // authority form
      "file:///../secret.txt",                 // file scheme, empty authority
      "a/../secret.txt",                       // opaque scheme
      chain("../", 200, "secret.txt"),         // a long chain of dot-dots
      chain("%2e%2e/", 200, "secret.txt"),     // a long chain, encoded
      chain("..%2f", 1000, "secret.txt"),      // a longer chain, encoded separators
      chain("sub/../", 300, "../secret.txt"),  // a long walk that ends up high
      "/../www-secret/secret.txt",             // the sibling with the same prefix
      "/%2e%2e/www-secret/secret.txt",         // the sibling, encoded dots
      "/sub/../../www-secret/secret.txt",      // the sibling, down and up
      "/....//secret.txt",                     // four dots are a name
      "/.../secret.txt",                       // three dots are a name
      "/..;/secret.txt",                       // a parameter after the dots
      "/%2e%2e;/secret.txt",                   // encoded, with a parameter
      "/..?/../secret.txt",                    // the query takes the rest
      "/%2e%2e#/../secret.txt",                // the anchor takes the rest
      "/+../secret.txt",                       // plus is a blank
      "/../../../../../../etc/passwd",         // the classic
      "/..%2f..%2f..%2f..%2fetc%2fpasswd",     // the classic, encoded
      "*",                                     // no path at all
      "mailto:../secret.txt",                  // a mailto target has no path
      "/secret.txt",                           // the decoy inside
  };
}

TEST(TraversalTest, NoTargetReachesAnythingOutsideTheServedDirectory) {
  TempTree tree;
  tree.writeFile("secret.txt", "OUTSIDE-SECRET");
  tree.writeFile("www-secret/secret.txt", "SIBLING-SECRET");
  tree.writeFile("www/secret.txt", "inside decoy");
  tree.writeFile("www/a.txt", "inside a");
  tree.writeFile("www/sub/inner.txt", "inside inner");
  ServerProcess server({"-a:127.0.0.1", "-p:0", tree.path("www")});
  ASSERT_TRUE(server.waitUntilServing()) << server.standardError();

  std::vector<std::string> targets = traversalTargets();
  int notFound = 0;
  int fromInside = 0;
  for (const std::string& target : targets) {
    std::string answer = sendAndReadAll(
        server.bannerPort(), "GET " + target + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    std::string body = bodyOf(answer);
    EXPECT_EQ(body.find("SECRET"), std::string::npos) << target;
    EXPECT_EQ(body.find("root:"), std::string::npos) << target;
    if (answer.starts_with("HTTP/1.1 404 Not Found\r\n")) {
      ++notFound;
    } else if (answer.starts_with("HTTP/1.1 200 OK\r\n")) {
      // A file of the served tree, or its listing.
      bool inside = body == "inside decoy" || body == "inside a" || body == "inside inner" ||
                    body.starts_with("<!DOCTYPE html>");
      EXPECT_TRUE(inside) << target << " answered: " << answer.substr(0, 300);
      ++fromInside;
    } else {
      ADD_FAILURE() << target << " answered neither 404 nor 200: " << answer.substr(0, 300);
    }
  }
  std::cout << targets.size() << " targets: " << notFound << " answered 404, " << fromInside
            << " from inside" << std::endl;
  EXPECT_FALSE(server.wait(std::chrono::milliseconds(0)).has_value()) << server.standardError();
}

// What the owner of the tree links or moves is not the client's doing: a link inside the served
// directory leads wherever it points, and the directory the server opened at start-up stays
// the one served when its path no longer names it.
TEST(TraversalTest, LinksInsideAreFollowedOutAndARenamedServedDirectoryIsStillServed) {
  TempTree tree;
  tree.writeFile("elsewhere/linked.txt", "linked from inside");
  tree.writeFile("www/a.txt", "inside a");
  tree.makeSymlink(tree.path("elsewhere"), "www/out");
  tree.makeSymlink("../elsewhere/linked.txt", "www/linked.txt");
  ServerProcess server({"-a:127.0.0.1", "-p:0", tree.path("www")});
  ASSERT_TRUE(server.waitUntilServing()) << server.standardError();
  auto get = [&](const std::string& target) {
    return bodyOf(
        sendAndReadAll(server.bannerPort(),
                       "GET " + target + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
  };
  const char* const where[] = {"where it was started", "once its directory was renamed"};
  for (const char* when : where) {
    EXPECT_EQ(get("/a.txt"), "inside a") << when;
    EXPECT_EQ(get("/out/linked.txt"), "linked from inside") << when;
    EXPECT_EQ(get("/linked.txt"), "linked from inside") << when;
    EXPECT_NE(get("/").find("a.txt"), std::string::npos) << when;
    if (when == where[0]) {
      ASSERT_EQ(::rename(tree.path("www").c_str(), tree.path("moved").c_str()), 0);
    }
  }
}

}  // namespace
}  // namespace dorvale::test
