// The event stream's latency from a round's commit to the clients' writers,
// and its CPU: open streams on a store of the bench's own while rounds are
// committed at a steady rate (as a bus worker in another process would).
// Latency is from commit() returning to the write that carries the reading.
//
//   build/default/bench/qm4170_event_stream_bench [--clients 8] [--rounds-per-second 20]
//       [--readings-per-round 4] [--seconds 10]
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "event_stream.h"
#include "store.h"

namespace {

using namespace qm4170d;
using Clock = std::chrono::steady_clock;

// Counts only the calling thread's CPU, so a figure for a thread has to be taken on that thread,
// as the committer does for itself.
double thread_cpu_seconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// Sums the CPU of every thread in the process, the committer's included; main subtracts that share
// later.
double process_cpu_seconds() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// Notes when each reading's event reached it.
class TimingWriter : public StreamWriter {
 public:
  // One timestamp, taken before the parsing, serves every event in the text, so readings delivered
  // together share an arrival time and the search adds nothing to their latency.
  bool write(std::string_view text) override {
    auto now = Clock::now();
    // Skips the four characters of "id: " and takes up to 20 more, enough for any 64-bit number;
    // atoll stops at the first non-digit, so "id: 42" and a line feed gives 42.
    for (auto at = text.find("id: "); at != std::string_view::npos; at = text.find("id: ", at + 1))
      received.emplace_back(std::atoll(std::string(text.substr(at + 4, 20)).c_str()), now);
    return true;
  }
  std::vector<std::pair<std::int64_t, Clock::time_point>> received;
};

// Needs ascending input. With 200 values a share of 0.5 picks index 100 and 0.99 picks index 198;
// the min keeps a share of 1 on the last element. Empty input gives 0.
double percentile(std::vector<double>& sorted, double share) {
  if (sorted.empty()) return 0;
  return sorted[std::min(sorted.size() - 1, static_cast<std::size_t>(share * static_cast<double>(sorted.size())))];
}

}  // namespace

int main(int argc, char** argv) {
  int clients = 8, rate = 20, per_round = 4;
  double seconds = 10;
  // Arguments are read as name and value pairs: an unknown name is passed over with its value, and
  // a last name without a value is ignored.
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--clients") == 0) clients = std::atoi(argv[i + 1]);
    if (std::strcmp(argv[i], "--rounds-per-second") == 0) rate = std::atoi(argv[i + 1]);
    if (std::strcmp(argv[i], "--readings-per-round") == 0) per_round = std::atoi(argv[i + 1]);
    if (std::strcmp(argv[i], "--seconds") == 0) seconds = std::atof(argv[i + 1]);
  }
  const auto scratch = std::filesystem::temp_directory_path() / ("qm4170d-events-bench-" + std::to_string(getpid()));
  std::filesystem::create_directories(scratch);
  const auto path = (scratch / "store.db").string();
  {
    Store store(path, "bench");
    EventStream stream(path, "bench");
    // Sized once before any thread starts, because each thread keeps a reference to its element
    // and a growing vector would move them.
    std::vector<TimingWriter> writers(static_cast<std::size_t>(clients));
    std::vector<std::thread> threads;
    std::vector<double> client_cpu(writers.size());
    for (std::size_t i = 0; i < writers.size(); ++i)
      threads.emplace_back([&, i] {
        stream.serve(HttpRequest{"/api/events", "", {}}, writers[i]);
        client_cpu[i] = thread_cpu_seconds();
      });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // every client is in

    // Filled by the committer alone and read here only after its join, so it needs no lock.
    std::map<std::int64_t, Clock::time_point> committed;
    const double cpu_before = process_cpu_seconds();
    double commit_cpu = 0;
    std::thread committer([&] {
      const double start_cpu = thread_cpu_seconds();
      auto next = Clock::now();
      const auto end = next + std::chrono::duration<double>(seconds);
      // The test on rate also keeps a rate of 0 away from the division that sets the interval.
      for (std::int64_t round_number = 0; rate > 0 && Clock::now() < end; ++round_number) {
        Round round;
        for (int i = 0; i < per_round; ++i)
          round.readings.push_back(Reading{0, 1798977600000 + round_number, "bus1", "i" + std::to_string(i), "value",
                                           0.5 * static_cast<double>(round_number), "mV", "GO", 0});
        store.commit(round);
        auto now = Clock::now();
        // The readings go in with seq 0; the seq read back after the commit is the key that the
        // ids seen by the writers are looked up by.
        for (const auto& r : round.readings) committed[r.seq] = now;
        // Steps from the previous deadline, not from now, so time spent committing does not lower
        // the rate: at 20 rounds per second the deadlines stay 50000 us apart.
        next += std::chrono::microseconds(1000000 / rate);
        std::this_thread::sleep_until(next);
      }
      // With no rounds to commit, the thread still waits out the run, which gives the CPU of idle
      // open streams.
      if (rate == 0) std::this_thread::sleep_until(end);
      commit_cpu = thread_cpu_seconds() - start_cpu;
    });
    committer.join();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the last events arrive
    // Taken before stop() and the joins, so that shutting down is not charged to the stream. What
    // remains after the committer's share is the rest of the process.
    const double stream_cpu = process_cpu_seconds() - cpu_before - commit_cpu;
    stream.stop();
    for (auto& thread : threads) thread.join();

    std::vector<double> latencies_ms;
    std::size_t missing = 0;
    for (const auto& writer : writers) {
      // Counted per client: one round of 4 readings that reaches none of 8 clients adds 32.
      missing += committed.size() - writer.received.size();
      for (const auto& [seq, when] : writer.received)
        latencies_ms.push_back(std::chrono::duration<double, std::milli>(when - committed.at(seq)).count());
    }
    std::sort(latencies_ms.begin(), latencies_ms.end());
    std::printf("%d clients, %d rounds/s of %d readings, %.0f s: %zu events, %zu missing\n", clients, rate, per_round,
                seconds, latencies_ms.size(), missing);
    std::printf("commit -> writer: p50 %.2f ms, p99 %.2f ms, max %.2f ms\n", percentile(latencies_ms, 0.5),
                percentile(latencies_ms, 0.99), latencies_ms.empty() ? 0.0 : latencies_ms.back());
    // 0.05 s of CPU over a run of 10 s prints as 0.50 %.
    std::printf("event stream CPU (follower and clients): %.2f %% of a core\n", 100.0 * stream_cpu / seconds);
  }
  // The block above has closed the stream and the store by now, so no file is removed while they
  // hold it open.
  std::filesystem::remove_all(scratch);
  return 0;
}
