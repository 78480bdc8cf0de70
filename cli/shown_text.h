// Texts from the command line or the instrument as an error line shows them.
#pragma once

#include <string>
#include <string_view>

namespace qm4170cli {

// `text` with every byte that would not print as itself escaped as \xHH
// (control characters, DEL, bytes that are no valid UTF-8, UTF-8's own
// control characters), and each line longer than a screen's few rows cut to
// its beginning and end around "[... N bytes ...]". Line feeds stay: they part
// an error's lines.
std::string shown(std::string_view text);

}  // namespace qm4170cli
