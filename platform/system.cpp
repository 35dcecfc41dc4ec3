/*
 * Implements the platform services with Linux system calls: per-thread nice values or the idle
 * class, the open-file soft limit, the C library's time-zone global and the /proc link to the
 * executable.
 */
#include "platform/system.h"

#include <cstdlib>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <ctime>
#include <string>

namespace kelvaro {

void SetCurrentThreadPriority(TConvertPriority priority) {
  // The kernel thread id, so that setpriority with PRIO_PROCESS changes only this thread's nice
  // value.
  const pid_t thread = static_cast<pid_t>(syscall(SYS_gettid));
  switch (priority) {
    case tpNormal: return;
    case tpLower: setpriority(PRIO_PROCESS, static_cast<id_t>(thread), 5); return;
    case tpLowest: setpriority(PRIO_PROCESS, static_cast<id_t>(thread), 10); return;
    case tpIdle: {
      sched_param parameters{};
      // Pid 0 names the caller; where the idle class is refused, the weakest nice value, 19, is
      // used.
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
  // timezone holds seconds west of UTC: UTC+1 gives -3600, so -60 minutes.
  return static_cast<int>(timezone / 60);
}

std::string ExecutableFolder() {
  std::string path(4096, '\0');
  const ssize_t length = readlink("/proc/self/exe", path.data(), path.size() - 1);
  if (length <= 0) return ".";
  path.resize(static_cast<size_t>(length));
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? "." : path.substr(0, slash);
}

std::string DefaultLibraryFolder() { return ExecutableFolder() + "/lib"; }

// The last argument 0 keeps an SVT_LOG the user already set.
void QuietEncoderLibraryBanners() {
  // SVT-AV1's levels: 1 keeps errors.
  setenv("SVT_LOG", "1", 0);
}

}  // namespace kelvaro
