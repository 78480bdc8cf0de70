// The words a POSIX port's failures are reported in: the system's, in English
// whatever the locale, and who holds a port that is taken.
#pragma once

#include <string>

namespace qm4170::posix {

// The C library's text for `error` (an errno value) in the C locale, so that
// an application running under another LC_MESSAGES still reports in English.
std::string system_words(int error);

// "held by another program (process 4242)": the process comes from the flock
// entries of /proc/locks for the device at `path`; when that one has exited,
// from a process with a descriptor on the device (only those of this user
// are seen, root's all), else the words say it has exited. Left out when
// none is found (no /proc, another pid namespace, a TIOCEXCL without a lock
// by a process that is not seen).
std::string held_words(const std::string& path);

}  // namespace qm4170::posix
