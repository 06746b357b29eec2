// The whole program serving a fixture tree: raw requests over 127.0.0.1, answers compared byte
// for byte with pages and answers written out here.

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>

#include "app/PageStyle.h"
#include "support/ChildProcess.h"
#include "support/ListingOrder.h"
#include "support/RawHttpClient.h"
#include "support/ServerProcess.h"
#include "support/SocketPair.h"
#include "support/TempTree.h"
#include "support/TestServer.h"

namespace dorvale::test {
namespace {

// The page template with the default product name and version in the footer. The style sheet
// is the program's: PageStyleTest holds it against its rules and declarations.
std::string page(std::string_view title, std::string_view body) {
  return "<!DOCTYPE html>\n"
         "<html>\n"
         "  <head>\n"
         "    <meta charset=\"UTF-8\">\n"
         "    <title>" +
         std::string(title) +
         "</title>\n"
         "    <style type=\"text/css\">" +
         std::string(pageStyle()) +
         "</style>\n"
         "  </head>\n"
         "  <body>\n"
         "    <h1>" +
         std::string(title) +
         "</h1>\n"
         "    " +
         std::string(body) +
         "\n"
         "    <div id=\"footer\">Dorvale v1.1.1</div>\n"
         "  </body>\n"
         "</html>\n"
         "  ";
}

// A generated page on the wire: no header but the length.
std::string pageAnswer(std::string_view status, std::string_view title, std::string_view body) {
  std::string content = page(title, body);
  return "HTTP/1.1 " + std::string(status) +
         "\r\nContent-Length: " + std::to_string(content.size()) + "\r\n\r\n" + content;
}

std::string notFoundAnswer() {
  return pageAnswer("404 Not Found", "404 Not Found",
                    "<p>The page you requested cannot be found.</p>");
}

std::string fileAnswer(std::string_view type, std::string_view content) {
  return "HTTP/1.1 200 OK\r\ncontent-type: " + std::string(type) +
         "\r\nContent-Length: " + std::to_string(content.size()) + "\r\n\r\n" +
         std::string(content);
}

std::string readWholeFile(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  std::stringstream content;
  content << file.rdbuf();
  return content.str();
}

// One keep-alive request on a connection of its own: the answer's bytes are the same whether
// or not the server closes connections after answers.
std::string fetch(std::uint16_t port, std::string_view target, std::string_view method = "GET") {
  RawConnection connection(port);
  connection.send(std::string(method) + " " + std::string(target) + " HTTP/1.1\r\nHost: x\r\n\r\n");
  return connection.readResponse();
}

// The head of the answer to `request`: what comes up to the first empty line. For HEAD, whose
// answer may or may not carry a body.
std::string headAnswer(std::uint16_t port, std::string_view request) {
  RawConnection connection(port);
  connection.send(request);
  std::string received;
  while (received.find("\r\n\r\n") == std::string::npos) {
    std::string more = connection.readSome(65536);
    if (more.empty()) {
      break;
    }
    received += more;
  }
  return received.substr(0, received.find("\r\n\r\n") + 4);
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
    tree->makeDir("www/sub/pics");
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
    server = new ServerProcess({"-a:127.0.0.1", "-p:0", root});
    ASSERT_TRUE(server->waitUntilServing()) << server->standardError();
    port = server->bannerPort();
  }

  static void TearDownTestSuite() {
    delete server;
    delete tree;
  }

  static inline TempTree* tree = nullptr;
  static inline std::string root;
  static inline ServerProcess* server = nullptr;
  static inline std::uint16_t port = 0;
};

TEST_F(ServingTest, MissingPathGetsTheNotFoundPage) {
  EXPECT_EQ(fetch(port, "/missing"), notFoundAnswer());
}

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
  const std::string notFound = notFoundAnswer();
  for (const TargetCase& c : cases) {
    std::string expected =
        c.file.empty() ? notFound
                       : fileAnswer(c.type, readWholeFile(root + "/" + std::string(c.file)));
    EXPECT_EQ(fetch(port, c.target), expected) << c.target;
  }
}

