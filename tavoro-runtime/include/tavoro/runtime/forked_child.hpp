// Telling a process forked after the runtime started from the process it was forked from.
//
// Threads do not survive fork(): the child has only the thread that forked. The runtime's workers
// and blocking pool, gRPC's threads and whatever a loaded storage plugin runs are gone there, and
// a lock one of them held at the moment of the fork stays held for ever. Work handed to them, or
// a wait on such a lock, never ends. Callers at the process's edge ask forked_after_start() and
// start nothing in such a child; a child forked before anything started is a process like any
// other and starts its own runtime on first use.
#pragma once

namespace tavoro::runtime {

// Notes that this process is about to start threads, or to load code that may start its own,
// which a forked child would lack: the runtime's executors call it before their first thread
// starts, a loader of foreign code before it loads. Every child forked after the first call (and
// every child of such a child) reports forked_after_start(). Thread-safe; cheap after the first
// call.
void note_threads_starting() noexcept;

// True in a process forked, directly or through other forks, from one that had called
// note_threads_starting before it forked. Thread-safe.
[[nodiscard]] bool forked_after_start() noexcept;

}  // namespace tavoro::runtime
