// qm4170d as its users run it: the program of this build against simulators
// over pseudo-terminals, its store read beside it, its signals, its worker
// processes and its notifications to a service manager's socket of the
// test's own.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "sim_command.h"
#include "eventually.h"
#include "service_process.h"
#include "sim_process.h"
#include "store.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using qm4170::testing::eventually;
using qm4170::testing::read_file;
using qm4170::testing::ScratchDirectory;
using qm4170::testing::ServiceProcess;
using qm4170::testing::SimProcess;

constexpr const char* kSite = "test-site";

void write_file(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

std::string address_of(std::size_t index) { return "0:" + std::to_string(index + 1); }

// One bus of a test's configuration: a simulator's link and its instruments.
struct Bus {
  std::string device;
  std::vector<std::string> addresses{"0:1"};
  std::string interval = "0.1s";
};

// A configuration of `buses` (bus1.., instruments bI-G-U), its store and,
// with `sinks`, a JSON-lines and a CSV file sink in `dir`.
std::string configuration(const ScratchDirectory& dir, const std::vector<Bus>& buses, bool sinks = false) {
  std::ostringstream text;
  text << "site = \"" << kSite << "\"\n[store]\npath = \"" << dir / "store.db"
       << "\"\n";
  for (std::size_t i = 0; i < buses.size(); ++i) {
    text << "[[bus]]\nname = \"bus" << i + 1 << "\"\ndevice = \"" << buses[i].device << "\"\ntimeout = \"0.2s\"\n";
    for (const std::string& address : buses[i].addresses) {
      std::string name = "b" + std::to_string(i + 1) + "-" + address;
      name[name.find(':')] = '-';
      text << "[[bus.instrument]]\nname = \"" << name << "\"\naddress = \"" << address << "\"\ninterval = \""
           << buses[i].interval << "\"\n";
    }
  }
  if (sinks) {
    text << "[[sink]]\nname = \"lines\"\ntype = \"jsonl\"\npath = \"" << dir / "readings.jsonl"
         << "\"\n";
    text << "[[sink]]\nname = \"sheet\"\ntype = \"csv\"\npath = \"" << dir / "readings.csv"
         << "\"\n";
  }
  return text.str();
}

std::vector<qm4170d::Reading> stored_readings(const ScratchDirectory& dir) {
  qm4170d::Store store(dir / "store.db", kSite);
  return store.readings_after(0, 10'000'000);
}

std::size_t readings_of(const ScratchDirectory& dir, const std::string& bus, std::int64_t after_seq = 0) {
  std::size_t count = 0;
  for (const auto& reading : stored_readings(dir)) count += reading.bus == bus && reading.seq > after_seq;
  return count;
}

// `count` simulators, the i-th serving the one instrument 0:i+1 (a worker
// process holds each address once, whatever its bus).
std::vector<std::unique_ptr<SimProcess>> simulators(std::size_t count) {
  std::vector<std::unique_ptr<SimProcess>> sims;
  for (std::size_t i = 0; i < count; ++i) {
    sims.push_back(std::make_unique<SimProcess>(std::vector<std::string>{"--instruments", address_of(i)}));
  }
  return sims;
}

std::vector<Bus> one_bus_each(const std::vector<std::unique_ptr<SimProcess>>& sims) {
  std::vector<Bus> buses;
  for (std::size_t i = 0; i < sims.size(); ++i) buses.push_back({sims[i]->link(), {address_of(i)}});
  return buses;
}

// A text's first `what` replaced by `with`.
std::string replaced(std::string text, const std::string& what, const std::string& with) {
  return text.replace(text.find(what), what.size(), with);
}

TEST(Service, ExitStatusesAtStart) {
  // Each configuration names its store in the test's directory; none but the
  // one that fails for its store gets as far as making it.
  struct Case {
    const char* name;
    std::function<std::string(const ScratchDirectory&, const std::string& device)> config;
    int status;
    const char* says;
  };
  const Case cases[] = {
      {"a misspelt key",
       [](const ScratchDirectory& dir, const std::string& device) {
         return replaced(configuration(dir, {{device}}), "timeout = ", "baudrate = 9600\ntimeout = ");
       },
       2, "unknown key 'baudrate'"},
      {"no configuration file", [](const ScratchDirectory&, const std::string&) { return ""; }, 2, "cannot be read"},
      {"a store that cannot be opened",
       [](const ScratchDirectory& dir, const std::string& device) {
         return replaced(configuration(dir, {{device}}), dir / "store.db", dir / "no-such-directory/store.db");
       },
       1, "<3>"},
  };
  SimProcess sim({"--instruments", "0:1"});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDirectory dir;
    const std::string text = c.config(dir, sim.link());
    if (!text.empty()) write_file(dir / "qm4170d.toml", text);
    ServiceProcess service(dir, dir / "qm4170d.toml");
    const int status = service.stop(0);
    ASSERT_TRUE(WIFEXITED(status)) << service.log();
    EXPECT_EQ(WEXITSTATUS(status), c.status) << service.log();
    EXPECT_NE(service.log().find(c.says), std::string::npos) << service.log();
    EXPECT_FALSE(std::filesystem::exists(dir / "store.db"));
  }
}