TEST_F(ServingTest, DirectoriesAnswerWithTheirListingWithOrWithoutSlash) {
  const std::string sub =
      pageAnswer("200 OK", "Index of /sub/",
                 "<ul>\n"
                 "  <li class=\"i-back entypo\"><a href=\"/\">..</a></li>\n"
                 "<li class=\"i-file entypo\"><a href=\"/sub/inner.txt\">inner.txt</a></li>\n"
                 "<li class=\"i-folder entypo\"><a href=\"/sub/pics/\">pics</a></li>\n"
                 "</ul>\n");
  EXPECT_EQ(withEntriesSorted(fetch(port, "/sub/")), withEntriesSorted(sub));
  EXPECT_EQ(withEntriesSorted(fetch(port, "/sub")), withEntriesSorted(sub));
  // A directory whose name looks like a file's, and one that holds nothing.
  EXPECT_EQ(fetch(port, "/data.txt"),
            pageAnswer("200 OK", "Index of /data.txt/",
                       "<ul>\n"
                       "  <li class=\"i-back entypo\"><a href=\"/\">..</a></li>\n"
                       "</ul>\n"));
  // The top, asked for with "/" and with an empty path, has no parent link.
  std::string top = fetch(port, "/");
  EXPECT_NE(top.find("<title>Index of /</title>"), std::string::npos);
  EXPECT_EQ(top.find("<li class=\"i-back"), std::string::npos);
  EXPECT_EQ(fetch(port, "?a=1"), top);
}

