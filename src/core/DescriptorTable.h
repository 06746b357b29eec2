#pragma once

// The table of descriptors a thread opens into, accepts into and closes from.

namespace dorvale {

// Gives the calling thread a table of descriptors of its own (unshare(2), CLONE_FILES): a copy
// of the one it shared, holding the same open files, from which the descriptors it takes later
// are numbered and to which they stay private. Other threads no longer see what it opens, nor
// it theirs. Returns whether the table is its own; where the kernel refuses (ENOMEM, a seccomp
// filter), the thread keeps the shared table, which works alike, only at a lock's cost.
bool takeOwnDescriptorTable();

}  // namespace dorvale
