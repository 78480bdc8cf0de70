/*
 * Turns Win32 error codes into short phrases for failure reports, trying the system's message
 * table in two languages before falling back to the number.
 */
#include "win32_port_errors.h"

#include <array>

namespace qm4170::win32 {

namespace {

std::string message(DWORD error, DWORD language) {
  std::array<char, 256> text{};
  // Inserts such as %1 stay as text because no arguments are passed to fill them; a failed lookup
  // gives 0, hence an empty string, and the caller tries the next language.
  DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, error, language,
                           text.data(), static_cast<DWORD>(text.size()), nullptr);
  while (n > 0 && (text[n - 1] == '\r' || text[n - 1] == '\n' || text[n - 1] == ' ' || text[n - 1] == '.')) --n;
  return {text.data(), n};
}

}  // namespace

std::string system_words(DWORD error) {
  for (DWORD language : {MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US), MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT)}) {
    if (std::string words = message(error, language); !words.empty()) return words;
  }
  return "error " + std::to_string(error);
}

std::string refused(const std::string& what, DWORD error) {
  if (error == ERROR_INVALID_FUNCTION) return "not a serial device (" + system_words(error) + ")";
  // Code 0 gets no parenthesis: the system's text for it would report success.
  return error == 0 ? "refused " + what : "refused " + what + " (" + system_words(error) + ")";
}

}  // namespace qm4170::win32
