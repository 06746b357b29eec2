#include "support/HandlerAnswer.h"

#include "app/Handler.h"
#include "app/Pages.h"
#include "support/LoopRunner.h"
#include "support/SocketPair.h"

namespace dorvale::test {

std::string handlerAnswer(const Settings& settings, const std::string& target,
                          const std::function<bool()>& justBefore) {
  SocketPair pair = newSocketPair();
  Request request;
  request.client = pair.socket;
  request.reqMethod = HttpMethod::HttpGet;
  request.url.path = target;
  const ErrorPages pages = newErrorPages(settings);
  if (justBefore && !justBefore()) {
    return "not prepared";
  }
  Future<void> answer = handleHttpRequest(settings, pages, request);
  if (!runUntilFinished(answer)) {
    return "unanswered";
  }
  return readAvailable(pair.peer.get());
}

std::string handlerAnswerBody(const Settings& settings, const std::string& target) {
  std::string answer = handlerAnswer(settings, target);
  std::size_t headEnd = answer.find("\r\n\r\n");
  return headEnd == std::string::npos ? answer : answer.substr(headEnd + 4);
}

}  // namespace dorvale::test