TEST_F(ServingTest, EveryMethodButGetIsAnsweredNotImplemented) {
  const std::string notImplemented = pageAnswer(
      "501 Not Implemented", "501 Not Implemented",
      "<p>This server does not support the functionality required to fulfill the request.</p>");
  for (std::string_view method : {"PUT", "DELETE", "OPTIONS", "TRACE", "PATCH"}) {
    EXPECT_EQ(fetch(port, "/", method), notImplemented) << method;
  }
  // HEAD as well: its head is that of the 501 answer, whether or not a body follows.
  std::string head = headAnswer(port, "HEAD / HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_TRUE(notImplemented.starts_with(head)) << head;
  EXPECT_TRUE(head.starts_with("HTTP/1.1 501 Not Implemented\r\n")) << head;
  RawConnection post(port);
  post.send("POST /a.txt HTTP/1.1\r\nContent-Length: 3\r\n\r\nabc");
  EXPECT_EQ(post.readResponse(), notImplemented);
}

TEST_F(ServingTest, EntryThatCannotBeReadGetsAnErrorPageAndTheConnectionGoesOn) {
  RawConnection connection(port);
  connection.send("GET /broken/ HTTP/1.1\r\n\r\n");
  EXPECT_EQ(connection.readResponse(),
            pageAnswer("500 Internal Server Error", "500 Internal Server Error",
                       "<p>The server could not read the page you requested.</p>"));
  connection.send("GET /a.txt HTTP/1.1\r\n\r\n");
  EXPECT_EQ(connection.readResponse(), fileAnswer("text/plain", "hello"));
}

std::string unescapeHtml(std::string text) {
  for (auto [from, to] :
       {std::pair{"&lt;", "<"}, {"&gt;", ">"}, {"&quot;", "\""}, {"&#39;", "'"}, {"&amp;", "&"}}) {
    for (std::size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += 1) {
      text.replace(at, std::string_view(from).size(), to);
    }
  }
  return text;
}

TEST_F(ServingTest, EveryLinkOfAListingLeadsToItsOwnEntry) {
  // The tree holds "a b.txt" beside "a+b.txt": a link that asked for the wrong name would
  // fetch the other file's bytes.
  std::string listing = bodyOf(fetch(port, "/"));
  std::regex link("<li class=\"i-(file|folder) entypo\"><a href=\"([^\"]*)\">([^<]*)</a></li>");
  int links = 0;
  for (std::sregex_iterator it(listing.begin(), listing.end(), link), end; it != end; ++it) {
    bool folder = (*it)[1] == "folder";
    std::string href = unescapeHtml((*it)[2]);
    std::string name = unescapeHtml((*it)[3]);
    std::string answer = fetch(port, href);
    ++links;
    if (name == "broken") {
      EXPECT_TRUE(answer.starts_with("HTTP/1.1 500 ")) << href;
    } else if (folder) {
      EXPECT_NE(answer.find("<title>Index of /" + name + "/</title>"), std::string::npos)
          << href << " for " << name << ": " << answer.substr(0, 200);
    } else {
      EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 OK\r\n")) << href << " for " << name;
      EXPECT_EQ(bodyOf(answer), readWholeFile(root + "/" + name)) << href << " for " << name;
    }
  }
  EXPECT_EQ(links, 19);  // every entry, no parent link at the top
}

TEST(ServingAccessTest, FileOrFolderTheSystemRefusesIsAnsweredForbidden) {
  // As root the server would read anything, so it runs as nobody; nobody must reach both the
  // binary and the tree, which a clone below a private home folder does not allow. Both are
  // copied to a fresh folder that everyone may enter.
  TempTree tree;
  std::string root = tree.makeDir("www");
  tree.writeFile("www/locked.txt", "secret");
  tree.writeFile("www/open.txt", "open");
  tree.setMode("www/locked.txt", 0);
  // A folder whose entries may not be read is not shown as empty.
  tree.writeFile("www/closed/a.txt", "a");
  tree.setMode("www/closed", 0);
  tree.writeFile("www/open/a.txt", "a");
  std::string binary = tree.path("dorvale");
  std::filesystem::copy_file(DORVALE_BINARY, binary);
  ::chmod(tree.root().c_str(), 0755);
  ::chmod(binary.c_str(), 0755);
  std::optional<uid_t> user;
  if (::geteuid() == 0) {
    user = nobodyUser;
    std::optional<std::string> reach = runInChild(becomeUnprivileged, [&] {
      return std::string(::access(root.c_str(), R_OK | X_OK) == 0 ? "yes" : "no");
    });
    if (reach != "yes") {
      GTEST_SKIP() << "user nobody cannot enter " << root << " (set TMPDIR to a folder it can)";
    }
  }
  ServerProcess server({"-a:127.0.0.1", "-p:0", root}, "/", binary, user);
  ASSERT_TRUE(server.waitUntilServing()) << server.standardError();
  const std::string forbidden =
      pageAnswer("403 Forbidden", "403 Forbidden",
                 "<p>The server is not allowed to read the page you requested.</p>");
  EXPECT_EQ(fetch(server.bannerPort(), "/locked.txt"), forbidden);
  EXPECT_EQ(fetch(server.bannerPort(), "/closed/"), forbidden);
  EXPECT_EQ(fetch(server.bannerPort(), "/closed"), forbidden);
  EXPECT_EQ(fetch(server.bannerPort(), "/open.txt"), fileAnswer("text/plain", "open"));
  EXPECT_TRUE(fetch(server.bannerPort(), "/open/").starts_with("HTTP/1.1 200 OK\r\n"));
}

// The banner's five lines, then what the server printed while it served.
std::vector<std::string> linesAfterBanner(const ServerProcess& server) {
  std::vector<std::string> lines = splitLines(server.standardOutput());
  return lines.size() < 5 ? lines : std::vector<std::string>(lines.begin() + 5, lines.end());
}

TEST(ServingLogTest, LogWritesOneLinePerHandledRequestAndNoneForRefusedOnes) {
  TempTree tree;
  ServerProcess server({"-l", "-a:127.0.0.1", "-p:0", tree.root()});
  ASSERT_TRUE(server.waitUntilServing()) << server.standardError();
  RawConnection connection(server.bannerPort());
  for (std::string_view target : {"/a%20b", "/a?b=1", "/missing", "/\x1b[31mred", "?only=query"}) {
    connection.send("GET " + std::string(target) + " HTTP/1.1\r\n\r\n");
    connection.readResponse();
  }
  headAnswer(server.bannerPort(), "HEAD / HTTP/1.1\r\n\r\n");
  // Answered by the server itself, never handed to the handler: no line.
  const std::string refusals[] = {
      "GARBAGE / HTTP/1.1\r\n\r\n",                        // no method
      "GET /" + std::string(9000, 'l') + " HTTP/1.1\r\n",  // a line too long
      "GET /cl HTTP/1.1\r\nContent-Length: abc\r\n\r\n",   // a length without a number
      "POST /p HTTP/1.1\r\n\r\n",                          // a POST without a length
  };
  for (const std::string& refusal : refusals) {
    RawConnection refused(server.bannerPort());
    refused.send(refusal);
    EXPECT_TRUE(refused.readResponse().starts_with("HTTP/1.1 4")) << refusal.substr(0, 30);
  }
  // One handled request after the refusals: once its line is there, so would theirs be.
  connection.send("GET /last HTTP/1.1\r\n\r\n");
  connection.readResponse();
  ASSERT_TRUE(server.waitForOutput("GET /last\n"));
  std::string expected =
      " - 127.0.0.1 GET /a%20b\n"
      " - 127.0.0.1 GET /a\n"
      " - 127.0.0.1 GET /missing\n"
      " - 127.0.0.1 GET /\\x1b[31mred\n"
      " - 127.0.0.1 GET \n"  // an empty path: the line ends with the blank after the method
      " - 127.0.0.1 HEAD /\n"
      " - 127.0.0.1 GET /last\n";
  std::string logged;
  std::regex timeText("^\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d[+-]\\d\\d:\\d\\d");
  for (const std::string& line : linesAfterBanner(server)) {
    std::smatch time;
    EXPECT_TRUE(std::regex_search(line, time, timeText)) << line;
    logged += line.substr(time.length()) + "\n";
  }
  EXPECT_EQ(logged, expected);
}

TEST(ServingLogTest, RequestsWhosePeersResetRightAfterSendingThemAreHandledAndLogged) {
  TempTree tree;
  ServerProcess server({"-l", "-a:127.0.0.1", "-p:0", tree.root()});
  ASSERT_TRUE(server.waitUntilServing()) << server.standardError();
  // Each client's reset may come before the server has even taken its connection: the
  // request arrived first and is answered (into the void) and logged all the same.
  constexpr int clients = 200;
  for (int client = 0; client < clients; ++client) {
    OwnedFd connection = connectTo(server.bannerPort());
    writeAll(connection.get(), "GET /reset-" + std::to_string(client) + " HTTP/1.1\r\n\r\n");
    resetConnection(std::move(connection));
  }
  std::regex resetLine("^[-0-9T:+]+ - 127\\.0\\.0\\.1 GET /reset-[0-9]+$");
  auto loggedResets = [&] {
    std::vector<std::string> lines = linesAfterBanner(server);
    return std::count_if(lines.begin(), lines.end(), [&](const std::string& line) {
      return std::regex_match(line, resetLine);
    });
  };
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (loggedResets() < clients && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(loggedResets(), clients) << server.standardOutput().substr(0, 2000);
}

TEST(ServingLogTest, WithoutTheLogOptionNothingFollowsTheBanner) {
  TempTree tree;
  tree.writeFile("a.txt", "hello");
  ServerProcess server({"-a:127.0.0.1", "-p:0", tree.root()});
  ASSERT_TRUE(server.waitUntilServing()) << server.standardError();
  RawConnection connection(server.bannerPort());
  for (std::string_view target : {"/a.txt", "/", "/missing", ""}) {
    connection.send("GET " + std::string(target) + " HTTP/1.1\r\n\r\n");
    connection.readResponse();
  }
  connection.send("PUT / HTTP/1.1\r\n\r\n");
  connection.readResponse();
  // Each line would have been written and flushed before its answer went out.
  EXPECT_EQ(linesAfterBanner(server), std::vector<std::string>{});
  EXPECT_EQ(server.standardError(), "");
}

TEST(ServingLifeTest, CtrlCWhileServingEndsWithExitingAndStatusZero) {
  TempTree tree;
  tree.writeFile("a.txt", "hello");
  ServerProcess server({"-a:127.0.0.1", "-p:0", tree.root()});
  ASSERT_TRUE(server.waitUntilServing());
  RawConnection idle(server.bannerPort());  // a connection in the middle of nothing
  EXPECT_EQ(fetch(server.bannerPort(), "/a.txt"), fileAnswer("text/plain", "hello"));
  server.sendSignal(SIGINT);
  EXPECT_EQ(server.wait(), ProcessEnd::exited(0));
  EXPECT_TRUE(server.standardOutput().ends_with("\nExiting...\n"));
}

TEST(ServingLifeTest, FatalSignalWritesItsMessageAndEndsWithStatusOne) {
  TempTree tree;
  ServerProcess server({"-a:127.0.0.1", "-p:0", tree.root()});
  ASSERT_TRUE(server.waitUntilServing());
  std::string banner = server.standardOutput();
  server.sendSignal(SIGSEGV);
  EXPECT_EQ(server.wait(), ProcessEnd::exited(1));
  EXPECT_EQ(server.standardError(),
            "SIGSEGV: Illegal storage access. (Attempt to read from nil?)\n");
  EXPECT_EQ(server.standardOutput(), banner);
}

TEST(ServingLifeTest, AddressThatIsNotLocalFailsAfterTheBanner) {
  TempTree tree;
  ServerProcess server({"-a:192.0.2.1", "-p:0", tree.root()});
  EXPECT_EQ(server.wait(), ProcessEnd::exited(1));
  EXPECT_EQ(splitLines(server.standardOutput()).size(), 5u);
  // The bind's failure is the server task's, raised from the loop's first turn.
  EXPECT_TRUE(std::regex_match(
      server.standardError(),
      std::regex(R"(RawSocket\.cpp\(\d+\) +bindAddr\n)"
                 R"(Future\.cpp\(\d+\) +asyncCheck\n)"
                 R"(Error: unhandled exception: Cannot assign requested address \[OSError\]\n)")))
      << server.standardError();
}

}  // namespace
}  // namespace dorvale::test
