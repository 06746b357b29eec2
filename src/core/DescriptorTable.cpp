/*
 * Splits the calling thread's descriptor table off with one system call.
 */
#include "core/DescriptorTable.h"

#include <sched.h>

namespace dorvale {

bool takeOwnDescriptorTable() {
  // A refusal gives -1, hence false.
  return ::unshare(CLONE_FILES) == 0;
}

}  // namespace dorvale
