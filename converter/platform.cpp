/*
 * Sets the calling thread's priority, raises the open-file limit and reads the time-zone offset
 * through the C library and raw system calls; nothing here keeps state.
 */
#include "converter/platform.h"

#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <ctime>

namespace kelvaro {

void SetCurrentThreadPriority(TConvertPriority priority) {
  const pid_t thread = static_cast<pid_t>(syscall(SYS_gettid));
  switch (priority) {
    case tpNormal: return;
    case tpLower: setpriority(PRIO_PROCESS, static_cast<id_t>(thread), 5); return;
    case tpLowest: setpriority(PRIO_PROCESS, static_cast<id_t>(thread), 10); return;
    case tpIdle: {
      sched_param parameters{};
      // SCHED_IDLE takes a zero priority; when the scheduler refuses it, the weakest nice value,
      // 19, stands in.
      if (sched_setscheduler(0, SCHED_IDLE, &parameters) != 0)
        setpriority(PRIO_PROCESS, static_cast<id_t>(thread), 19);
      return;
    }
  }
}

bool RaiseOpenFileLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return false;
  if (limit.rlim_cur == limit.rlim_max) return true;
  limit.rlim_cur = limit.rlim_max;
  return setrlimit(RLIMIT_NOFILE, &limit) == 0;
}

int TimeZoneBiasMinutes() {
  tzset();
  // POSIX timezone counts seconds west of UTC, so a zone two hours ahead gives -7200 / 60 = -120.
  return static_cast<int>(timezone / 60);
}

}  // namespace kelvaro
