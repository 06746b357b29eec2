#include "core/LoopBackend.h"

#include "core/epoll/EpollBackend.h"
#if DORVALE_LOOP_EPOLL == 0
#include "core/ring/RingBackend.h"
#endif

namespace dorvale {

std::unique_ptr<LoopBackend> createLoopBackend(Dispatcher& loop) {
  // The one place that knows both backends: an epoll build compiles no ring to try.
#if DORVALE_LOOP_EPOLL == 0
  if (std::unique_ptr<LoopBackend> ring = RingBackend::tryCreate(loop)) {
    return ring;
  }
#endif
  return std::make_unique<EpollBackend>(loop);
}

}  // namespace dorvale
