#pragma once

// The program's own handler answering one request over a socket pair, for the tests that look
// at an answer as its peer reads it.

#include <functional>
#include <string>

#include "app/Settings.h"

namespace dorvale::test {

// The whole answer on the wire to a GET of `target`, made by handleHttpRequest on this
// thread's loop: "unanswered" when it did not finish. `justBefore`, when given, runs just
// before the handler starts (the state of the loop it answers in); "not prepared" when it
// returns false.
std::string handlerAnswer(const Settings& settings, const std::string& target,
                          const std::function<bool()>& justBefore = {});

// The body of that answer: what follows the head.
std::string handlerAnswerBody(const Settings& settings, const std::string& target);

}  // namespace dorvale::test