TEST(Service, SigtermEndsA30SecondFetchAndExitsWithin2Seconds) {
  // Every "fetch?" answered EOT: each reading's fetch loop runs its 30 s.
  SimProcess sim({"--instruments", "0:1", "--refuse", "fetch?"});
  ScratchDirectory dir;
  write_file(dir / "qm4170d.toml", configuration(dir, {{sim.link()}}));
  ServiceProcess service(dir, dir / "qm4170d.toml");
  ASSERT_TRUE(eventually([&] { return service.workers().size() == 1; })) << service.log();
  std::this_thread::sleep_for(1s);  // the first fetch loop is running

  const int status = service.stop(SIGTERM, 2s);
  ASSERT_NE(status, -1) << "still running 2 s after SIGTERM\n" << service.log();
  ASSERT_TRUE(WIFEXITED(status)) << service.log();
  EXPECT_EQ(WEXITSTATUS(status), 0) << service.log();
  // The worker ended its call itself, not killed at the end of its grace.
  EXPECT_EQ(service.log().find("did not end in time"), std::string::npos) << service.log();
}

// An instrument's changes of state are logged with their cause, once each:
// down with the device's words, up again once it answers.
TEST(Service, LogsAnInstrumentGoingDownAndUpWithItsCause) {
  ScratchDirectory dir;
  const std::string link = dir / "com1";
  write_file(dir / "qm4170d.toml", configuration(dir, {{link}}));
  ServiceProcess service(dir, dir / "qm4170d.toml");
  ASSERT_TRUE(service.running()) << service.log();
  const std::string down =
      "]: bus1/b1-0-1 (0:1) down: the device could not be opened (-102): " + link + ": No such file or directory\n";
  ASSERT_TRUE(eventually([&] {
    return service.log().find("<4>qm4170d[") != std::string::npos && service.log().find(down) != std::string::npos;
  })) << service.log();
  SimProcess sim({"--instruments", "0:1"});
  ASSERT_EQ(symlink(sim.link().c_str(), link.c_str()), 0);
  EXPECT_TRUE(eventually([&] { return service.log().find("]: bus1/b1-0-1 (0:1) up\n") != std::string::npos; }, 10s))
      << service.log();
  std::size_t downs = 0;
  for (std::size_t at = service.log().find(down); at != std::string::npos; at = service.log().find(down, at + 1))
    ++downs;
  EXPECT_EQ(downs, 1U) << service.log();
}

// The datagram socket that NOTIFY_SOCKET names, as a service manager's.
class NotifySocket {
 public:
  explicit NotifySocket(const std::string& path) : path_(path) {
    fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    if (bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) throw std::runtime_error("bind");
  }
  ~NotifySocket() { close(fd_); }

  // The messages that arrive within `window`, each split into its lines.
  std::vector<std::string> receive(std::chrono::milliseconds window) {
    std::vector<std::string> lines;
    for (const auto end = Clock::now() + window; Clock::now() < end;) {
      pollfd watch{fd_, POLLIN, 0};
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
      if (poll(&watch, 1, static_cast<int>(std::max<long>(left, 1))) <= 0) continue;
      char buffer[4096];
      const ssize_t n = recv(fd_, buffer, sizeof buffer, 0);
      std::istringstream message(std::string(buffer, static_cast<std::size_t>(std::max<ssize_t>(n, 0))));
      for (std::string line; std::getline(message, line);) lines.push_back(line);
    }
    return lines;
  }

  // Waits up to `guard` for a line that begins with `start`; the lines
  // before it are dropped.
  bool wait_for(const std::string& start, std::chrono::milliseconds guard = 15s) {
    for (const auto end = Clock::now() + guard; Clock::now() < end;) {
      for (const std::string& got : receive(100ms)) {
        if (got.starts_with(start)) return true;
      }
    }
    return false;
  }

  [[nodiscard]] const std::string& path() const { return path_; }

 private:
  std::string path_;
  int fd_ = -1;
};

std::size_t count_of(const std::vector<std::string>& lines, const std::string& line) {
  return static_cast<std::size_t>(std::count(lines.begin(), lines.end(), line));
}

