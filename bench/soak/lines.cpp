#include "lines.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <iterator>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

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

// Joins the pairs into one argument for --instruments: groups and users 0, 1 and 0, 2 become
// "0:1,0:2".
std::string addresses(const std::vector<Address>& at) {
  std::string list;
  for (const Address& a : at)
    list += (list.empty() ? "" : ",") + std::to_string(a.group) + ':' + std::to_string(a.user);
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
    port_table().use(line_);
  }
  ~InProcess() override = default;  // the line hands the library back to the platform's ports
  InProcess(const InProcess&) = delete;
  InProcess& operator=(const InProcess&) = delete;

  double now() override { return line_.now(); }
  std::vector<JournalEntry> journal() override {
    line_.clear_events();  // the line's log of this call is not needed
    std::vector<JournalEntry> out;
    // The swap leaves entries_ empty, so each entry is handed out once.
    out.swap(entries_);
    return out;
  }
  void faults_on(bool on) override { bus_.line_faults().random_rate = on ? rate_ : 0.0; }

 private:
  void record(const JournalEntry& entry) override { entries_.push_back(entry); }

  // peer_ is built from line_ and bus_ and must stay declared after both: members are constructed
  // in this order and destroyed in reverse.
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
    // mkstemp fills in the X's in place and leaves the file open. The simulator opens it by path,
    // so its writes do not move this descriptor's read offset.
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

  // Reads on from where the last call stopped and parses only whole lines. If the file has grown
  // by one full line and half of the next, the first is returned and the half stays in pending_
  // until its newline arrives.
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

double steady_now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// qm4170-sim behind a link of the soak's own, as an adapter behind its
// /dev/serial/by-id link. A worker takes the device away on request and
// starts a new simulator behind the link after a while; it starts every
// simulator after the first and stops them all, since a simulator ends with
// the thread that started it.
class OverPty final : public SoakLine {
 public:
  // The link exists before port 1 is bound to it, and the worker starts last, when nothing in the
  // constructor touches the shared members any more.
  OverPty(const LineOptions& options, const std::vector<Address>& at) : options_(options), instruments_(addresses(at)) {
    if (mkdtemp(directory_.data()) == nullptr) throw std::runtime_error("no directory for the link");
    link_ = std::string(directory_.data()) + "/by-id";
    start_simulator();
    qm4170_set_port_device(1, link_.c_str());
    worker_ = std::thread([this] { serve(); });
  }
  ~OverPty() override {
    {
      // Set under the mutex, so the worker cannot test quitting_, miss the notification and then
      // sleep on.
      const std::lock_guard lock(mutex_);
      quitting_ = true;
    }
    wake_.notify_all();
    worker_.join();
    qm4170_set_port_device(1, nullptr);
    // rmdir removes only an empty directory, so the link goes first.
    unlink(link_.c_str());
    rmdir(directory_.data());
  }
  OverPty(const OverPty&) = delete;
  OverPty& operator=(const OverPty&) = delete;

  double now() override { return steady_now(); }
  // Entries of stopped simulators come before those of the running one, which keeps them in order.
  // While the device is away journal_ is null and only carried_ is returned. A restart that failed
  // on the worker is thrown here, in the caller's thread.
  std::vector<JournalEntry> journal() override {
    const std::lock_guard lock(mutex_);
    if (!failure_.empty()) throw std::runtime_error(failure_);
    std::vector<JournalEntry> out;
    out.swap(carried_);
    if (journal_ != nullptr) std::ranges::move(journal_->take(), std::back_inserter(out));
    return out;
  }
  // The simulator's faults run from its start; the soak opens its instruments
  // through them, trying again.
  void faults_on(bool) override {}
  void lose_device(double after, double away) override {
    {
      const std::lock_guard lock(mutex_);
      // outage_ stays set from the request until the new simulator is up, so a request in that
      // time is dropped, even if the device has not gone yet. With after 2 and away 5, the restart
      // begins about 7 s from now.
      if (outage_) return;
      outage_ = Outage{after, away};
    }
    wake_.notify_all();
  }
  double back_at() override { return back_at_; }

 private:
  struct Outage {
    double after;
    double away;
  };

  // Each simulator gets a journal of its own (one opened again would start
  // empty under the reader) and another start for its random faults.
  void start_simulator() {
    // The journal comes first because its path is one of the simulator's arguments. With
    // random_start 1, successive simulators get 1, 2, 3.
    journal_ = std::make_unique<JournalFile>();
    sim_ = std::make_unique<qm4170::testing::SimProcess>(
        std::vector<std::string>{"--instruments", instruments_, "--fault-rate", std::to_string(options_.fault_rate),
                                 "--random-start", std::to_string(options_.random_start + starts_++), "--late-by",
                                 std::to_string(options_.late_by), "--journal", journal_->path()});
    // symlink fails on an existing name, so the old link is removed first; on the first start
    // there is none and the unlink does nothing.
    unlink(link_.c_str());
    if (symlink(sim_->link().c_str(), link_.c_str()) != 0) throw std::runtime_error("cannot link " + link_);
  }

  // What the stopped simulator meant is kept for the next reading.
  void stop_simulator() {
    // The simulator goes before the last take, which could otherwise miss entries written after
    // it; only then may the journal object, which deletes the file, be dropped.
    sim_.reset();
    std::ranges::move(journal_->take(), std::back_inserter(carried_));
    journal_.reset();
  }

  // Holds the mutex except while waiting, so other threads never see a stop or a restart half
  // done.
  void serve() {
    std::unique_lock lock(mutex_);
    // True if the worker is to quit, false once the seconds have passed. Other notifications do
    // not shorten the wait, since the predicate looks only at quitting_.
    const auto waiting = [this](std::unique_lock<std::mutex>& held, double seconds) {
      return wake_.wait_for(held, std::chrono::duration<double>(seconds), [this] { return quitting_; });
    };
    while (!quitting_) {
      wake_.wait(lock, [this] { return quitting_ || outage_.has_value(); });
      if (quitting_ || waiting(lock, outage_->after)) break;
      stop_simulator();
      if (waiting(lock, outage_->away)) break;
      try {
        start_simulator();
      } catch (const std::exception& e) {
        // outage_ is left set, so later requests are ignored, and journal() throws from now on.
        failure_ = e.what();
        break;
      }
      back_at_ = steady_now();
      outage_.reset();
    }
    // Every break leads here, so the last simulator also ends on this thread.
    sim_.reset();
  }

  LineOptions options_;
  std::string instruments_;
  std::array<char, 32> directory_{"/tmp/qm4170-soak-XXXXXX"};
  std::string link_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::unique_ptr<JournalFile> journal_;
  std::vector<JournalEntry> carried_;
  std::unique_ptr<qm4170::testing::SimProcess> sim_;
  unsigned starts_ = 0;
  std::optional<Outage> outage_;
  bool quitting_ = false;
  std::string failure_;
  // Atomic because back_at() reads it without the mutex.
  std::atomic<double> back_at_{-1.0};
  std::thread worker_;
};

}  // namespace

std::unique_ptr<SoakLine> in_process_line(const LineOptions& options, const std::vector<Address>& at) {
  return std::make_unique<InProcess>(options, at);
}

std::unique_ptr<SoakLine> pty_line(const LineOptions& options, const std::vector<Address>& at) {
  return std::make_unique<OverPty>(options, at);
}

}  // namespace qm4170::soak
