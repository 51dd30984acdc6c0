#pragma once
// Scheduling priorities of the gateway's threads. Workers run at the process's own priority;
// the blocking pool below them; the background loop below everything.
//
// Linux keeps a nice value per thread, and threads a thread starts inherit it: lower a thread's
// priority before it starts the threads that should share it.

namespace tarvo::runtime {

// How much lower the background thread's priority is than the workers': the most there is.
// While the workers keep every core busy, background work gets a small share of a core and
// mirrors past their in-flight cap are shed (with records), rather than slowing clients.
inline constexpr int background_nice = 19;
// The blocking pool's threads (capture appends, probes): below the workers, but well above the
// background loop, since a capture that waits too long is dropped.
inline constexpr int blocking_nice = 10;

// Lowers the calling thread's scheduling priority by `by` nice steps. Failing leaves it as it
// was, which only costs the served path its head start.
void lower_thread_priority(int by) noexcept;

// Puts the calling thread in the kernel's idle scheduling class (SCHED_IDLE): it runs only when
// nothing else is runnable on its core and yields the moment another thread wakes there.
// Failing leaves it as it was.
void run_only_when_idle() noexcept;

// Names the calling thread as tools show it (`ps -L`, /proc/<pid>/task/<tid>/comm); at most 15
// bytes are kept. Failing leaves it as it was.
void name_this_thread(const char* name) noexcept;

}  // namespace tarvo::runtime
