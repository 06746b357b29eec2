// The whole program serving a fixture tree: raw requests over 127.0.0.1, answers compared byte
// for byte with what the answer operations build for the same tree.

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "app/DirListing.h"
#include "app/MimeTable.h"
#include "app/Pages.h"
#include "app/Settings.h"
#include "http/HttpCode.h"
#include "support/RawHttpClient.h"
#include "support/ServerProcess.h"
#include "support/TempTree.h"

namespace dorvale::test {
namespace {

constexpr uid_t nobody = 65534;

std::string wire(const Reply& reply) {
  std::string text = "HTTP/1.1 " + std::string(statusText(reply.code)) + "\r\n";
  for (const auto& entry : reply.headers) {
    for (const std::string& value : entry.values) {
      text += entry.name + ": " + value + "\r\n";
    }
  }
  text += "Content-Length: " + std::to_string(reply.content.size()) + "\r\n\r\n";
  return text + reply.content;
}

std::string fileAnswer(std::string_view type, std::string_view content) {
  return "HTTP/1.1 200 OK\r\ncontent-type: " + std::string(type) +
         "\r\nContent-Length: " + std::to_string(content.size()) + "\r\n\r\n" +
         std::string(content);
}

// `answer` as it comes when the server closes the connection after it.
std::string closing(std::string answer) {
  answer.insert(answer.find("\r\n\r\n") + 2, "Connection: close\r\n");
  return answer;
}

std::string get(std::string_view target) {
  return "GET " + std::string(target) + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
}

class ServingTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    tree = new TempTree();
    tree->writeFile("secret.txt", "outside");
    root = tree->makeDir("www");
    tree->writeFile("www/a.txt", "hello");
    tree->writeFile("www/a b.txt", "blank");
    tree->writeFile("www/a+b.txt", "plus");
    tree->writeFile("www/100%.txt", "percent");
    tree->writeFile("www/%zz", "zz");
    tree->writeFile("www/%4", "four");
    tree->writeFile("www/A", "capital");
    tree->writeFile("www/x.txt", "x");
    tree->writeFile("www/..\\x", "backslash");
    tree->writeFile("www/sub/inner.txt", "inner");
    tree->makeDir("www/data.txt");
    tree->writeFile("www/README", "readme");
    tree->writeFile("www/photo.JPG", "jpeg");
    tree->writeFile("www/archive.tar.gz", "gz");
    tree->writeFile("www/page.htm", "<p>htm</p>");
    tree->writeFile("www/data.xyzzy", "xyzzy");
    tree->writeFile("www/empty.txt", "");
    tree->writeFile("www/binary.bin", std::string("\0\r\n\x01\xff\r", 6));
    tree->makeDir("www/broken");
    tree->makeDir("www/broken/index.html");  // an index entry that is a directory: 500
    settings = new Settings();
    settings->directory = root;
    settings->mimes = newMimetypes();
    registerMimetype(settings->mimes, "htm", "text/html");
    server = new ServerProcess({"-a:127.0.0.1", "-p:0", root});
    ASSERT_TRUE(server->waitUntilServing()) << server->standardError();
    port = server->bannerPort();
  }

  static void TearDownTestSuite() {
    delete server;
    delete settings;
    delete tree;
  }

  static std::string listing(std::string_view path) {
    return closing(wire(sendDirContents(*settings, path)));
  }

  static inline TempTree* tree = nullptr;
  static inline std::string root;
  static inline Settings* settings = nullptr;
  static inline ServerProcess* server = nullptr;
  static inline std::uint16_t port = 0;
};

struct TargetCase {
  std::string_view target;
  std::string_view file;  // relative to the served directory; empty: the 404 page
  std::string_view type = "text/plain";
};

