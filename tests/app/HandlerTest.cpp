#include "app/Handler.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <string>

#include "app/Pages.h"
#include "app/Paths.h"
#include "app/StaticFile.h"
#include "support/ChildProcess.h"
#include "support/HandlerAnswer.h"
#include "support/LoopRing.h"
#include "support/LoopRunner.h"
#include "support/SocketPair.h"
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
  tree.writeFile("closed/a.txt", "a");
  tree.setMode("closed", 0);
  tree.writeFile("open/a.txt", "a");
  ASSERT_EQ(::mkfifo(tree.path("pipe").c_str(), 0644), 0);
  ::chmod(tree.root().c_str(), 0755);
  Settings settings;
  settings.directory = tree.root();
  settings.directoryHandle = openDirectoryHandle(settings.directory);
  settings.mimes = newMimetypes();

  struct Case {
    const char* what;
    std::string path;
    std::function<bool()> prepare;  // what the process is when it answers
    int code;
    bool refusesOpens = false;
  };
  const Case cases[] = {
      {"a file the user may not read: EACCES", "/locked.txt", test::becomeUnprivileged, 403},
      {"an open the system forbids: EPERM", "/plain.txt", [] { return test::refuseOpens(EPERM); },
       403, true},
      {"an open that fails otherwise: EIO", "/plain.txt", [] { return test::refuseOpens(EIO); },
       500, true},
      {"a pipe, which is no regular file", "/pipe", [] { return true; }, 500},
      // A folder that cannot be read is not shown as empty.
      {"a directory the user may not list: EACCES", "/closed/", test::becomeUnprivileged, 403},
      {"a directory's open the system forbids: EPERM", "/open/",
       [] { return test::refuseOpens(EPERM); }, 403, true},
      {"a directory's open that fails otherwise: EIO", "/open/",
       [] { return test::refuseOpens(EIO); }, 500, true},
      {"the listable directory itself, for contrast", "/open/", test::becomeUnprivileged, 200},
      {"the readable file itself, for contrast", "/plain.txt", test::becomeUnprivileged, 200},
  };
  for (const Case& c : cases) {
    std::optional<std::string> answer = test::runInChild(c.prepare, [&] {
      // Opens through the ring pass by the filter that refuses them.
      if (c.refusesOpens && test::loopRing() != nullptr) {
        return std::string("skipped");
      }
      SocketPair pair = newSocketPair();
      Request request;
      request.client = pair.socket;
      request.reqMethod = HttpMethod::HttpGet;
      request.url.path = c.path;
      const ErrorPages pages = newErrorPages(settings);
      if (!runUntilFinished(handleHttpRequest(settings, pages, request))) {
        return std::string("unanswered");
      }
      return readAvailable(pair.peer.get());
    });
    ASSERT_TRUE(answer.has_value()) << c.what;
    if (*answer == "skipped") {
      continue;
    }
    EXPECT_TRUE(answer->starts_with("HTTP/1.1 " + std::to_string(c.code) + " "))
        << c.what << ": " << *answer;
    // The error pages say nothing of the path or the system's text.
    EXPECT_EQ(answer->find(tree.root()), std::string::npos) << c.what;
    EXPECT_EQ(answer->find("Permission"), std::string::npos) << c.what;
    EXPECT_EQ(answer->find("Input/output"), std::string::npos) << c.what;
  }
}

// In a burst the ring has the status of the path and chains the open and the read of a small
// file in a direct descriptor; every kind of entry gets the answer the direct calls give.
TEST(HandlerTest, EveryKindOfEntryGetsTheSameAnswerInABurstAsAlone) {
  if (test::loopRing() == nullptr) {
    GTEST_SKIP() << "the loop runs on epoll: file calls are made directly";
  }
  test::TempTree tree;
  tree.writeFile("small.txt", "small");
  tree.writeFile("empty.txt", "");
  tree.writeFile("under.bin", std::string(streamedFileSize - 1, 'u'));
  tree.writeFile("streamed.bin", std::string(streamedFileSize, 's'));
  tree.writeFile("large.bin", std::string(3 * streamedFileSize, 'l'));
  tree.writeFile("folder/a.txt", "a");
  tree.writeFile("indexed/index.html", "<p>index</p>");
  tree.writeFile("locked.txt", "locked");
  tree.setMode("locked.txt", 0);
  tree.makeSymlink("/proc/version", "version");  // reports no size
  tree.makeSymlink("/dev/null", "device");
  tree.makeSymlink(tree.path("loop-b"), "loop-a");
  tree.makeSymlink(tree.path("loop-a"), "loop-b");
  ASSERT_EQ(::mkfifo(tree.path("pipe").c_str(), 0644), 0);
  Settings settings;
  settings.directory = tree.root();
  settings.directoryHandle = openDirectoryHandle(settings.directory);
  settings.mimes = newMimetypes();
  const char* const targets[] = {
      "/small.txt", "/empty.txt", "/under.bin", "/streamed.bin", "/large.bin",
      "/folder/",   "/indexed/",  "/",          "/locked.txt",   "/version",
      "/device",    "/pipe",      "/none.txt",  "/loop-a",       "/small.txt/x",
  };
  for (const char* target : targets) {
    std::string alone = test::handlerAnswer(settings, target);
    EXPECT_TRUE(alone.starts_with("HTTP/1.1 ")) << target << ": " << alone.substr(0, 200);
    // Behind a waiting completion, as in a burst of connections.
    EXPECT_EQ(test::handlerAnswer(settings, target,
                                  [] { return test::leaveCompletionWaiting(*test::loopRing()); }),
              alone)
        << target;
  }
  EXPECT_EQ(test::loopRing()->directFileCount(), 0u);
}

// A path longer than the room the handler keeps for it is made on the heap instead: its
// file is answered as a short path's is, and one that leaves the folder still is not.
TEST(HandlerTest, LongPathsAreAnsweredAsShortOnes) {
  test::TempTree tree;
  const std::string folder(200, 'd');
  const std::string name = std::string(200, 'f') + ".txt";
  tree.writeFile(folder + "/" + name, "far");
  tree.writeFile("near.txt", "far");
  Settings settings;
  settings.directory = tree.root();
  settings.directoryHandle = openDirectoryHandle(settings.directory);
  settings.mimes = newMimetypes();
  const std::string nearAnswer = test::handlerAnswer(settings, "/near.txt");
  ASSERT_TRUE(nearAnswer.starts_with("HTTP/1.1 200 ")) << nearAnswer;
  struct Case {
    const char* what;
    std::string target;
    std::string answer;
  };
  const Case cases[] = {
      {"a plain long path", "/" + folder + "/" + name, nearAnswer},
      // Decoded and normalised, so not the short way.
      {"a long path with a dot segment", "/" + folder + "/./" + name, nearAnswer},
      {"a long path with an escape", "/" + folder + "/%66" + name.substr(1), nearAnswer},
      {"a long path that climbs out", "/" + folder + "/../../" + folder + "/" + name,
       test::handlerAnswer(settings, "/none.txt")},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(test::handlerAnswer(settings, c.target), c.answer) << c.what;
  }
}

}  // namespace
}  // namespace dorvale
