// How long the request side takes for the request a browser sends for a page: a request line
// and ten header lines. Two measures: the head parser alone, over the request's bytes, and the
// whole reading of the request through the connection's socket up to the handler.
//
//   build/request_parse_benchmark [--benchmark_filter=...]

#include <sys/socket.h>

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/AsyncSocket.h"
#include "core/Dispatcher.h"
#include "core/Future.h"
#include "core/RawSocket.h"
#include "http/HeadReading.h"
#include "http/HttpHeaders.h"
#include "http/HttpMethod.h"
#include "http/Request.h"
#include "http/RequestParse.h"
#include "http/RequestReader.h"

namespace dorvale {
namespace {

// Firefox asking for a page of a server on the local network.
constexpr std::string_view browserRequest =
    "GET /docs/guide/index.html?lang=en HTTP/1.1\r\n"
    "Host: 192.168.1.20:1337\r\n"
    "User-Agent: Mozilla/5.0 (X11; Linux x86_64; rv:128.0) Gecko/20100101 Firefox/128.0\r\n"
    "Accept: text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8\r\n"
    "Accept-Language: en-US,en;q=0.5\r\n"
    "Accept-Encoding: gzip, deflate, br, zstd\r\n"
    "Connection: keep-alive\r\n"
    "Cookie: session=4f2a9c81d0; theme=dark\r\n"
    "Upgrade-Insecure-Requests: 1\r\n"
    "Sec-Fetch-Dest: document\r\n"
    "Sec-Fetch-Mode: navigate\r\n"
    "\r\n";

// The head as the reader takes it: one pass over the received bytes, in place.
void ParseBrowserRequest(benchmark::State& state) {
  Request request;
  std::string spill;
  for (auto _ : state) {
    request.headers.clear();
    HeadReading head(request, spill);
    benchmark::DoNotOptimize(head.take(browserRequest));
    benchmark::DoNotOptimize(keepAliveDecision(request.protocol, request.headers));
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(browserRequest.size()));
}
BENCHMARK(ParseBrowserRequest);

// processRequests over a Unix socket pair, with a handler that answers nothing: the head read
// in place from the receive buffer, its fills, the parsers and the keep-alive decision. The peer is
// kept ahead by a batch of requests at a time, so that a fill finds a full buffer.
void ReadBrowserRequest(benchmark::State& state) {
  int ends[2] = {-1, -1};
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, ends) != 0) {
    state.SkipWithError("socketpair failed");
    return;
  }
  OwnedFd peer(ends[1]);
  AsyncSocketRef client = newAsyncSocket(OwnedFd(ends[0]));
  Dispatcher& loop = getGlobalDispatcher();
  long handled = 0;
  auto handler = std::make_shared<const RequestHandler>([&handled](const Request&) {
    ++handled;
    return completedFuture();
  });
  Future<void> served = processRequests(8388608, std::make_shared<WaitingConnections>(), client,
                                        "192.168.1.21", handler);

  constexpr int batch = 32;
  std::string requests;
  for (int i = 0; i < batch; ++i) {
    requests += browserRequest;
  }
  long written = 0;  // requests the peer has sent
  long wanted = 0;   // requests answered by the end of this iteration
  for (auto _ : state) {
    // One turn may answer two requests (the one its receive completes and the one that had
    // yielded before it), so the handler's count, not the iterations, says when the batch is
    // all read; the reader would otherwise wait for a request that never comes.
    if (handled == written) {
      ssize_t sent = ::send(peer.get(), requests.data(), requests.size(), MSG_NOSIGNAL);
      if (sent != static_cast<ssize_t>(requests.size())) {
        state.SkipWithError("the socket pair took less than a batch");
        break;
      }
      written += batch;
    }
    ++wanted;
    while (handled < wanted && !finished(served)) {
      loop.runOnce(0);
    }
    if (finished(served)) {
      state.SkipWithError("the connection was closed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(browserRequest.size()));
  client->close();
  while (!finished(served) || loop.hasQueuedCallbacks()) {
    loop.runOnce(0);
  }
}
BENCHMARK(ReadBrowserRequest);

}  // namespace
}  // namespace dorvale

BENCHMARK_MAIN();
