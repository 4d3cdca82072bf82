// Lock sections run in batches on the blocking pool.
//
// Each runtime thread that takes the interpreter lock competes for it with the interpreter's own
// threads; many finished calls each taking it on a thread of their own spend more on handing the
// lock around than on their work. Jobs queued here share sections instead: one pool thread at a
// time takes the lock once and runs every job queued by then, then looks for more.
#pragma once

#include <functional>

namespace tavoro::python {

// Runs `job` soon on a blocking-pool thread, in a RuntimeLock section shared with other jobs.
// `job(true)`: the lock is held. `job(false)`: the interpreter is exiting, and the job must not
// touch Python (what it holds is leaked). Before it returns, the job must release every Python
// reference it holds: the job itself is destroyed after the section. Jobs run in the order they
// were queued.
void run_in_shared_section(std::move_only_function<void(bool held)> job);

// As run_in_shared_section, for a caller on a blocking-pool thread: when no section is running,
// the section runs on the calling thread before this returns; otherwise the running one takes
// the job, as above.
void run_in_shared_section_here(std::move_only_function<void(bool held)> job);

}  // namespace tavoro::python
