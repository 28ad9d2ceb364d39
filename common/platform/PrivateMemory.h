#pragma once

namespace velmora {

// Keeps the process's memory, where a loaded token or password lives, out of core dumps and
// crash reports: Linux makes the process non-dumpable (which also keeps other processes of
// the same user from reading it through ptrace); Windows Error Reporting leaves the heap out.
void keepMemoryPrivate();

}  // namespace velmora
