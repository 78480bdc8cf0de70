// The words a POSIX port's failures are reported in: the system's, in English
// whatever the locale, and who holds a port that is taken.
#pragma once

#include <string>

namespace qm4170::posix {

// The C library's text for `error` (an errno value) in the C locale, so that
// an application running under another LC_MESSAGES still reports in English.
std::string system_words(int error);

// "held by another program (process 4242)": the process comes from the flock
// entries of /proc/locks for the device at `path`, and is left out when none
// is shown there (no /proc, another pid namespace, a TIOCEXCL without a lock).
std::string held_words(const std::string& path);

}  // namespace qm4170::posix
