#include "http/Request.h"

namespace dorvale {
namespace {

// Request lines and the header lines of browsers fit, should a receive cut one in two; a long
// cookie makes a later request grow the buffer again, cheaper than 8 KiB per idle connection.
constexpr std::size_t keptLineCapacity = 1024;

// Frees the buffer of `text`. NOTE: assigning an empty std::string would not: libstdc++ copies
// a short string into the buffer that the target already has, and keeps it.
void dropStorage(std::string& text) {
  std::string().swap(text);
}

}  // namespace

void releaseGrownStorage(Request& request, std::string& spill) {
  request.bodySize = 0;
  if (spill.capacity() > keptLineCapacity) {
    dropStorage(spill);
  }
  request.headers.clear();
}

}  // namespace dorvale
