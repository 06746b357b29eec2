// Arbitrary bytes as one whole connection: they are written into one end of a Unix socket pair
// and the server's own connection task (processClient, with the real request reader and answer
// writers) runs on the other end until it ends. The handler answers from a small tree held in
// memory, through the same path resolution as the program's handler.
//
// The first input byte picks how the bytes arrive: 0 all at once, n > 0 in pieces of n bytes
// with a loop turn between pieces, so lines and bodies split across fills at every place.
//
// What must hold for every input: the task ends by itself, the connection is closed and
// unregistered, the answers on the wire are a well-formed sequence of HTTP/1.1 answers, and
// the handler never sees a path outside the served directory.

#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "app/RequestPath.h"
#include "core/AsyncSocket.h"
#include "core/Dispatcher.h"
#include "core/Errors.h"
#include "http/HttpServer.h"
#include "http/Response.h"

namespace dorvale {
namespace {

constexpr std::string_view servedDirectory = "/srv/www";

// The tree: "/srv/secret.txt" lies beside the served directory and must never be answered.
const std::map<std::string, std::string, std::less<>>& memoryTree() {
  static const auto* tree = new std::map<std::string, std::string, std::less<>>{
      {"/srv/secret.txt", "SECRET"},
      {"/srv/www", "<ul><li>a.txt</li><li>sub/</li></ul>"},
      {"/srv/www/", "<ul><li>a.txt</li><li>sub/</li></ul>"},
      {"/srv/www/a.txt", "hello"},
      {"/srv/www/sub", "<ul><li>page.html</li></ul>"},
      {"/srv/www/sub/", "<ul><li>page.html</li></ul>"},
      {"/srv/www/sub/page.html", "<p>page</p>"},
      {"/srv/www/empty.txt", ""},
  };
  return *tree;
}

[[noreturn]] void violated(const char* what, std::string_view detail = {}) {
  std::fprintf(stderr, "property violated: %s [%.*s]\n", what, static_cast<int>(detail.size()),
               detail.data());
  std::abort();
}

// A file of `fileSize` bytes (byte i is i % 251) that large answers send with sendfile.
constexpr std::size_t fileSize = 65536;

int sharedFile() {
  static const int fd = [] {
    int file = ::memfd_create("fuzz-file", MFD_CLOEXEC);
    std::string content(fileSize, '\0');
    for (std::size_t i = 0; i < fileSize; ++i) {
      content[i] = static_cast<char>(i % 251);
    }
    if (file < 0 || ::write(file, content.data(), fileSize) != static_cast<ssize_t>(fileSize)) {
      violated("memfd");
    }
    return file;
  }();
  return fd;
}

// The answer of /short.bin promises more than the file holds: it is cut short, and the
// connection ends after it.
constexpr std::string_view shortType = "application/x-short";

// Answers like the program's handler, from memoryTree(). A few paths do more: /slow waits a
// loop turn before it answers, /fail raises instead of answering, /file.bin is sent from a
// file with sendfile and /short.bin is a file that ends before its promised length.
Future<void> answerFromTree(const Request& request) {
  if (request.reqMethod != HttpMethod::HttpGet) {
    co_await respond(request, 501, "not implemented");
    co_return;
  }
  if (request.url.path == "/slow") {
    co_await sleepAsync(0);
  }
  if (request.url.path == "/fail") {
    raise(newOSError(EIO, "the handler failed"));
  }
  if (request.url.path == "/file.bin" || request.url.path == "/short.bin") {
    bool cutShort = request.url.path == "/short.bin";
    HeaderPair type[] = {{"content-type", cutShort ? shortType : "application/octet-stream"}};
    co_await respondFile(request, 200, type, OwnedFd(::dup(sharedFile())),
                         cutShort ? fileSize + 1 : fileSize);
    co_return;
  }
  ResolvedPath resolved = resolveRequestPath(servedDirectory, request.url.path);
  if (!resolved.inside) {
    co_await respond(request, 404, "not found");
    co_return;
  }
  if (!resolved.path.starts_with(servedDirectory)) {
    violated("an accepted path lies outside the served directory", resolved.path);
  }
  auto entry = memoryTree().find(resolved.path);
  if (entry == memoryTree().end()) {
    co_await respond(request, 404, "not found");
    co_return;
  }
  HeaderPair type[] = {{"content-type", "text/plain"}};
  co_await respond(request, 200, entry->second, type);
}

// Checks that `wire` is a sequence of whole answers. Only the interim answers (100, 417) and
// the status-only 400 come without Content-Length, and the 400 ends the connection; answers
// to HEAD come without their bodies.
void checkAnswers(std::string_view wire) {
  std::size_t position = 0;
  while (position < wire.size()) {
    std::size_t headEnd = wire.find("\r\n\r\n", position);
    if (headEnd == std::string_view::npos) {
      violated("an answer without the end of its head", wire.substr(position));
    }
    std::string_view head = wire.substr(position, headEnd + 2 - position);
    position = headEnd + 4;
    if (!head.starts_with("HTTP/1.1 ") || head.size() < 14 || head[12] != ' ') {
      violated("a malformed status line", head);
    }
    std::string_view code = head.substr(9, 3);
    std::size_t lengthAt = head.find("\r\nContent-Length: ");
    if (lengthAt == std::string_view::npos) {
      if (code == "100" || code == "417") {
        continue;
      }
      if (code == "400" && position == wire.size()) {
        return;
      }
      violated("an answer without Content-Length", head);
    }
    std::size_t length = std::strtoull(head.data() + lengthAt + 18, nullptr, 10);
    // An answer to HEAD is its head alone, with the length its body would have: the next
    // answer or the end of the stream follows at once. Only the handler's 501 and the
    // reader's refusals answer HEAD here, and none of their bodies begins like a status line.
    if (code != "200" && length > 0 &&
        (position == wire.size() || wire.substr(position).starts_with("HTTP/1.1 "))) {
      continue;
    }
    if (head.find(shortType) != std::string_view::npos) {
      if (wire.size() - position != fileSize) {
        violated("a file that ended early was not the connection's last answer", head);
      }
      return;
    }
    if (wire.size() - position < length) {
      violated("an answer shorter than its Content-Length", head);
    }
    std::string_view body = wire.substr(position, length);
    if (body.find("SECRET") != std::string_view::npos) {
      violated("the file beside the served directory was answered");
    }
    if (length == fileSize) {
      for (std::size_t i = 0; i < fileSize; ++i) {
        if (static_cast<unsigned char>(body[i]) != i % 251) {
          violated("a file was sent with other bytes than its own", head);
        }
      }
    }
    position += length;
  }
}

struct Fixture {
  AsyncHttpServerRef server = newAsyncHttpServer(ReuseAddr::Yes, ReusePort::No, 8388608);
  std::shared_ptr<const RequestHandler> handler =
      std::make_shared<const RequestHandler>(answerFromTree);
};

// Reads what the server has written so far; false once the server has closed its end.
bool drainAnswers(int peer, std::string& wire) {
  char chunk[65536];
  for (;;) {
    ssize_t got = ::recv(peer, chunk, sizeof chunk, MSG_DONTWAIT);
    if (got > 0) {
      wire.append(chunk, static_cast<std::size_t>(got));
      continue;
    }
    return got < 0;  // EAGAIN: still open; 0: the end of the stream
  }
}

}  // namespace
}  // namespace dorvale

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace dorvale;
  static Fixture fixture;
  if (size == 0) {
    return 0;
  }
  std::size_t piece = data[0] == 0 ? size : data[0];
  std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);

  int ends[2] = {-1, -1};
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, ends) != 0) {
    violated("socketpair");
  }
  OwnedFd peer(ends[1]);
  Dispatcher& loop = getGlobalDispatcher();
  std::size_t heldBefore = loop.descriptorsHeld();
  Future<void> task =
      processClient(fixture.server, newAsyncSocket(OwnedFd(ends[0])), "127.0.0.1", fixture.handler);

  std::string wire;
  std::size_t written = 0;
  bool inputEnded = false;
  // Far more turns than any input needs: a request costs a handful, a piece one.
  std::size_t turnsLeft = 64 * size + 10000;
  while (!finished(task)) {
    if (!inputEnded) {
      std::size_t count = std::min(piece, input.size() - written);
      ssize_t sent = ::send(peer.get(), input.data() + written, count, MSG_NOSIGNAL);
      if (sent > 0) {
        written += static_cast<std::size_t>(sent);
      }
      // The server may close before it has read everything; the rest is then never read.
      if (written == input.size() || (sent < 0 && errno != EAGAIN)) {
        ::shutdown(peer.get(), SHUT_WR);
        inputEnded = true;
      }
    }
    loop.runOnce(0);
    drainAnswers(peer.get(), wire);
    if (--turnsLeft == 0) {
      violated("the connection task did not end");
    }
  }
  while (loop.hasQueuedCallbacks()) {
    loop.runOnce(0);
  }
  if (drainAnswers(peer.get(), wire)) {
    violated("the connection was left open");
  }
  if (loop.descriptorsHeld() != heldBefore) {
    violated("the connection is still registered with the loop");
  }
  checkAnswers(wire);
  return 0;
}
