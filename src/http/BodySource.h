#pragma once

// A body made piece by piece while it goes out, for an answer too large to be held whole while
// a slow peer reads it: each piece is made once the one before has been handed to the kernel.

#include <cstddef>
#include <string>

namespace dorvale {

class BodySource {
 public:
  virtual ~BodySource() = default;

  // Appends the next bytes of the body to `piece`: `want` or more of them (a source may finish
  // what it is making), fewer only at the end of the body; nothing once the body has ended.
  // Runs on the loop's thread and does not wait. May raise, which fails the answer.
  virtual void fill(std::string& piece, std::size_t want) = 0;
};

}  // namespace dorvale
