// The words a Windows port's failures are reported in.
#pragma once

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <string>

namespace qm4170::win32 {

// The system's message for `error` (a GetLastError value) in US English,
// else in the system's language, else "error <n>"; without the closing
// period and line end.
std::string system_words(DWORD error);

// Whether CreateFile failed because another program has the device open:
// a port opened with a share mode of 0 refuses every further opening.
inline bool held_elsewhere(DWORD error) { return error == ERROR_ACCESS_DENIED || error == ERROR_SHARING_VIOLATION; }

// The words for settings the device refused with `error` (0: it took them
// without a complaint, but not as asked).
std::string refused(const std::string& what, DWORD error);

}  // namespace qm4170::win32