TEST_F(ServingTest, RequestPathsNameTheEntriesTheyDecodeTo) {
  const TargetCase cases[] = {
      {"/a.txt", "a.txt"},                    //
      {"/a%20b.txt", "a b.txt"},              // an escaped blank
      {"/a+b.txt", "a b.txt"},                // plus is a blank, so it does not name a+b.txt
      {"/a%2Bb.txt", "a+b.txt"},              // only the escaped plus does
      {"/a%2bb.txt", "a+b.txt"},              //
      {"/100%.txt", "100%.txt"},              // a broken escape stays as it is
      {"/%zz", "%zz"},                        //
      {"/%4", "%4"},                          //
      {"/%41", "A"},                          //
      {"/x.txt?download=1", "x.txt"},         // the query is ignored
      {"/x.txt#top", "x.txt"},                // so is a fragment
      {"/sub/../a.txt", "a.txt"},             // dot-dot inside the tree
      {"/sub///inner.txt", "sub/inner.txt"},  // runs of separators
      {"/sub%2Finner.txt", "sub/inner.txt"},  // an encoded slash separates
      {"/..%5cx", "..\\x"},                   // a backslash is part of a name
      {"/../secret.txt", ""},                 // out of the tree, plainly
      {"/%2e%2e/secret.txt", ""},             // encoded
      {"/%2E%2E%2Fsecret.txt", ""},           // encoded, upper case, encoded separator
      {"/sub/../../secret.txt", ""},          // climbing out from below
      {"/a.txt%00.jpg", ""},                  // a NUL names nothing
      {"/missing", ""},                       //
      {"/README", "README"},                  // no extension
      {"/photo.JPG", "photo.JPG", "image/jpeg"},
      {"/archive.tar.gz", "archive.tar.gz", "application/gzip"},
      {"/page.htm", "page.htm", "text/html"},  // the row start-up registers
      {"/data.xyzzy", "data.xyzzy"},           // an extension the table lacks
      {"/empty.txt", "empty.txt"},             //
      {"/binary.bin", "binary.bin", "application/octet-stream"},
  };
  const std::string notFound = wire(sendNotFound(*settings));
  for (const TargetCase& c : cases) {
    std::string expected = notFound;
    if (!c.file.empty()) {
      std::string content;
      FILE* file = std::fopen((root + "/" + std::string(c.file)).c_str(), "rb");
      ASSERT_NE(file, nullptr) << c.file;
      for (int byte; (byte = std::fgetc(file)) != EOF;) {
        content += static_cast<char>(byte);
      }
      std::fclose(file);
      expected = fileAnswer(c.type, content);
    }
    EXPECT_EQ(sendAndReadAll(port, get(c.target)), closing(expected)) << c.target;
  }
}

TEST_F(ServingTest, DirectoriesAnswerWithTheirListingWithOrWithoutSlash) {
  EXPECT_EQ(sendAndReadAll(port, get("/")), listing(root + "/"));
  EXPECT_EQ(sendAndReadAll(port, get("?a=1")), listing(root));  // an empty path
  EXPECT_EQ(sendAndReadAll(port, get("/sub")), listing(root + "/sub"));
  EXPECT_EQ(sendAndReadAll(port, get("/sub/")), listing(root + "/sub/"));
  EXPECT_EQ(sendAndReadAll(port, get("/data.txt")), listing(root + "/data.txt"));  // not a file
}

TEST_F(ServingTest, EveryMethodButGetIsAnsweredNotImplemented) {
  const std::string notImplemented = closing(wire(sendNotImplemented(*settings)));
  for (std::string_view method : {"HEAD", "PUT", "DELETE", "OPTIONS", "TRACE", "PATCH"}) {
    std::string request = std::string(method) + " / HTTP/1.1\r\nConnection: close\r\n\r\n";
    // HEAD gets the same head, with the page's length, and no page.
    std::string expected = method == "HEAD" ? headOf(notImplemented) : notImplemented;
    EXPECT_EQ(sendAndReadAll(port, request), expected) << method;
  }
  EXPECT_EQ(sendAndReadAll(
                port, "POST /a.txt HTTP/1.1\r\nContent-Length: 3\r\nConnection: close\r\n\r\nabc"),
            notImplemented);
}

TEST_F(ServingTest, EntryThatCannotBeReadGetsAnErrorPageAndTheConnectionGoesOn) {
  RawConnection connection(port);
  connection.send("GET /broken/ HTTP/1.1\r\n\r\n");
  EXPECT_EQ(connection.readResponse(), wire(sendServerError(*settings)));
  connection.send("GET /a.txt HTTP/1.1\r\n\r\n");
  EXPECT_EQ(connection.readResponse(), fileAnswer("text/plain", "hello"));
}

TEST_F(ServingTest, EveryLinkOfAListingLeadsBackToItsEntry) {
  std::string page = bodyOf(sendAndReadAll(port, get("/")));
  std::regex link("<a href=\"([^\"]*)\"");
  int links = 0;
  for (std::sregex_iterator it(page.begin(), page.end(), link), end; it != end; ++it) {
    std::string href = (*it)[1];
    for (auto [from, to] : {std::pair{"&amp;", "&"}, {"&#39;", "'"}, {"&quot;", "\""}}) {
      for (std::size_t at; (at = href.find(from)) != std::string::npos;) {
        href.replace(at, std::string_view(from).size(), to);
      }
    }
    std::string answer = sendAndReadAll(port, get(href));
    std::string_view status = href == "/broken/" ? "HTTP/1.1 500 " : "HTTP/1.1 200 OK\r\n";
    EXPECT_TRUE(answer.starts_with(status)) << href << "\n" << answer.substr(0, 200);
    ++links;
  }
  EXPECT_EQ(links, 19);  // one a entry, no parent link at the top
}

