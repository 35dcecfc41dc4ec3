#include "platform/temporary_outputs.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <random>
#include <set>

namespace kelvaro {

namespace {

// A fixed table, so that a signal handler can walk it without allocating.
// A slot is free (0) or holds a name (2). Threads listing and unlisting
// take the lock, so none reads a name another is writing; the handler
// takes no lock and only reads names whose slot it sees holding one (the
// name is written before the slot is marked).
constexpr int kSlotCount = 1024;
constexpr size_t kNameBytes = 4096;
struct Slot {
  std::atomic<int> state{0};
  char name[kNameBytes];
  int lockFd = -1;  // holds the file's lock while it is listed; under slotsLock
};
Slot slots[kSlotCount];
std::mutex slotsLock;

// Lists a created temporary with the descriptor that holds its lock; a
// name the table cannot take is not listed and its lock goes at once.
void List(const std::string &name, int lockFd) {
  if (name.size() < kNameBytes) {
    std::lock_guard lock(slotsLock);
    for (Slot &slot : slots) {
      if (slot.state.load() != 0) continue;
      std::memcpy(slot.name, name.c_str(), name.size() + 1);
      slot.lockFd = lockFd;
      slot.state.store(2);
      return;
    }
  }
  close(lockFd);
}

void Unlist(const std::string &name) {
  std::lock_guard lock(slotsLock);
  for (Slot &slot : slots) {
    if (slot.state.load() != 2 || std::strcmp(slot.name, name.c_str()) != 0) continue;
    slot.state.store(0);
    close(slot.lockFd);
    slot.lockFd = -1;
    return;
  }
}

// Opens a new temporary exclusively and locks it before anyone else can
// see it unlocked for long; -1 with errno set when it cannot be created.
int CreateLocked(const std::string &name) {
  const int fd = open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd >= 0) flock(fd, LOCK_EX);
  return fd;
}

constexpr size_t kSuffixDigits = 16;

// ".<anything>.<16 hex digits>.part": the names CreateTemporaryOutput makes.
bool IsTemporaryName(const std::string &name) {
  static const std::string part = ".part";
  if (name.size() < 1 + 1 + kSuffixDigits + part.size() || name[0] != '.') return false;
  if (name.compare(name.size() - part.size(), part.size(), part) != 0) return false;
  const size_t digits = name.size() - part.size() - kSuffixDigits;
  if (name[digits - 1] != '.') return false;
  for (size_t i = digits; i < digits + kSuffixDigits; ++i)
    if (!std::isxdigit(static_cast<unsigned char>(name[i])) || std::isupper(static_cast<unsigned char>(name[i])))
      return false;
  return true;
}

// Folders this process has swept already: once per folder is enough, and a
// batch of thousands of files into one folder must not read it each time.
std::mutex sweptLock;
std::set<std::string> sweptFolders;

std::string RandomSuffix() {
  static thread_local std::mt19937_64 generator{std::random_device{}()};
  char text[17];
  std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(generator()));
  return text;
}

// Moves `from` to `to` unless `to` exists; EEXIST when it does.
int MoveWithoutReplacing(const std::string &from, const std::string &to) {
  if (renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return -errno;
  // File systems without the flag: a hard link fails just the same when
  // the name exists.
  if (link(from.c_str(), to.c_str()) != 0) return -errno;
  unlink(from.c_str());
  return 0;
}

}  // namespace

std::string CreateTemporaryOutput(const std::string &finalName, int &errorCode) {
  const size_t slash = finalName.find_last_of('/');
  const std::string folder = slash == std::string::npos ? std::string() : finalName.substr(0, slash + 1);
  const std::string base = slash == std::string::npos ? finalName : finalName.substr(slash + 1);
  {
    std::unique_lock lock(sweptLock);
    if (sweptFolders.insert(folder).second) {
      lock.unlock();
      RemoveStaleTemporaryOutputs(folder.empty() ? "." : folder);
    }
  }
  for (int attempt = 0; attempt < 100; ++attempt) {
    const std::string name = folder + "." + base + "." + RandomSuffix() + ".part";
    const int fd = CreateLocked(name);
    if (fd >= 0) {
      List(name, fd);
      errorCode = 0;
      return name;
    }
    // A long final name may leave no room for the temporary one's additions.
    if (errno == ENAMETOOLONG) {
      const std::string shortName = folder + "." + RandomSuffix() + ".part";
      const int shortFd = CreateLocked(shortName);
      if (shortFd >= 0) {
        List(shortName, shortFd);
        errorCode = 0;
        return shortName;
      }
    }
    if (errno != EEXIST) {
      errorCode = -errno;
      return {};
    }
  }
  errorCode = -EEXIST;
  return {};
}

std::string PublishTemporaryOutput(const std::string &temporaryName, const TOutputNameRule &rule,
                                   int &errorCode) {
  // Far more attempts than two runs racing for one folder can use.
  for (int attempt = 0; attempt < 10000; ++attempt) {
    const std::string name = rule(attempt);
    if (name.empty()) break;
    const int result = MoveWithoutReplacing(temporaryName, name);
    if (result == 0) {
      Unlist(temporaryName);
      errorCode = 0;
      return name;
    }
    if (result != -EEXIST) {
      errorCode = result;
      return {};
    }
  }
  errorCode = -EEXIST;
  return {};
}

std::string PublishTemporaryOutputReplacing(const std::string &temporaryName, const std::string &name,
                                            int &errorCode) {
  if (std::rename(temporaryName.c_str(), name.c_str()) != 0) {
    errorCode = -errno;
    return {};
  }
  Unlist(temporaryName);
  errorCode = 0;
  return name;
}

bool DiscardTemporaryOutput(const std::string &temporaryName) {
  if (temporaryName.empty()) return true;
  const bool removed = unlink(temporaryName.c_str()) == 0 || errno == ENOENT;
  Unlist(temporaryName);
  return removed;
}

int RemoveStaleTemporaryOutputs(const std::string &folder, int minimumAgeSeconds) {
  DIR *directory = opendir(folder.c_str());
  if (!directory) return 0;
  const std::string prefix = folder.empty() || folder.back() == '/' ? folder : folder + "/";
  const time_t newest = std::time(nullptr) - minimumAgeSeconds;
  int removed = 0;
  while (const dirent *entry = readdir(directory)) {
    const std::string name = entry->d_name;
    if (!IsTemporaryName(name)) continue;
    const std::string path = prefix + name;
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) continue;
    // A live writer holds the lock; a fresh file may be one whose creator
    // has not taken it yet.
    struct stat held {}, named {};
    if (flock(fd, LOCK_EX | LOCK_NB) == 0 && fstat(fd, &held) == 0 && S_ISREG(held.st_mode) &&
        held.st_mtime <= newest && lstat(path.c_str(), &named) == 0 && named.st_ino == held.st_ino &&
        named.st_dev == held.st_dev && unlink(path.c_str()) == 0)
      ++removed;
    close(fd);
  }
  closedir(directory);
  return removed;
}

void RemoveTemporaryOutputsNow() noexcept {
  for (Slot &slot : slots)
    if (slot.state.load() == 2) unlink(slot.name);
}

}  // namespace kelvaro
