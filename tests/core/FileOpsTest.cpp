#include "core/FileOps.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "support/ChildProcess.h"
#include "support/LoopRing.h"
#include "support/LoopRunner.h"
#include "support/TempTree.h"
#include "support/TestServer.h"

namespace dorvale {
namespace {

struct OpenAndRead {
  int opened = 0;
  bool closeOnExec = false;
  int read = 0;
  std::string bytes;
};

// Opens `path` and, when that works, reads up to `room` bytes of it and closes it, as the
// handler does.
Future<void> openAndRead(std::string path, std::size_t room, std::shared_ptr<OpenAndRead> into) {
  OpenAndRead& outcome = *into;
  FileOpen opening(AT_FDCWD, path.c_str());
  outcome.opened = co_await opening;
  if (outcome.opened < 0) {
    co_return;
  }
  outcome.closeOnExec = (::fcntl(outcome.opened, F_GETFD) & FD_CLOEXEC) != 0;
  outcome.bytes.assign(room, '\0');
  FileReadAndClose reading(OwnedFd(outcome.opened), outcome.bytes);
  outcome.read = co_await reading;
  outcome.bytes.resize(outcome.read > 0 ? static_cast<std::size_t>(outcome.read) : 0);
}

// Runs the loop until no file operation is under way, the closes that follow reads included
// (a linked close runs with a later wait of the ring); then whether this process holds
// `count` descriptors at most.
bool descriptorsSettleAt(std::size_t count) {
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  Ring* ring = test::loopRing();
  while (ring != nullptr && ring->fileOperationsUnderWay() &&
         std::chrono::steady_clock::now() < end) {
    getGlobalDispatcher().runOnce(1);
  }
  return openDescriptorCount() <= count;
}

TEST(FileOpsTest, OpenReadAndCloseGiveWhatTheDirectCallsWouldAndLeaveNoDescriptor) {
  test::TempTree tree;
  tree.writeFile("five.txt", "12345");
  tree.makeDir("folder");
  struct Case {
    const char* what;
    std::string path;
    std::size_t room;
    int opened;  // -errno, or 1 for any descriptor
    int read;
    std::string bytes;
  };
  const Case cases[] = {
      {"a file read whole", tree.path("five.txt"), 100, 1, 5, "12345"},
      {"a read stops at the room", tree.path("five.txt"), 3, 1, 3, "123"},
      {"a missing name", tree.path("none.txt"), 100, -ENOENT, 0, ""},
      {"a file taken for a directory", tree.path("five.txt/x"), 100, -ENOTDIR, 0, ""},
      {"a directory opens, and its read fails", tree.path("folder"), 100, 1, -EISDIR, ""},
  };
  Ring* ring = test::loopRing();  // the loop's own descriptors are not the operations'
  std::size_t before = openDescriptorCount();
  // Each alone on a quiet loop, where the calls are made directly, and then all at once behind
  // a waiting completion, as in a burst, where the ring performs them.
  for (bool together : {false, true}) {
    if (together && ring != nullptr) {
      ASSERT_TRUE(test::leaveCompletionWaiting(*ring));
    }
    std::vector<std::shared_ptr<OpenAndRead>> outcomes;
    std::vector<Future<void>> tasks;
    for (const Case& c : cases) {
      outcomes.push_back(std::make_shared<OpenAndRead>());
      tasks.push_back(openAndRead(c.path, c.room, outcomes.back()));
      if (!together) {
        ASSERT_TRUE(runUntilFinished(tasks.back())) << c.what;
      }
    }
    for (std::size_t i = 0; i < tasks.size(); ++i) {
      const Case& c = cases[i];
      const OpenAndRead& outcome = *outcomes[i];
      ASSERT_TRUE(runUntilFinished(tasks[i])) << c.what;
      if (c.opened > 0) {
        EXPECT_GE(outcome.opened, 0) << c.what;
        EXPECT_TRUE(outcome.closeOnExec) << c.what;
      } else {
        EXPECT_EQ(outcome.opened, c.opened) << c.what;
      }
      EXPECT_EQ(outcome.read, c.read) << c.what;
      EXPECT_EQ(outcome.bytes, c.bytes) << c.what;
    }
    EXPECT_TRUE(descriptorsSettleAt(before)) << (together ? "together" : "one by one");
  }
}

// The ring carries the file calls when they can join the next wait of a busy loop; on a loop
// that has nothing else in hand the calls are made directly, and the task is done before the
// loop turns.
TEST(FileOpsTest, OnTheRingFileCallsWaitForTheLoopOnlyWhileCompletionsWait) {
  if (test::loopRing() == nullptr) {
    GTEST_SKIP() << "the loop runs on epoll: file calls are made directly";
  }
  test::TempTree tree;
  std::string path = tree.writeFile("one.txt", "1");
  // A loop of its own, whose queue holds nothing that this test did not leave in it.
  onFreshLoop([&] {
    Ring& ring = *test::loopRing();
    for (bool completionWaits : {false, true}) {
      if (completionWaits) {
        ASSERT_TRUE(test::leaveCompletionWaiting(ring));
      }
      auto outcome = std::make_shared<OpenAndRead>();
      Future<void> task = openAndRead(path, 10, outcome);
      EXPECT_EQ(finished(task), !completionWaits) << "completion waits: " << completionWaits;
      ASSERT_TRUE(runUntilFinished(task));
      EXPECT_EQ(outcome->bytes, "1");
    }
  });
}

// Drops the pages of `path` from `offset` on out of the page cache; whether none of them is
// resident afterwards and those before `offset` all are (a file system that keeps its files
// in memory, tmpfs, keeps them anyway).
bool evictPagesFrom(const std::string& path, std::size_t offset) {
  OwnedFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  struct stat status = {};
  if (!file.valid() || ::fstat(file.get(), &status) != 0 || ::fdatasync(file.get()) != 0 ||
      ::posix_fadvise(file.get(), static_cast<off_t>(offset), 0, POSIX_FADV_DONTNEED) != 0) {
    return false;
  }
  auto size = static_cast<std::size_t>(status.st_size);
  void* mapped = ::mmap(nullptr, size, PROT_READ, MAP_SHARED, file.get(), 0);
  if (mapped == MAP_FAILED) {
    return false;
  }
  std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  std::vector<unsigned char> resident((size + page - 1) / page);
  bool asWanted = ::mincore(mapped, size, resident.data()) == 0;
  for (std::size_t i = 0; asWanted && i < resident.size(); ++i) {
    asWanted = ((resident[i] & 1) != 0) == (i * page < offset);
  }
  ::munmap(mapped, size);
  return asWanted;
}

// On a quiet ring the direct calls take only what the kernel's caches hold: pages that would
// have to come from the disk are read by the ring, off the loop, after those that are there.
TEST(FileOpsTest, OnAQuietRingWhatThePageCacheLacksIsReadThroughTheRing) {
  if (test::loopRing() == nullptr) {
    GTEST_SKIP() << "the loop runs on epoll: file calls are made directly";
  }
  test::TempTree tree;
  std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  std::string content;
  for (std::size_t i = 0; content.size() < 3 * page; ++i) {
    content += std::to_string(i) + ' ';
  }
  content.resize(3 * page);
  std::string path = tree.writeFile("pages.txt", content);
  for (std::size_t cached : {std::size_t{0}, page}) {
    onFreshLoop([&] {
      if (cached > 0) {
        std::string first(cached, '\0');
        OwnedFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
        ASSERT_EQ(::pread(file.get(), first.data(), cached, 0), static_cast<ssize_t>(cached));
      }
      // The direct read of the cached pages starts the kernel's read-ahead of the rest; when
      // that ends before the next direct read (the test preempted between the two), the cache
      // holds the rest and the direct call rightly takes it. A loop that read the disk itself
      // would finish every attempt at once.
      bool throughTheRing = false;
      for (int attempt = 0; attempt < 10 && !throughTheRing; ++attempt) {
        if (!evictPagesFrom(path, cached)) {
          GTEST_SKIP() << "the file system keeps the file's pages in memory";
        }
        auto outcome = std::make_shared<OpenAndRead>();
        Future<void> task = openAndRead(path, content.size(), outcome);
        throughTheRing = !finished(task);
        ASSERT_TRUE(runUntilFinished(task));
        EXPECT_EQ(outcome->read, static_cast<int>(content.size())) << "pages cached: " << cached;
        EXPECT_EQ(outcome->bytes, content) << "pages cached: " << cached;
      }
      EXPECT_TRUE(throughTheRing) << "pages cached: " << cached;
    });
  }
}

TEST(FileOpsTest, PastTheRingsBoundFileCallsAreMadeDirectlyUntilTheOperationsEnd) {
  Ring* ring = test::loopRing();
  if (ring == nullptr) {
    GTEST_SKIP() << "the loop runs on epoll: file calls are made directly";
  }
  test::TempTree tree;
  std::string path = tree.writeFile("one.txt", "1");
  std::size_t before = openDescriptorCount();
  ASSERT_TRUE(descriptorsSettleAt(before));
  // A loop in a burst, whose file calls the ring carries until its bound.
  ASSERT_TRUE(test::leaveCompletionWaiting(*ring));
  std::vector<std::shared_ptr<OpenAndRead>> outcomes;
  std::vector<Future<void>> tasks;
  while (ring->canStartFileOperation()) {
    ASSERT_LE(tasks.size(), Ring::maxFileOperations);
    outcomes.push_back(std::make_shared<OpenAndRead>());
    tasks.push_back(openAndRead(path, 10, outcomes.back()));
  }
  EXPECT_EQ(tasks.size(), Ring::maxFileOperations);
  // Past the bound the calls are made directly: the task is done before the loop turns.
  auto direct = std::make_shared<OpenAndRead>();
  Future<void> madeDirectly = openAndRead(path, 10, direct);
  EXPECT_TRUE(finished(madeDirectly));
  EXPECT_EQ(direct->bytes, "1");
  EXPECT_EQ(ring->fileOperationCount(), Ring::maxFileOperations);
  for (std::size_t i = 0; i < tasks.size(); ++i) {
    ASSERT_TRUE(runUntilFinished(tasks[i]));
    EXPECT_EQ(outcomes[i]->bytes, "1");
  }
  EXPECT_TRUE(descriptorsSettleAt(before));
  EXPECT_TRUE(ring->canStartFileOperation());
}

struct Fetched {
  std::string room;
  FetchedFile fetched;
  std::string bytes;  // what was read into the room
};

// FileFetch of `path` below `directory` into a room of `roomSize` bytes, as the handler makes
// it; a descriptor left open is closed here, as its owner would.
Future<void> fetchInto(int directory, std::string path, std::size_t roomSize,
                       std::shared_ptr<Fetched> into) {
  Fetched& outcome = *into;
  outcome.room.assign(roomSize, '\0');
  FileFetch fetching(directory, path.c_str(), outcome.room);
  outcome.fetched = co_await fetching;
  if (outcome.fetched.wasRead && outcome.fetched.read > 0) {
    outcome.bytes = outcome.room.substr(0, static_cast<std::size_t>(outcome.fetched.read));
  }
  if (!outcome.fetched.closed && outcome.fetched.opened >= 0) {
    OwnedFd(outcome.fetched.opened).reset();
  }
}

TEST(FileOpsTest, AFetchFindsWhatEachKindOfEntryIsAndReadsOnlySmallRegularFiles) {
  test::TempTree tree;
  tree.writeFile("five.txt", "12345");
  tree.writeFile("empty.txt", "");
  tree.makeDir("folder");
  tree.writeFile("elsewhere/linked.txt", "linked");
  tree.makeSymlink(tree.path("elsewhere/linked.txt"), "link.txt");
  tree.makeSymlink(tree.path("loop-b"), "loop-a");
  tree.makeSymlink(tree.path("loop-a"), "loop-b");
  ASSERT_EQ(::mkfifo(tree.path("pipe").c_str(), 0644), 0);
  OwnedFd root(::open(tree.root().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(root.valid());
  struct Case {
    const char* what;
    const char* path;
    std::size_t room;
    int opened;         // -errno, or 0 for any descriptor
    mode_t type;        // S_IFMT of the status, when opened
    std::size_t size;   // the same, of a regular file
    bool read;          // read into the room
    std::string bytes;  // what it read
  };
  const Case cases[] = {
      {"a small file, read whole", "five.txt", 100, 0, S_IFREG, 5, true, "12345"},
      {"a file that fills the room exactly", "five.txt", 5, 0, S_IFREG, 5, true, "12345"},
      {"a file larger than the room, left", "five.txt", 4, 0, S_IFREG, 5, false, ""},
      {"an empty file, which may be one of /proc", "empty.txt", 100, 0, S_IFREG, 0, false, ""},
      {"a directory", "folder", 100, 0, S_IFDIR, 0, false, ""},
      {"the served directory itself", ".", 100, 0, S_IFDIR, 0, false, ""},
      {"a link that leads out, followed", "link.txt", 100, 0, S_IFREG, 6, true, "linked"},
      {"a pipe, which is no regular file", "pipe", 100, 0, S_IFIFO, 0, false, ""},
      {"a missing name", "none.txt", 100, -ENOENT, 0, 0, false, ""},
      {"a file taken for a directory", "five.txt/x", 100, -ENOTDIR, 0, 0, false, ""},
      {"a loop of links", "loop-a", 100, -ELOOP, 0, 0, false, ""},
  };
  Ring* ring = test::loopRing();
  std::size_t before = openDescriptorCount();
  // Each alone on a quiet loop, where the calls are made directly, then all at once behind a
  // waiting completion, where the ring chains the small files' in direct descriptors.
  for (bool together : {false, true}) {
    if (together && ring != nullptr) {
      ASSERT_TRUE(test::leaveCompletionWaiting(*ring));
    }
    std::vector<std::shared_ptr<Fetched>> outcomes;
    std::vector<Future<void>> tasks;
    for (const Case& c : cases) {
      outcomes.push_back(std::make_shared<Fetched>());
      tasks.push_back(fetchInto(root.get(), c.path, c.room, outcomes.back()));
      if (together && ring != nullptr) {
        // Only what is read goes to the ring: the status of the path tells what it is first.
        EXPECT_EQ(finished(tasks.back()), !c.read) << c.what;
      } else {
        ASSERT_TRUE(runUntilFinished(tasks.back())) << c.what;
      }
    }
    for (std::size_t i = 0; i < tasks.size(); ++i) {
      const Case& c = cases[i];
      ASSERT_TRUE(runUntilFinished(tasks[i])) << c.what;
      const FetchedFile& fetched = outcomes[i]->fetched;
      std::string when = std::string(c.what) + (together ? ", together" : ", alone");
      if (ring != nullptr && !together && fetched.closed && fetched.opened == 0 &&
          fetched.mode == 0) {
        continue;  // what the quiet ring's caches could not open is left to FileOpen
      }
      if (c.opened < 0) {
        EXPECT_EQ(fetched.opened, c.opened) << when;
        continue;
      }
      EXPECT_GE(fetched.opened, 0) << when;
      EXPECT_EQ(fetched.statusError, 0) << when;
      EXPECT_EQ(fetched.mode & S_IFMT, c.type) << when;
      if (c.type == S_IFREG) {
        EXPECT_EQ(fetched.size, c.size) << when;
      }
      EXPECT_EQ(fetched.wasRead, c.read) << when;
      EXPECT_EQ(outcomes[i]->bytes, c.bytes) << when;
      // A chain closes what it opened and opens only what it reads, leaving the rest to the
      // caller to open; so may a quiet ring, for what its caches cannot open.
      if (c.read || (together && ring != nullptr)) {
        EXPECT_TRUE(fetched.closed) << when;
      }
    }
    EXPECT_TRUE(descriptorsSettleAt(before)) << (together ? "together" : "one by one");
  }
  if (ring != nullptr) {
    EXPECT_EQ(ring->directFileCount(), 0u);
    EXPECT_TRUE(ring->canChainFile());
  }
}

TEST(FileOpsTest, PastTheDirectSlotsFetchesAreMadeDirectlyUntilTheChainsEnd) {
  Ring* ring = test::loopRing();
  if (ring == nullptr) {
    GTEST_SKIP() << "the loop runs on epoll: file calls are made directly";
  }
  test::TempTree tree;
  tree.writeFile("one.txt", "1");
  OwnedFd root(::open(tree.root().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  std::size_t before = openDescriptorCount();
  ASSERT_TRUE(descriptorsSettleAt(before));
  ASSERT_TRUE(test::leaveCompletionWaiting(*ring));
  std::vector<std::shared_ptr<Fetched>> outcomes;
  std::vector<Future<void>> tasks;
  while (ring->canChainFile()) {
    ASSERT_LE(tasks.size(), Ring::maxFileOperations);
    outcomes.push_back(std::make_shared<Fetched>());
    tasks.push_back(fetchInto(root.get(), "one.txt", 10, outcomes.back()));
  }
  EXPECT_EQ(tasks.size(), Ring::maxFileOperations);
  // The chains hold no descriptor of the process's.
  EXPECT_EQ(openDescriptorCount(), before);
  auto direct = std::make_shared<Fetched>();
  Future<void> madeDirectly = fetchInto(root.get(), "one.txt", 10, direct);
  EXPECT_TRUE(finished(madeDirectly));
  EXPECT_EQ(direct->bytes, "1");
  for (std::size_t i = 0; i < tasks.size(); ++i) {
    ASSERT_TRUE(runUntilFinished(tasks[i]));
    EXPECT_EQ(outcomes[i]->bytes, "1");
  }
  EXPECT_TRUE(descriptorsSettleAt(before));
  EXPECT_EQ(ring->directFileCount(), 0u);
  EXPECT_TRUE(ring->canChainFile());
}

// A file whose status can be had but which may not be read: the chain's open is refused, its
// read and close are cancelled, and the slot, never filled, is taken again, by every slot's
// chain twice over.
TEST(FileOpsTest, AChainWhoseOpenIsRefusedEndsWithTheRefusalAndGivesItsSlotBack) {
  if (!test::kernelSetsUpARing()) {
    GTEST_SKIP() << "no ring here: file calls are made directly";
  }
  test::TempTree tree;
  tree.writeFile("locked.txt", "locked");
  tree.setMode("locked.txt", 0);
  ::chmod(tree.root().c_str(), 0755);
  std::optional<std::string> outcome = test::runInChild(test::becomeUnprivileged, [&] {
    std::string report = "ok";
    onFreshLoop([&] {
      Ring& ring = *test::loopRing();
      OwnedFd root(::open(tree.root().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
      for (int round = 0; round < 2 && report == "ok"; ++round) {
        if (!test::leaveCompletionWaiting(ring)) {
          report = "no completion left waiting";
        }
        std::vector<std::shared_ptr<Fetched>> outcomes;
        std::vector<Future<void>> tasks;
        for (std::size_t i = 0; i < Ring::maxFileOperations; ++i) {
          outcomes.push_back(std::make_shared<Fetched>());
          tasks.push_back(fetchInto(root.get(), "locked.txt", 10, outcomes.back()));
          if (finished(tasks.back())) {
            report = "made directly";
          }
        }
        for (std::size_t i = 0; i < tasks.size(); ++i) {
          if (!runUntilFinished(tasks[i])) {
            report = "unfinished";
          } else if (outcomes[i]->fetched.opened != -EACCES || outcomes[i]->fetched.wasRead) {
            report = "opened: " + std::to_string(outcomes[i]->fetched.opened);
          }
        }
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(1);
        while (ring.directFileCount() > 0 && std::chrono::steady_clock::now() < end) {
          getGlobalDispatcher().runOnce(1);
        }
        if (report == "ok" && !ring.canChainFile()) {
          report = "slots held: " + std::to_string(ring.directFileCount());
        }
      }
    });
    return report;
  });
  ASSERT_TRUE(outcome.has_value());
  EXPECT_EQ(*outcome, "ok");
}

}  // namespace
}  // namespace dorvale