TEST(ServingAccessTest, FileTheSystemRefusesIsAnsweredForbidden) {
  TempTree tree;
  std::string root = tree.makeDir("www");
  tree.writeFile("www/locked.txt", "secret");
  tree.setMode("www/locked.txt", 0);
  ::chmod(tree.root().c_str(), 0755);
  // Root reads anything; the server then runs as nobody so that the refusal is real.
  std::optional<uid_t> user;
  if (::geteuid() == 0) {
    user = nobody;
  }
  ServerProcess server({"-a:127.0.0.1", "-p:0", root}, "", DORVALE_BINARY, user);
  ASSERT_TRUE(server.waitUntilServing()) << server.standardError();
  Settings settings;
  EXPECT_EQ(sendAndReadAll(server.bannerPort(), get("/locked.txt")),
            closing(wire(sendForbidden(settings))));
}

TEST(ServingLogTest, LogWritesOneLinePerHandledRequestWithControlBytesEscaped) {
  TempTree tree;
  ServerProcess server({"-l", "-a:127.0.0.1", "-p:0", tree.root()});
  ASSERT_TRUE(server.waitUntilServing()) << server.standardError();
  RawConnection connection(server.bannerPort());
  for (std::string_view target : {"/a%20b", "/a?b=1", "/missing", "/\x1b[31mred"}) {
    connection.send("GET " + std::string(target) + " HTTP/1.1\r\n\r\n");
    connection.readResponse();
  }
  connection.send("HEAD / HTTP/1.1\r\n\r\n");
  connection.readResponseHead();
  RawConnection refused(server.bannerPort());
  refused.send("GARBAGE / HTTP/1.1\r\n\r\n");  // refused by the server: no line
  EXPECT_EQ(refused.readResponse(),
            "HTTP/1.1 400 Bad Request\r\nContent-Length: 15\r\n\r\n400 Bad Request");
  std::string expected =
      " - 127.0.0.1 GET /a%20b\n"
      " - 127.0.0.1 GET /a\n"
      " - 127.0.0.1 GET /missing\n"
      " - 127.0.0.1 GET /\\x1b[31mred\n"
      " - 127.0.0.1 HEAD /\n";
  ASSERT_TRUE(server.waitForOutput("HEAD /\n"));
  std::vector<std::string> lines = splitLines(server.standardOutput());
  ASSERT_EQ(lines.size(), 10u);  // the banner's five, then one a request
  std::string logged;
  std::regex timeText("^\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d[+-]\\d\\d:\\d\\d");
  for (std::size_t i = 5; i < lines.size(); ++i) {
    std::smatch time;
    ASSERT_TRUE(std::regex_search(lines[i], time, timeText)) << lines[i];
    logged += lines[i].substr(time.length()) + "\n";
  }
  EXPECT_EQ(logged, expected);
}

TEST(ServingLifeTest, CtrlCWhileServingEndsWithExitingAndStatusZero) {
  TempTree tree;
  tree.writeFile("a.txt", "hello");
  ServerProcess server({"-a:127.0.0.1", "-p:0", tree.root()});
  ASSERT_TRUE(server.waitUntilServing());
  RawConnection idle(server.bannerPort());  // a connection in the middle of nothing
  EXPECT_EQ(sendAndReadAll(server.bannerPort(), get("/a.txt")),
            closing(fileAnswer("text/plain", "hello")));
  server.sendSignal(SIGINT);
  EXPECT_EQ(server.wait(), ProcessEnd::exited(0));
  EXPECT_TRUE(server.standardOutput().ends_with("\nExiting...\n"));
}

TEST(ServingLifeTest, AddressThatIsNotLocalFailsAfterTheBanner) {
  TempTree tree;
  ServerProcess server({"-a:192.0.2.1", "-p:0", tree.root()});
  EXPECT_EQ(server.wait(), ProcessEnd::exited(1));
  EXPECT_EQ(splitLines(server.standardOutput()).size(), 5u);
  EXPECT_TRUE(server.standardError().ends_with(
      "Error: unhandled exception: Cannot assign requested address [OSError]\n"))
      << server.standardError();
}

}  // namespace
}  // namespace dorvale::test
