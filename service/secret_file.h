// Files that hold a secret (a broker's password, the HTTP server's token):
// refused when anyone but their owner may read or write them.
#pragma once

#include <stdexcept>
#include <string>

namespace qm4170d {

// what() names the file and what is wrong with it, never the secret.
struct SecretFileError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Refuses the file at `path`, described as `what` ("mqtt: key_file"), when it
// cannot be opened or others than its owner may read or write it: "WHAT FILE:
// readable by others (mode 0644): chmod 600 FILE".
void check_secret_file(const std::string& what, const std::string& path);

// The secret on the first line of the file (without its line break), with
// the checks of check_secret_file, and refused when that line is empty.
std::string read_secret_file(const std::string& what, const std::string& path);

}  // namespace qm4170d
