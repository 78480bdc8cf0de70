#include "posix_port_errors.h"

#include <locale.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstdio>
#include <memory>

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

}  // namespace

std::string system_words(int error) {
  static const locale_t c_locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
  return c_locale != static_cast<locale_t>(nullptr) ? strerror_l(error, c_locale) : strerror(error);
}

std::string held_words(const std::string& path) {
  struct stat node {};
  const pid_t holder = stat(path.c_str(), &node) == 0 ? flock_holder(node) : 0;
  if (holder == getpid()) return "held by another port number of this program";
  return holder > 0 ? "held by another program (process " + std::to_string(holder) + ")" : "held by another program";
}

}  // namespace qm4170::posix
