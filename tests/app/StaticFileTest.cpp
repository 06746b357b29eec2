#include "app/StaticFile.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <iterator>

#include "core/Errors.h"
#include "support/ChildProcess.h"
#include "support/HandlerAnswer.h"
#include "support/LoopRunner.h"
#include "support/TempTree.h"

namespace dorvale {
namespace {

Settings settingsWithMimes() {
  Settings settings;
  settings.mimes = newMimetypes();
  registerMimetype(settings.mimes, "htm", "text/html");  // as start-up does
  return settings;
}

// The bytes sendStaticFile answers for `path`, from the file it leaves open.
std::string servedBytes(const std::string& path) {
  Reply reply = sendStaticFile(settingsWithMimes(), path, openPath(path));
  std::string bytes(reply.file->size, '\0');
  std::size_t got = 0;
  while (got < bytes.size()) {
    ssize_t count = ::read(reply.file->file.get(), bytes.data() + got, bytes.size() - got);
    if (count <= 0) {
      break;
    }
    got += static_cast<std::size_t>(count);
  }
  bytes.resize(got);
  return bytes;
}

TEST(StaticFileTest, ExtensionOfFindsTheExtension) {
  struct Case {
    std::string_view path;
    std::string_view ext;
  };
  const Case cases[] = {
      {"/srv/README", ""},             // no dot
      {"/srv/.htaccess", ""},          // the only dot is the first byte
      {"/srv/notes.", ""},             // the dot is the last byte
      {"/srv/a..b", ".b"},             // the dot before b counts
      {"/srv/a.b.", ".b."},            // a trailing dot stays inside
      {"/srv/archive.tar.gz", ".gz"},  // the last dot wins
      {"/srv/photo.JPG", ".JPG"},      // letter case kept
      {"/srv/a.d/file", ""},           // a dot of the directory is none
      {"/srv/a..", ""},                // no dot qualifies
      {"name.txt", ".txt"},            // no directory
  };
  for (const Case& c : cases) {
    EXPECT_EQ(extensionOf(c.path), c.ext) << c.path;
  }
}

TEST(StaticFileTest, MediaTypeComesFromTheExtensionOrIsTextPlain) {
  Settings settings = settingsWithMimes();
  struct Case {
    std::string_view path;
    std::string_view type;
  };
  const Case cases[] = {
      {"/srv/README", "text/plain"},                // no extension: .txt
      {"/srv/.htaccess", "text/plain"},             // no extension
      {"/srv/notes.", "text/plain"},                // no extension
      {"/srv/photo.JPG", "image/jpeg"},             // letter case ignored
      {"/srv/report.PDF", "application/pdf"},       // the same for PDF
      {"/srv/archive.tar.gz", "application/gzip"},  // the last extension
      {"/srv/page.htm", "text/html"},               // the row start-up registers
      {"/srv/index.html", "text/html"},             // a built-in row
      {"/srv/data.xyzzy", "text/plain"},            // an extension the table lacks
      {"/srv/a.b.", "text/plain"},                  // ".b." matches no key
  };
  for (const Case& c : cases) {
    EXPECT_EQ(mimetypeOfFile(settings.mimes, c.path), c.type) << c.path;
  }
}

TEST(StaticFileTest, AFileAnswerGivesTheBytesUnchanged) {
  test::TempTree tree;
  std::string binary;
  for (int i = 0; i < 256; ++i) {
    binary.push_back(static_cast<char>(i));
  }
  std::string large(1 << 20, 'x');
  for (std::size_t i = 0; i < large.size(); i += 4093) {
    large[i] = static_cast<char>(i % 251);
  }
  const std::string contents[] = {
      "",                                // empty
      "a",                               // one byte
      "line\r\nend\n",                   // line ends untranslated
      std::string("nul\0inside\0", 11),  // NUL bytes
      binary,                            // every byte value
      std::string(4000, 'b'),            // one old block exactly
      large,                             // many blocks
  };
  Settings settings = settingsWithMimes();
  settings.directory = tree.root();
  settings.directoryHandle = openDirectoryHandle(settings.directory);
  int n = 0;
  for (const std::string& content : contents) {
    std::string name = std::to_string(n++);
    std::string path = tree.writeFile(name, content);
    // The road the handler takes for each: a small file read into its room, an empty one read
    // to its end, a large one sent from the file.
    EXPECT_EQ(content.size() < streamedFileSize ? test::handlerAnswerBody(settings, "/" + name)
                                                : servedBytes(path),
              content)
        << path;
  }
}

// The body sendUnsizedFile answers for `path`, through the file operations of a loop of its
// own (a ring made on this thread would be shared with the children that later tests fork).
std::string unsizedBytes(const std::string& path) {
  std::string body;
  onFreshLoop([&] {
    OpenedPath opened = openPath(path);
    EXPECT_TRUE(reportsNoSize(opened)) << path;
    Settings settings = settingsWithMimes();  // outlives the read, which keeps it by reference
    Future<Reply> answer = sendUnsizedFile(settings, path, std::move(opened.fd));
    if (!runUntilFinished(answer)) {
      raise(AssertionDefect("the read did not finish"));
    }
    read(static_cast<const Future<void>&>(answer));
    body = answer.value().body();
  });
  return body;
}

// The bytes of `path` as a plain stream reads them.
std::string streamedBytes(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

TEST(StaticFileTest, SendUnsizedFileReadsFilesThatReportNoSizeToTheirEnd) {
  // Files of /proc report size 0 and are read to their end all the same.
  EXPECT_NE(unsizedBytes("/proc/self/status").find("Name:"), std::string::npos);
  // The same bytes as a stream reads, NULs included.
  EXPECT_EQ(unsizedBytes("/proc/self/cmdline"), streamedBytes("/proc/self/cmdline"));
  test::TempTree tree;
  EXPECT_EQ(unsizedBytes(tree.writeFile("empty", "")), "");  // an empty file is one of them
}

TEST(StaticFileTest, SendStaticFileRaisesOSErrorWithTheSystemsCode) {
  test::TempTree tree;
  std::string dir = tree.makeDir("dir");
  std::string fifo = tree.path("fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::string file = tree.writeFile("a.txt", "a");
  struct Case {
    std::string path;
    int errorCode;
  };
  const Case cases[] = {
      {tree.path("missing"), ENOENT},         // removed after the existence test
      {dir, EISDIR},                          // a directory
      {fifo, EINVAL},                         // a pipe: refused, never waited on
      {file + "/x", ENOTDIR},                 // below a file
      {file + std::string(1, '\0'), ENOENT},  // a NUL byte would cut the path short
  };
  for (const Case& c : cases) {
    try {
      servedBytes(c.path);
      ADD_FAILURE() << "no error for " << c.path;
    } catch (const OSError& error) {
      EXPECT_EQ(error.errorCode, c.errorCode) << c.path;
      EXPECT_NE(error.msg.find("Additional info: "), std::string::npos) << error.msg;
    }
  }
}

TEST(StaticFileTest, SendStaticFileRaisesAccessDeniedForAnUnreadableFile) {
  test::TempTree tree;
  tree.writeFile("secret", "s");
  tree.setMode("secret", 0);
  ::chmod(tree.root().c_str(), 0755);
  // Root reads anything: the read is made as nobody.
  std::optional<std::string> error = test::runInChild(test::becomeUnprivileged, [&] {
    try {
      servedBytes(tree.path("secret"));
      return std::string("no error");
    } catch (const OSError& raised) {
      return std::to_string(raised.errorCode);
    }
  });
  EXPECT_EQ(error, std::to_string(EACCES));
}

TEST(StaticFileTest, SendStaticFileClosesTheFileOnEveryPath) {
  test::TempTree tree;
  std::string file = tree.writeFile("a.txt", "abc");
  std::string dir = tree.makeDir("dir");
  auto countFds = [] {
    int count = 0;
    for (int fd = 0; fd < 4096; ++fd) {
      struct stat status {};
      count += ::fstat(fd, &status) == 0 ? 1 : 0;
    }
    return count;
  };
  int before = countFds();
  for (int i = 0; i < 100; ++i) {
    servedBytes(file);
    EXPECT_THROW(servedBytes(dir), OSError);
  }
  EXPECT_EQ(countFds(), before);
}

TEST(StaticFileTest, SendStaticFileAnswers200WithOnlyAContentType) {
  test::TempTree tree;
  Settings settings = settingsWithMimes();
  std::string content("\x89PNG\0\r\n", 7);
  std::string path = tree.writeFile("photo.JPG", content);
  Reply reply = sendFileBytes(settings, path, content);  // a small file, read by the handler
  EXPECT_EQ(reply.code, 200);
  EXPECT_EQ(reply.body(), content);
  EXPECT_EQ(reply.contentType, "image/jpeg");

  Reply empty = sendStaticFile(settings, "README", openPath(tree.writeFile("README")));
  EXPECT_EQ(empty.code, 200);
  EXPECT_EQ(empty.body(), "");
  ASSERT_TRUE(empty.file.has_value());
  EXPECT_EQ(empty.file->size, 0u);
  EXPECT_EQ(empty.contentType, "text/plain");
}

TEST(StaticFileTest, SendStaticFileLeavesALargeFileOpenWithTheSizeItHad) {
  test::TempTree tree;
  Settings settings = settingsWithMimes();
  struct Case {
    std::size_t size;
    bool streamed;
  };
  const Case cases[] = {
      {streamedFileSize - 1, false},  // read whole, as every small file
      {streamedFileSize, true},       // from here on the file stays where it is
      {10 * streamedFileSize, true},  //
  };
  for (const Case& c : cases) {
    std::string content(c.size, 'q');
    std::string path = tree.writeFile("data.bin", content);
    // A small file is read into the handler's room; sendStaticFile sends the others.
    EXPECT_EQ(readsIntoBuffer(openPath(path), streamedFileSize), !c.streamed) << c.size;
    if (!c.streamed) {
      continue;
    }
    Reply reply = sendStaticFile(settings, path, openPath(path));
    EXPECT_EQ(reply.code, 200);
    EXPECT_EQ(reply.contentType, "application/octet-stream");
    ASSERT_TRUE(reply.file.has_value()) << c.size;
    EXPECT_EQ(reply.file->size, c.size);
    EXPECT_TRUE(reply.content.empty());
    std::string head(3, '\0');
    EXPECT_EQ(::read(reply.file->file.get(), head.data(), head.size()), 3);
    EXPECT_EQ(head, "qqq") << "the file is not open at its start";
  }
}

TEST(StaticFileTest, SendStaticFilePassesTheReadErrorOn) {
  Settings settings = settingsWithMimes();
  test::TempTree tree;
  std::string path = tree.path("gone.txt");
  EXPECT_THROW(sendStaticFile(settings, path, openPath(path)), OSError);
}

}  // namespace
}  // namespace dorvale
