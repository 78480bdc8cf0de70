#include "lines.h"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <stdexcept>
#include <string>

#include "bus.h"
#include "fake_line.h"
#include "library_state.h"
#include "qm4170.h"
#include "sim_peer.h"
#include "sim_process.h"

namespace qm4170::soak {

namespace {

using qm4170sim::Address;
using qm4170sim::JournalEntry;

std::string addresses(const std::vector<Address>& at) {
  std::string list;
  for (const Address& a : at) list += (list.empty() ? "" : ",") + std::to_string(a.group) + ':' + std::to_string(a.user);
  return list;
}

class InProcess final : public SoakLine, qm4170sim::Journal {
 public:
  InProcess(const LineOptions& options, const std::vector<Address>& at)
      : bus_(true, options.random_start), peer_(line_, bus_), rate_(options.fault_rate) {
    for (const Address& a : at) bus_.add(a);
    bus_.line_faults().late_by = options.late_by;
    bus_.set_journal(this);
    peer_.attach();
    library_state().services = &line_;
  }
  ~InProcess() override { library_state().services = &platform_services(); }
  InProcess(const InProcess&) = delete;
  InProcess& operator=(const InProcess&) = delete;

  double now() override { return line_.now(); }
  std::vector<JournalEntry> journal() override {
    line_.clear_events();  // the line's log of this call is not needed
    std::vector<JournalEntry> out;
    out.swap(entries_);
    return out;
  }
  void faults_on(bool on) override { bus_.line_faults().random_rate = on ? rate_ : 0.0; }

 private:
  void record(const JournalEntry& entry) override { entries_.push_back(entry); }

  qm4170::testing::FakeLine line_;
  qm4170sim::Bus bus_;
  qm4170::testing::SimPeer peer_;
  double rate_;
  std::vector<JournalEntry> entries_;
};

// The journal file that qm4170-sim writes, read as it grows.
class JournalFile {
 public:
  JournalFile() {
    char path[] = "/tmp/qm4170-soak-journal-XXXXXX";
    fd_ = mkstemp(path);
    if (fd_ < 0) throw std::runtime_error("no journal file");
    path_ = path;
    pending_.reserve(1 << 16);
  }
  ~JournalFile() {
    close(fd_);
    unlink(path_.c_str());
  }
  JournalFile(const JournalFile&) = delete;
  JournalFile& operator=(const JournalFile&) = delete;

  [[nodiscard]] const std::string& path() const { return path_; }

  std::vector<JournalEntry> take() {
    char buffer[4096];
    for (ssize_t n; (n = read(fd_, buffer, sizeof buffer)) > 0;) pending_.append(buffer, static_cast<std::size_t>(n));
    std::vector<JournalEntry> out;
    std::size_t start = 0;
    for (std::size_t end; (end = pending_.find('\n', start)) != std::string::npos; start = end + 1) {
      auto entry = qm4170sim::parse_journal_line(std::string_view(pending_).substr(start, end - start));
      if (!entry) throw std::runtime_error("unreadable journal line");
      out.push_back(std::move(*entry));
    }
    pending_.erase(0, start);
    return out;
  }

 private:
  std::string path_;
  int fd_ = -1;
  std::string pending_;  // a line not yet complete
};

class OverPty final : public SoakLine {
 public:
  OverPty(const LineOptions& options, const std::vector<Address>& at)
      : sim_({"--instruments", addresses(at), "--fault-rate", std::to_string(options.fault_rate), "--random-start",
              std::to_string(options.random_start), "--late-by", std::to_string(options.late_by), "--journal",
              journal_.path()}) {
    qm4170_set_port_device(1, sim_.link().c_str());
  }
  ~OverPty() override { qm4170_set_port_device(1, nullptr); }
  OverPty(const OverPty&) = delete;
  OverPty& operator=(const OverPty&) = delete;

  double now() override {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
  }
  std::vector<JournalEntry> journal() override { return journal_.take(); }
  // The simulator's faults run from its start; the soak opens its instruments
  // through them, trying again.
  void faults_on(bool) override {}

 private:
  JournalFile journal_;
  qm4170::testing::SimProcess sim_;
};

}  // namespace

std::unique_ptr<SoakLine> in_process_line(const LineOptions& options, const std::vector<Address>& at) {
  return std::make_unique<InProcess>(options, at);
}

std::unique_ptr<SoakLine> pty_line(const LineOptions& options, const std::vector<Address>& at) {
  return std::make_unique<OverPty>(options, at);
}

}  // namespace qm4170::soak
