#include "http/Request.h"

namespace dorvale {
namespace {

// Bodies are rare in this server (only GET is served) and each is allocated at its declared
// length anyway, so keeping a large one saves nothing.
constexpr std::size_t keptBodyCapacity = 4096;
// Request lines and the header lines of browsers fit; a long cookie makes the next request
// grow the buffer again, which is cheaper than holding 8 KiB per idle connection.
constexpr std::size_t keptLineCapacity = 1024;

// Frees the buffer of `text`. NOTE: assigning an empty std::string would not: libstdc++ copies
// a short string into the buffer that the target already has, and keeps it.
void dropStorage(std::string& text) {
  std::string().swap(text);
}

}  // namespace

void releaseGrownStorage(Request& request, std::string& line) {
  if (request.body.capacity() > keptBodyCapacity) {
    dropStorage(request.body);
  } else {
    request.body.clear();
  }
  if (line.capacity() > keptLineCapacity) {
    dropStorage(line);
  }
  request.headers.clear();
}

}  // namespace dorvale
