// Eight threads calling the shared library at once over pseudo-terminals
// against qm4170-sim: four ports, each with its own simulator and two
// instruments, each thread driving its own instrument. Calls on different
// ports run side by side and calls on one port share its line; every answer
// must be the calling thread's own: its instrument's identity, and the
// settings it wrote and stored itself, read back.
#include <gtest/gtest.h>

#include <array>
#include <latch>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "qm4170.h"
#include "sim_process.h"

namespace qm4170::testing {
namespace {

constexpr int kPorts = 4;
constexpr int kThreadsPerPort = 2;
constexpr int kThreads = kPorts * kThreadsPerPort;
constexpr int kRounds = 2;

// Thread t drives the instrument at group t, user 15 - t, on port 1 + t / 2.
int port_of(int thread) { return 1 + thread / kThreadsPerPort; }
int group_of(int thread) { return thread; }
int user_of(int thread) { return 15 - thread; }

std::string identity_of(int thread) {
  return "QM,QM4170,SIM-G" + std::to_string(group_of(thread)) + "-U" + std::to_string(user_of(thread)) + ",1.0";
}

// The addresses of the threads on `port`, for its simulator.
std::string bus_of_port(int port) {
  std::string list;
  for (int t = 0; t < kThreads; ++t) {
    if (port_of(t) != port) continue;
    list += (list.empty() ? "" : ",") + std::to_string(group_of(t)) + ":" + std::to_string(user_of(t));
  }
  return list;
}

std::string statuses(int written, int read) {
  return " (statuses " + std::to_string(written) + ", " + std::to_string(read) + ")";
}

// One round of thread `t`: settings of several function classes that differ
// by thread and round, each written and read back, a raw query and the status.
// Returns what went wrong first, or "".
std::string round_fault(int handle, int t, int round) {
  char answer[qm4170_MAX_CMD] = {};
  if (int status = qm4170_receive_scpi(handle, "*IDN?", answer); status != 0 || identity_of(t) != answer) {
    return "*IDN? answered \"" + std::string(answer) + "\"" + statuses(0, status);
  }

  const std::array<int, 6> config{(t + round) % 2, 1 + 100 * t + round, 0, t % 7, (5 * t + round) % 44, round % 2};
  std::array<int, 6> config_read{};
  int written = qm4170_config(handle, config[0], config[1], config[2], config[3], config[4], config[5]);
  int read = qm4170_read_config(handle, &config_read[0], &config_read[1], &config_read[2], &config_read[3],
                                &config_read[4], &config_read[5]);
  if (written != 0 || read != 0 || config_read != config) {
    return "configuration read back with " + std::to_string(config_read[1]) + " averages for " +
           std::to_string(config[1]) + statuses(written, read);
  }

  const std::array<double, 2> limits{-t - 0.25 * round, 100.0 + 10.0 * t + round};
  std::array<double, 2> limits_read{};
  written = qm4170_comp_two_limit(handle, limits[0], limits[1]);
  read = qm4170_read_comp_two_limit(handle, &limits_read[0], &limits_read[1]);
  if (written != 0 || read != 0 || limits_read != limits) {
    return "limits read back as " + std::to_string(limits_read[0]) + ", " + std::to_string(limits_read[1]) +
           statuses(written, read);
  }

  const double contrast = (8 * t + round) / 64.0;
  double contrast_read = -1.0;
  written = qm4170_set_display_contrast(handle, contrast);
  read = qm4170_read_display_contrast(handle, &contrast_read);
  if (written != 0 || read != 0 || contrast_read != contrast) {
    return "contrast read back as " + std::to_string(contrast_read) + statuses(written, read);
  }

  const int code = 1000 * t + round;
  int code_read = -1;
  written = qm4170_system_security(handle, code);
  read = qm4170_read_system_security(handle, &code_read);
  if (written != 0 || read != 0 || code_read != code) {
    return "security code read back as " + std::to_string(code_read) + statuses(written, read);
  }

  const int peaks = (t + round) % 2;
  int peaks_read = -1;
  written = qm4170_peak_detection_state(handle, peaks);
  read = qm4170_read_peak_detection_state(handle, &peaks_read);
  if (written != 0 || read != 0 || peaks_read != peaks) {
    return "peak detection read back as " + std::to_string(peaks_read) + statuses(written, read);
  }

  // The configuration of this round is stored in the thread's own memory,
  // overwritten, and recalled.
  const int memory = 1 + t;
  written = qm4170_store_memory(handle, memory);
  int changed = qm4170_config(handle, 1 - config[0], config[1] + 1, 0, 0, 0, 0);
  read = qm4170_recall_memory(handle, memory);
  config_read = {};
  int recalled = qm4170_read_config(handle, &config_read[0], &config_read[1], &config_read[2], &config_read[3],
                                    &config_read[4], &config_read[5]);
  if (written != 0 || changed != 0 || read != 0 || recalled != 0 || config_read != config) {
    return "memory " + std::to_string(memory) + " recalled " + std::to_string(config_read[1]) + " averages for " +
           std::to_string(config[1]) + statuses(written, read);
  }

  if (int status = qm4170_get_status(handle); status != 0) return "status " + std::to_string(status);
  return "";
}

// Opens thread t's instrument, runs its rounds and closes it; stops at the
// first fault, which it returns ("" when there was none).
std::string thread_fault(int t) {
  char identification[qm4170_MAX_CMD] = {};
  int handle = 0;
  if (int status = qm4170_init_device(port_of(t), 38400, 0.5, 1, group_of(t), user_of(t), identification, 0, &handle);
      status != 0 || identity_of(t) != identification) {
    return "opening answered \"" + std::string(identification) + "\"" + statuses(status, 0);
  }
  for (int round = 0; round < kRounds; ++round) {
    if (std::string fault = round_fault(handle, t, round); !fault.empty()) {
      return "round " + std::to_string(round) + ": " + fault;
    }
  }
  if (int status = qm4170_close(handle); status != 0) return "closing returned " + std::to_string(status);
  return "";
}

TEST(PtyThreads, EachThreadGetsItsOwnAnswersOnFourPortsAtOnce) {
  std::vector<std::unique_ptr<SimProcess>> sims;
  for (int port = 1; port <= kPorts; ++port) {
    sims.push_back(std::make_unique<SimProcess>(std::vector<std::string>{"--instruments", bus_of_port(port)}));
    ASSERT_EQ(qm4170_set_port_device(port, sims.back()->link().c_str()), 0);
  }
  std::array<std::string, kThreads> faults;
  {
    std::latch start(kThreads);
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        start.arrive_and_wait();
        faults[static_cast<std::size_t>(t)] = thread_fault(t);
      });
    }
  }
  for (int port = 1; port <= kPorts; ++port) qm4170_set_port_device(port, nullptr);
  for (int t = 0; t < kThreads; ++t) {
    EXPECT_EQ(faults[static_cast<std::size_t>(t)], "") << "thread " << t << " on port " << port_of(t);
  }
}

}  // namespace
}  // namespace qm4170::testing
