// Platform services behind a plain interface: thread priority, the open-file
// limit, the time-zone bias, the executable's folder and a main-thread timer.
#pragma once

#include <functional>
#include <string>

namespace kelvaro {

enum TConvertPriority { tpIdle, tpLowest, tpLower, tpNormal };

// Applies a priority to the calling thread: tpNormal leaves it as it is,
// lower priorities raise its nice value, tpIdle uses the idle class.
void SetCurrentThreadPriority(TConvertPriority priority);

// Raises the soft limit of open files to the hard limit, so that a long
// task list does not run out of descriptors. False when it could not.
bool RaiseOpenFileLimit();

// Keeps encoder libraries that write their own banners to the terminal
// (SVT-AV1) to errors unless the user's environment says otherwise. Call
// at start-up, before any thread: it changes the environment.
void QuietEncoderLibraryBanners();

// Minutes to add to local time to get UTC, daylight saving not included.
int TimeZoneBiasMinutes();

// Folder of the running executable, without a trailing '/'.
std::string ExecutableFolder();

// The folder named lib beside the executable, where the media libraries and
// the runtime-support library are looked for first.
std::string DefaultLibraryFolder();

// Runs work on the caller's (main) thread after a delay. The window gives
// the component one from its event loop, the command-line tool its own.
class IMainThreadScheduler {
 public:
  virtual ~IMainThreadScheduler() = default;
  virtual void PostDelayed(std::function<void()> work, int delayMs) = 0;
};

}  // namespace kelvaro
