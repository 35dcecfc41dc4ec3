#include "platform/temporary_outputs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <random>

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
};
Slot slots[kSlotCount];
std::mutex slotsLock;

void List(const std::string &name) {
  if (name.size() >= kNameBytes) return;
  std::lock_guard lock(slotsLock);
  for (Slot &slot : slots) {
    if (slot.state.load() != 0) continue;
    std::memcpy(slot.name, name.c_str(), name.size() + 1);
    slot.state.store(2);
    return;
  }
}

void Unlist(const std::string &name) {
  std::lock_guard lock(slotsLock);
  for (Slot &slot : slots) {
    if (slot.state.load() != 2 || std::strcmp(slot.name, name.c_str()) != 0) continue;
    slot.state.store(0);
    return;
  }
}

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
  for (int attempt = 0; attempt < 100; ++attempt) {
    const std::string name = folder + "." + base + "." + RandomSuffix() + ".part";
    const int fd = open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0) {
      close(fd);
      List(name);
      errorCode = 0;
      return name;
    }
    // A long final name may leave no room for the temporary one's additions.
    if (errno == ENAMETOOLONG) {
      const std::string shortName = folder + "." + RandomSuffix() + ".part";
      const int shortFd = open(shortName.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
      if (shortFd >= 0) {
        close(shortFd);
        List(shortName);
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

void DiscardTemporaryOutput(const std::string &temporaryName) {
  if (temporaryName.empty()) return;
  unlink(temporaryName.c_str());
  Unlist(temporaryName);
}

void RemoveTemporaryOutputsNow() noexcept {
  for (Slot &slot : slots)
    if (slot.state.load() == 2) unlink(slot.name);
}

}  // namespace kelvaro
