/*
 * Changes the scheduling or name of the calling thread only, and reports no failure to the caller.
 */
#include "runtime/thread_priority.hpp"

#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>

namespace tarvo::runtime {

void run_only_when_idle() noexcept {
  sched_param none{};
  none.sched_priority = 0;
  pthread_setschedparam(pthread_self(), SCHED_IDLE, &none);
}

void name_this_thread(const char* name) noexcept {
  char kept[16] = {};
  for (std::size_t i = 0; i + 1 < sizeof kept && name[i] != '\0'; ++i) kept[i] = name[i];
  pthread_setname_np(pthread_self(), kept);
}

void lower_thread_priority(int by) noexcept {
  const auto self = static_cast<id_t>(gettid());
  // A nice value of -1 is a valid result, so only errno, cleared beforehand, can tell a failed
  // call apart.
  errno = 0;
  const int current = getpriority(PRIO_PROCESS, self);
  if (errno != 0) return;
  setpriority(PRIO_PROCESS, self, current + by);
}

}  // namespace tarvo::runtime
