// The text of each status code: the header's, from the table written from it.
#include "qm4170.h"

namespace {

struct StatusText {
  int status;
  const char* text;
};

constexpr StatusText kTexts[] = {
#define QM4170_STATUS(status, name, text) {status, text},
#include "qm4170_status_codes.inc"
#undef QM4170_STATUS
};

}  // namespace

extern "C" QM4170_API const char* QM4170_CALL qm4170_status_text(int status) {
  // No call scope: it reads constant texts only, so that any thread, a trace callback too, may call it.
  for (const StatusText& entry : kTexts) {
    if (entry.status == status) return entry.text;
  }
  return "unknown status";
}