TEST(Service, NotifiesReadyThenWatchdogWhileEveryWorkerBeatsAndRestartsAHungOne) {
  SimProcess sim({"--instruments", "0:1"});
  ScratchDirectory dir;
  write_file(dir / "qm4170d.toml", configuration(dir, {{sim.link()}}));
  NotifySocket manager(dir / "notify");
  // A watchdog of 200 ms: WATCHDOG=1 every 100 ms while the workers beat.
  ServiceProcess service(dir, dir / "qm4170d.toml", {"NOTIFY_SOCKET=" + manager.path(), "WATCHDOG_USEC=200000"});
  ASSERT_TRUE(manager.wait_for("READY=1")) << service.log();
  EXPECT_TRUE(manager.wait_for("STATUS=1 bus, 1 of 1 worker alive; instruments 1 up, 0 down")) << service.log();
  EXPECT_GE(count_of(manager.receive(1s), "WATCHDOG=1"), 3U) << service.log();

  const std::set<pid_t> workers = service.workers();
  ASSERT_EQ(workers.size(), 1U);
  kill(*workers.begin(), SIGSTOP);  // a worker that hangs beats no more
  manager.receive(1500ms);          // its last heartbeat grows stale
  EXPECT_EQ(count_of(manager.receive(1s), "WATCHDOG=1"), 0U) << service.log();
  kill(*workers.begin(), SIGCONT);
  EXPECT_TRUE(manager.wait_for("WATCHDOG=1", 5s)) << service.log();

  // One that stays silent for 5 s (the least, under so short a watchdog) is hung: killed and started again.
  const pid_t hung = *workers.begin();
  kill(hung, SIGSTOP);
  EXPECT_FALSE(eventually([&] { return !service.workers().contains(hung); }, 4s)) << service.log();
  ASSERT_TRUE(eventually(
      [&] {
        const auto now = service.workers();
        return now.size() == 1 && !now.contains(hung);
      },
      5s))
      << service.log();
  EXPECT_NE(service.log().find("worker " + std::to_string(hung) +
                               " (buses bus1) has sent no heartbeat for 5000 ms: killed, to be started again"),
            std::string::npos)
      << service.log();
  EXPECT_TRUE(manager.wait_for("WATCHDOG=1", 5s)) << service.log();
  EXPECT_EQ(qm4170d::Store(dir / "store.db", kSite).counter("worker_restarts"), 1) << service.log();

  kill(service.pid(), SIGTERM);
  EXPECT_TRUE(manager.wait_for("STOPPING=1", 5s)) << service.log();
  const int status = service.stop(0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << service.log();
}

TEST(Service, AnUnreadableWatchdogSettingIsReportedAsAnError) {
  SimProcess sim({"--instruments", "0:1"});
  ScratchDirectory dir;
  write_file(dir / "qm4170d.toml", configuration(dir, {{sim.link()}}));
  NotifySocket manager(dir / "notify");
  ServiceProcess service(dir, dir / "qm4170d.toml",
                         {"NOTIFY_SOCKET=" + manager.path(), "WATCHDOG_USEC=200000", "WATCHDOG_PID="});
  ASSERT_TRUE(manager.wait_for("READY=1")) << service.log();
  EXPECT_NE(service.log().find("<3>"), std::string::npos) << service.log();
  EXPECT_NE(service.log().find("WATCHDOG_USEC"), std::string::npos) << service.log();
}

TEST(Service, EightBusesRunInTwoWorkersAndAKilledWorkerIsRestarted) {
  const auto sims = simulators(8);
  ScratchDirectory dir;
  write_file(dir / "qm4170d.toml", configuration(dir, one_bus_each(sims)));
  ServiceProcess service(dir, dir / "qm4170d.toml");
  ASSERT_TRUE(service.running()) << service.log();
  const auto every_bus_read = [&](std::int64_t after_seq) {
    for (int bus = 1; bus <= 8; ++bus) {
      if (readings_of(dir, "bus" + std::to_string(bus), after_seq) == 0) return false;
    }
    return true;
  };
  ASSERT_TRUE(eventually([&] { return every_bus_read(0); })) << service.log();
  const std::set<pid_t> workers = service.workers();
  ASSERT_EQ(workers.size(), 2U) << service.log();

  const pid_t killed = *workers.begin();
  kill(killed, SIGKILL);
  ASSERT_TRUE(eventually([&] {
    const auto now = service.workers();
    return now.size() == 2 && !now.contains(killed);
  })) << service.log();
  const std::int64_t newest = qm4170d::Store(dir / "store.db", kSite).newest_seq();
  EXPECT_TRUE(eventually([&] { return every_bus_read(newest); })) << service.log();
  EXPECT_NE(service.log().find("was killed by SIGKILL"), std::string::npos) << service.log();
  EXPECT_EQ(qm4170d::Store(dir / "store.db", kSite).counter("worker_restarts"), 1) << service.log();
  const int status = service.stop();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << service.log();
}

// The seqs that a sink's file names: JSON lines by their "seq" member, CSV
// by the column headed seq.
std::multiset<std::int64_t> seqs_in_jsonl(const std::string& path) {
  std::multiset<std::int64_t> seqs;
  std::istringstream lines(read_file(path));
  for (std::string line; std::getline(lines, line);) {
    const auto at = line.find("\"seq\":");
    if (at != std::string::npos) seqs.insert(std::stoll(line.substr(at + 6)));
  }
  return seqs;
}

std::multiset<std::int64_t> seqs_in_csv(const std::string& path) {
  std::multiset<std::int64_t> seqs;
  std::istringstream lines(read_file(path));
  std::string header;
  std::getline(lines, header);
  std::size_t column = 0;
  for (std::istringstream names(header); std::getline(names, header, ',') && header != "seq";) ++column;
  for (std::string line; std::getline(lines, line);) {
    std::istringstream fields(line);
    std::string field;
    for (std::size_t i = 0; i <= column; ++i) std::getline(fields, field, ',');
    seqs.insert(std::stoll(field));
  }
  return seqs;
}

TEST(Service, SighupRestartsOnlyTheWorkersWhoseBusesChanged) {
  // Five buses: the first four in one worker, the fifth in another.
  const auto sims = simulators(5);
  ScratchDirectory dir;
  std::vector<Bus> buses = one_bus_each(sims);
  buses[4].interval = "1h";
  write_file(dir / "qm4170d.toml", configuration(dir, buses));
  ServiceProcess service(dir, dir / "qm4170d.toml");
  ASSERT_TRUE(service.running()) << service.log();
  ASSERT_TRUE(eventually([&] { return readings_of(dir, "bus5") == 1 && readings_of(dir, "bus4") > 0; }))
      << service.log();
  ASSERT_TRUE(eventually([&] { return service.workers().size() == 2; })) << service.log();
  const std::set<pid_t> before = service.workers();

  // A bad file: logged, and the service runs on as it was.
  write_file(dir / "qm4170d.toml", "site = \"test-site\"\nbus = 3\n");
  kill(service.pid(), SIGHUP);
  ASSERT_TRUE(eventually([&] { return service.log().find("keeps the configuration") != std::string::npos; }))
      << service.log();
  EXPECT_EQ(service.workers(), before);

  buses[4].interval = "0.1s";
  write_file(dir / "qm4170d.toml", configuration(dir, buses, true));
  kill(service.pid(), SIGHUP);
  // The fifth bus's worker starts anew on the short interval; the other one
  // keeps running; the sinks added start from the store's first reading.
  EXPECT_TRUE(eventually([&] { return readings_of(dir, "bus5") >= 5; })) << service.log();
  EXPECT_TRUE(eventually([&] { return seqs_in_jsonl(dir / "readings.jsonl").contains(1); })) << service.log();
  const std::set<pid_t> after = service.workers();
  ASSERT_EQ(after.size(), 2U) << service.log();
  std::vector<pid_t> kept;
  std::set_intersection(before.begin(), before.end(), after.begin(), after.end(), std::back_inserter(kept));
  EXPECT_EQ(kept.size(), 1U) << service.log();
  const int status = service.stop();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << service.log();
}

TEST(Service, AfterKill9AndARestartEveryCommittedReadingIsInEachSinkOnce) {
  // The workers that the killed main process leaves become this test's.
  prctl(PR_SET_CHILD_SUBREAPER, 1);
  SimProcess sim({"--instruments", "0:1,0:2,0:3"});
  ScratchDirectory dir;
  write_file(dir / "qm4170d.toml", configuration(dir, {{sim.link(), {"0:1", "0:2", "0:3"}}}, true));
  {
    ServiceProcess service(dir, dir / "qm4170d.toml");
    ASSERT_TRUE(service.running()) << service.log();
    ASSERT_TRUE(eventually([&] { return stored_readings(dir).size() >= 10; })) << service.log();
    const std::set<pid_t> workers = service.workers();
    service.stop(SIGKILL);
    // A worker ends with its main process; waited for here.
    for (const pid_t worker : workers) {
      EXPECT_TRUE(eventually([&] { return waitpid(worker, nullptr, WNOHANG) == worker; }, 5s));
    }
  }
  const std::size_t before_restart = stored_readings(dir).size();
  ServiceProcess service(dir, dir / "qm4170d.toml");
  ASSERT_TRUE(service.running()) << service.log();
  ASSERT_TRUE(eventually([&] { return stored_readings(dir).size() >= before_restart + 10; })) << service.log();
  const int status = service.stop();
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << service.log();

  std::multiset<std::int64_t> stored;
  for (const auto& reading : stored_readings(dir)) stored.insert(reading.seq);
  EXPECT_EQ(seqs_in_jsonl(dir / "readings.jsonl"), stored);
  EXPECT_EQ(seqs_in_csv(dir / "readings.csv"), stored);
}

}  // namespace
