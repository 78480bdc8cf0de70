// Small waits and reads of the tests that watch a running program.
#pragma once

#include <chrono>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>

namespace qm4170::testing {

// Polls `holds` until it does or `guard` (a guard against a hang) passes.
inline bool eventually(const std::function<bool()>& holds, std::chrono::milliseconds guard = std::chrono::seconds(20)) {
  const auto end = std::chrono::steady_clock::now() + guard;
  for (; std::chrono::steady_clock::now() < end; std::this_thread::sleep_for(std::chrono::milliseconds(50))) {
    if (holds()) return true;
  }
  return holds();
}

// A file's whole text; "" when it cannot be read.
inline std::string read_file(const std::string& path) {
  std::ifstream file(path);
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

}  // namespace qm4170::testing
