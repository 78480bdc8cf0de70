// qm4170-sim: a bus of simulated instruments on a pseudo-terminal.
#include <signal.h>
#include <sys/prctl.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <optional>
#include <stdexcept>
#include <string>

#include "bus.h"
#include "input_queue.h"
#include "options.h"
#include "pty_line.h"

namespace {

// Each line is flushed before the reply it records goes out, so a reader that
// has the reply finds the line. A line that cannot be written ends the
// simulator: a journal with gaps would pass for one of a clean run.
class FileJournal final : public qm4170sim::Journal {
 public:
  explicit FileJournal(const std::string& path) : path_(path), file_(std::fopen(path.c_str(), "w")) {
    if (file_ == nullptr) throw std::runtime_error("--journal: cannot write " + path);
  }
  ~FileJournal() override { std::fclose(file_); }
  FileJournal(const FileJournal&) = delete;
  FileJournal& operator=(const FileJournal&) = delete;

  void record(const qm4170sim::JournalEntry& entry) override {
    const std::string line = qm4170sim::journal_line(entry) + "\n";
    if (std::fputs(line.c_str(), file_) < 0 || std::fflush(file_) != 0) {
      throw std::runtime_error("--journal: " + path_ + ": " + std::strerror(errno));
    }
  }

 private:
  std::string path_;
  std::FILE* file_;
};

std::atomic<bool> stop_requested{false};

// Runs as a signal handler, so it does no more than set the flag that serve is given.
void request_stop(int) { stop_requested = true; }

}  // namespace

int main(int argc, char** argv) {
  using qm4170sim::Options;
  Options options;
  try {
    options = qm4170sim::parse_options(argc, argv);
  } catch (const qm4170sim::UsageError& e) {
    std::fprintf(stderr, "qm4170-sim: %s\nTry --help\n", e.what());
    return 2;
  }
  if (options.request == Options::kHelp) std::fputs(qm4170sim::kUsage, stdout);
  if (options.request == Options::kVersion) std::puts("qm4170-sim " QM4170_VERSION);
  if (options.request != Options::kServe) return 0;
  try {
    qm4170sim::Bus bus(options.block_check, options.random_start);
    options.signal.random_start = options.random_start;
    for (const qm4170sim::Address& a : options.instruments) bus.add(a, options.signal, options.error_events);
    bus.line_faults() = options.line_faults;
    for (const auto& [address, plan] : options.instrument_faults)
      *bus.faults_of({address.first, address.second}) = plan;
    std::optional<FileJournal> journal;
    if (!options.journal.empty()) bus.set_journal(&journal.emplace(options.journal));
    struct sigaction action {};
    action.sa_handler = request_stop;
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    // Paced bytes and held-back replies are due at set times: with the default
    // 50 us of timer slack each wait would end up to that much after its time.
    prctl(PR_SET_TIMERSLACK, 1UL);
    qm4170sim::PtyLine line(options.link);
    std::printf("%s\n", options.link.c_str());
    std::fflush(stdout);
    if (const std::size_t lost = line.serve(bus, options.line, stop_requested); lost > 0) {
      std::fprintf(stderr, "qm4170-sim: overrun: %zu bytes lost, sent while the input queue of %zu bytes was full\n",
                   lost, qm4170sim::InputQueue::kCapacity);
    }
  } catch (const qm4170sim::LinkRefused& e) {
    std::fprintf(stderr, "qm4170-sim: %s\n", e.what());
    return 2;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "qm4170-sim: %s\n", e.what());
    return 1;
  }
  return 0;
}
