#include "posix_port_errors.h"

#include <dirent.h>
#include <errno.h>
#include <locale.h>
#include <signal.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <memory>
#include <optional>
#include <string_view>

namespace qm4170::posix {

namespace {

// The process whose flock covers the file with these numbers, or 0. A line of
// /proc/locks reads "1: FLOCK  ADVISORY  WRITE 4242 fe:00:10952935 0 EOF"
// (device numbers in hex, those of the file system holding the node); a
// waiter's line has "->" before FLOCK and is skipped by the match.
pid_t flock_holder(const struct stat& node) {
  const std::unique_ptr<FILE, int (*)(FILE*)> locks(std::fopen("/proc/locks", "re"), std::fclose);
  if (locks == nullptr) return 0;
  char line[256];
  while (std::fgets(line, sizeof line, locks.get()) != nullptr) {
    int pid = 0;
    unsigned major_number = 0;
    unsigned minor_number = 0;
    unsigned long inode = 0;
    if (std::sscanf(line, "%*d: FLOCK %*s %*s %d %x:%x:%lu", &pid, &major_number, &minor_number, &inode) == 4 &&
        major_number == major(node.st_dev) && minor_number == minor(node.st_dev) && inode == node.st_ino) {
      return pid;
    }
  }
  return 0;
}

using Directory = std::unique_ptr<DIR, int (*)(DIR*)>;

// Whether process `pid` has a descriptor on `node`; nothing when this user
// may not see its descriptors (another user's process, say).
std::optional<bool> has_descriptor_on(pid_t pid, const struct stat& node) {
  const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
  const Directory directory(opendir(fds.c_str()), closedir);
  if (directory == nullptr) return errno == EACCES ? std::nullopt : std::optional(false);
  while (const dirent* entry = readdir(directory.get())) {
    struct stat target {};
    if (stat((fds + "/" + entry->d_name).c_str(), &target) == 0 && target.st_dev == node.st_dev &&
        target.st_ino == node.st_ino) {
      return true;
    }
  }
  return false;
}

// A process other than this one with a descriptor on `node`, or 0: among
// those whose descriptors this user may see.
pid_t process_with(const struct stat& node) {
  const Directory processes(opendir("/proc"), closedir);
  if (processes == nullptr) return 0;
  while (const dirent* entry = readdir(processes.get())) {
    pid_t pid = 0;
    const std::string_view name = entry->d_name;
    if (std::from_chars(name.data(), name.data() + name.size(), pid).ptr != name.data() + name.size()) continue;
    if (pid != getpid() && has_descriptor_on(pid, node).value_or(false)) return pid;
  }
  return 0;
}

// Whether the process that took the lock holds it still: it has a descriptor
// on the device, or, where its descriptors are not seen, it is there.
bool still_holds(pid_t taker, const struct stat& node) {
  return has_descriptor_on(taker, node).value_or(kill(taker, 0) == 0 || errno == EPERM);
}

}  // namespace

std::string system_words(int error) {
  static const locale_t c_locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
  return c_locale != static_cast<locale_t>(nullptr) ? strerror_l(error, c_locale) : strerror(error);
}

// The lock names the process that took it, which may have exited since,
// leaving the descriptor to a process it started: then that one is named,
// when this user may see it.
std::string held_words(const std::string& path) {
  struct stat node {};
  if (stat(path.c_str(), &node) != 0) return "held by another program";
  const pid_t taker = flock_holder(node);
  if (taker == getpid()) return "held by another port number of this program";
  if (taker > 0 && still_holds(taker, node)) return "held by another program (process " + std::to_string(taker) + ")";
  if (const pid_t holder = process_with(node); holder > 0) {
    return "held by another program (process " + std::to_string(holder) + ")";
  }
  if (taker > 0) {
    return "held by another program (process " + std::to_string(taker) +
           ", which has exited: a process it started may hold it)";
  }
  return "held by another program";
}

}  // namespace qm4170::posix
