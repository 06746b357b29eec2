#include "app/Handler.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <string>

#include "app/Pages.h"
#include "support/ChildProcess.h"
#include "support/TempTree.h"

namespace dorvale {
namespace {

// What the handler answers when a path exists but cannot be read: the client learns whether
// the system refused access, never the path or the error text.
TEST(HandlerTest, EntriesThatExistButCannotBeReadGetForbiddenOrServerError) {
  test::TempTree tree;
  tree.writeFile("plain.txt", "plain");
  tree.writeFile("locked.txt", "locked");
  tree.setMode("locked.txt", 0);
  ASSERT_EQ(::mkfifo(tree.path("pipe").c_str(), 0644), 0);
  ::chmod(tree.root().c_str(), 0755);
  Settings settings;
  settings.directory = tree.root();
  settings.mimes = newMimetypes();

  struct Case {
    const char* what;
    std::string path;
    std::function<bool()> prepare;  // what the process is when it answers
    int code;
  };
  const Case cases[] = {
      {"a file the user may not read: EACCES", "/locked.txt", test::becomeUnprivileged, 403},
      {"an open the system forbids: EPERM", "/plain.txt", [] { return test::refuseOpens(EPERM); },
       403},
      {"an open that fails otherwise: EIO", "/plain.txt", [] { return test::refuseOpens(EIO); },
       500},
      {"a pipe, which is no regular file", "/pipe", [] { return true; }, 500},
      {"the readable file itself, for contrast", "/plain.txt", test::becomeUnprivileged, 200},
  };
  for (const Case& c : cases) {
    std::optional<std::string> answer = test::runInChild(c.prepare, [&] {
      Request request;
      request.reqMethod = HttpMethod::HttpGet;
      request.url.path = c.path;
      const ErrorPages pages = newErrorPages(settings);
      Reply reply = answerRequest(settings, pages, request);
      return std::to_string(reply.code) + "\n" + std::string(reply.body());
    });
    ASSERT_TRUE(answer.has_value()) << c.what;
    EXPECT_TRUE(answer->starts_with(std::to_string(c.code) + "\n")) << c.what << ": " << *answer;
    // The error pages say nothing of the path or the system's text.
    EXPECT_EQ(answer->find(tree.root()), std::string::npos) << c.what;
    EXPECT_EQ(answer->find("Permission"), std::string::npos) << c.what;
    EXPECT_EQ(answer->find("Input/output"), std::string::npos) << c.what;
  }
}

}  // namespace
}  // namespace dorvale
