/*
 * Opens a secret's file, checks its mode on the open descriptor and, for read_secret_file, takes
 * the first line. Both public functions go through open_secret, so they refuse the same files with
 * the same words.
 */
#include "secret_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace qm4170d {
namespace {

// "FILE: readable by others (mode 0644): chmod 600 FILE" for a file whose
// mode lets anyone but its owner read or write it; "" when it does not.
std::string shared_mode_problem(const std::string& path, mode_t mode) {
  // 0644 leaves 044 and is refused as readable; 0620 leaves 020 and is refused as writable; 0600
  // leaves 0 and passes.
  const mode_t others = mode & 077;
  if (others == 0) return "";
  char octal[8];
  std::snprintf(octal, sizeof octal, "%04o", static_cast<unsigned>(mode & 07777));
  const char* what = (others & 044) ? "readable" : "writable";
  return path + ": " + what + " by others (mode " + octal + "): chmod 600 " + path;
}

// The file opened for reading, refused as check_secret_file says.
int open_secret(const std::string& what, const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw SecretFileError(what + " " + path + ": " + std::strerror(errno));
  struct stat status {};
  // Asks the descriptor, not the path, so the mode checked is that of the very file read later,
  // even if the path is replaced meanwhile.
  if (fstat(fd, &status) != 0) {
    // Kept because close may overwrite errno.
    const int error = errno;
    close(fd);
    throw SecretFileError(what + " " + path + ": " + std::strerror(error));
  }
  const std::string problem = shared_mode_problem(path, status.st_mode);
  if (!problem.empty()) {
    close(fd);
    throw SecretFileError(what + " " + problem);
  }
  return fd;
}

}  // namespace

void check_secret_file(const std::string& what, const std::string& path) { close(open_secret(what, path)); }

std::string read_secret_file(const std::string& what, const std::string& path) {
  const int fd = open_secret(what, path);
  std::string text;
  char chunk[512];
  ssize_t n = 0;
  // Stops once a line break has arrived; a file without one is read to its end.
  while (text.find('\n') == std::string::npos && (n = read(fd, chunk, sizeof chunk)) > 0)
    text.append(chunk, static_cast<std::size_t>(n));
  const int error = errno;
  close(fd);
  if (n < 0) throw SecretFileError(what + " " + path + ": " + std::strerror(error));
  // Without a line break, find gives npos and the whole text is taken; "abc\r\n" yields "abc".
  std::string secret = text.substr(0, text.find('\n'));
  if (!secret.empty() && secret.back() == '\r') secret.pop_back();
  if (secret.empty()) throw SecretFileError(what + " " + path + ": its first line is empty");
  return secret;
}

}  // namespace qm4170d
