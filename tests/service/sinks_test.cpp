/*
 * Tests the path a reading takes out to a file or a stream: the text of each format, the file
 * sink's rotation and resume, and the runner that moves batches from a feed into a sink. Helpers
 * at the top build numbered readings and read files back as lists of seqs, so most checks come
 * down to one contiguous range with no gap or repeat. The runner tests put small fake feeds and
 * sinks behind the same interfaces, then poll the saved position from the test thread. Locals that
 * a runner's callbacks capture are declared before the runner, so they outlive it.
 */
#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <clocale>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "qm4170.h"
#include "sinks/file_sink.h"
#include "sinks/influx_sink.h"
#include "sinks/record_format.h"
#include "sinks/sink_runner.h"
#include "store.h"

namespace qm4170d {
namespace {

namespace fs = std::filesystem;

constexpr std::int64_t kNoon = 1830513600000;  // 2028-01-03T12:00:00.000Z (a Monday)
constexpr std::int64_t kDay = 86400000;

// The value follows the seq, so seq 7 reads 27.5, and a mixed-up line shows in its value as well
// as its number. Status stays at the default of Reading, which the expected lines below show as 0.
Reading reading(std::int64_t seq, std::int64_t time_ms = kNoon) {
  Reading r;
  r.seq = seq;
  r.time_ms = time_ms;
  r.bus = "line-1";
  r.instrument = "oven";
  r.quantity = "value";
  r.value = 20.5 + static_cast<double>(seq);
  r.unit = "C";
  r.comparator = "GO";
  return r;
}

// Both ends are included, and all the readings share one time, so within such a batch only size
// can cause a rotation.
std::vector<Reading> readings(std::int64_t first, std::int64_t last, std::int64_t time_ms = kNoon) {
  std::vector<Reading> out;
  for (std::int64_t seq = first; seq <= last; ++seq) out.push_back(reading(seq, time_ms));
  return out;
}

// Binary mode keeps the byte count exact for the size checks. A file that can't be opened gives an
// empty string, not an error.
std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// A last line without a newline still counts as a line, while a closing newline adds no empty one.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Declare it before any sink that writes into it: locals are destroyed in reverse, so the sink
// goes before its directory is deleted.
class TempDir {
 public:
  TempDir() {
    // mkdtemp overwrites the X's in place, so this has to be a writable array and not a pointer to
    // a literal.
    char pattern[] = "/tmp/qm4170d-sinks-XXXXXX";
    path_ = ::mkdtemp(pattern);
  }
  ~TempDir() { fs::remove_all(path_); }
  const fs::path& path() const { return path_; }
  // The files of the directory, sorted by name.
  std::vector<fs::path> files() const {
    std::vector<fs::path> out;
    for (const auto& entry : fs::directory_iterator(path_)) out.push_back(entry.path());
    std::sort(out.begin(), out.end());
    return out;
  }

 private:
  fs::path path_;
};

// With the defaults neither size nor day rotation is asked for, and everything stays in the one
// file at path.
SinkConfig file_config(const fs::path& path, std::optional<std::int64_t> rotate_bytes = {}, bool daily = false) {
  SinkConfig config;
  config.name = "files";
  config.path = path.string();
  config.rotate_bytes = rotate_bytes;
  config.rotate_daily = daily;
  return config;
}

// The seqs of every reading line in the files, in the order of their names.
std::vector<std::int64_t> seqs_in(const std::vector<fs::path>& files, FileFormat format) {
  std::vector<std::int64_t> seqs;
  for (const auto& file : files) {
    for (const auto& line : lines_of(slurp(file))) {
      // A line that doesn't parse as a reading, such as the CSV header, gives no start and is
      // skipped.
      auto start = format == FileFormat::kCsv ? csv_line_start(line) : json_line_start(line);
      if (start) seqs.push_back(start->seq);
    }
  }
  return seqs;
}

std::vector<std::int64_t> range(std::int64_t first, std::int64_t last) {
  std::vector<std::int64_t> out;
  for (std::int64_t seq = first; seq <= last; ++seq) out.push_back(seq);
  return out;
}

// Function pointers let one loop drive all three formats. A missing value becomes null in JSON, an
// empty field in CSV and no value field at all in the influx line; NaN is treated as missing in
// JSON and influx.
TEST(Sinks, EachFormatCarriesTheReadingExactly) {
  // The 123 ms must survive in each format: as .123Z in JSON and CSV, and as nanoseconds in
  // influx, where 1830513600123 gains six zeros.
  Reading plain = reading(7, kNoon + 123);
  Reading awkward = plain;  // names that need escaping, and no value
  awkward.bus = "hall 2,east";
  // Quote, equals sign and backslash each follow different rules. CSV doubles the quotes and
  // leaves the backslash alone; an influx tag escapes the equals sign and the backslash but leaves
  // quotes bare.
  awkward.instrument = "say \"hi\"=\\";
  awkward.value.reset();
  awkward.comparator = "";
  // An influx string field is escaped unlike a tag: here the quote and the backslash each get a
  // backslash in front.
  awkward.unit = "\"C\\";
  awkward.status = 232;
  Reading not_a_number = plain;
  not_a_number.value = std::nan("");
  // Taken from the library at run time, so the expected lines don't repeat its wording.
  const std::string ok = qm4170_status_text(0), no_value = qm4170_status_text(232);
  struct Case {
    std::string (*format)(const Reading&, const std::string&);
    Reading reading;
    std::string expected;
  } cases[] = {
      {json_line, plain,
       R"({"seq":7,"time":"2028-01-03T12:00:00.123Z","site":"plant a","bus":"line-1","instrument":"oven",)"
       R"("quantity":"value","value":27.5,"unit":"C","comparator":"GO","status":0,"status_text":")" +
           ok + "\"}\n"},
      {json_line, awkward,
       R"({"seq":7,"time":"2028-01-03T12:00:00.123Z","site":"plant a","bus":"hall 2,east",)"
       R"("instrument":"say \"hi\"=\\","quantity":"value","value":null,"unit":"\"C\\","comparator":"",)"
       R"("status":232,"status_text":")" +
           no_value + "\"}\n"},
      {json_line, not_a_number,
       R"({"seq":7,"time":"2028-01-03T12:00:00.123Z","site":"plant a","bus":"line-1","instrument":"oven",)"
       R"("quantity":"value","value":null,"unit":"C","comparator":"GO","status":0,"status_text":")" +
           ok + "\"}\n"},
      {csv_line, plain, "7,2028-01-03T12:00:00.123Z,plant a,line-1,oven,value,27.5,C,GO,0," + ok + "\n"},
      {csv_line, awkward,
       "7,2028-01-03T12:00:00.123Z,plant a,\"hall 2,east\",\"say \"\"hi\"\"=\\\",value,,\"\"\"C\\\",,232," + no_value +
           "\n"},
      {influx_line, plain,
       "qm4170,site=plant\\ a,bus=line-1,instrument=oven,quantity=value value=27.5,unit=\"C\",comparator=\"GO\","
       "status=0i,status_text=\"" +
           ok + "\",seq=7i 1830513600123000000\n"},
      {influx_line, awkward,
       "qm4170,site=plant\\ a,bus=hall\\ 2\\,east,instrument=say\\ \"hi\"\\=\\\\,quantity=value unit=\"\\\"C\\\\\","
       "comparator=\"\",status=232i,status_text=\"" +
           no_value + "\",seq=7i 1830513600123000000\n"},
      {influx_line, not_a_number,
       "qm4170,site=plant\\ a,bus=line-1,instrument=oven,quantity=value unit=\"C\",comparator=\"GO\","
       "status=0i,status_text=\"" +
           ok + "\",seq=7i 1830513600123000000\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.format(c.reading, "plant a"), c.expected);
}

TEST(Sinks, NumbersAreShortestAndLocaleFree) {
  // If the locale isn't installed, setlocale changes nothing and the checks below still hold, but
  // then they prove less.
  std::setlocale(LC_ALL, "de_DE.UTF-8");  // a decimal comma, where it is installed
  EXPECT_EQ(number_text(0.1), "0.1");
  EXPECT_EQ(number_text(-1234567.25), "-1234567.25");
  EXPECT_EQ(number_text(1e-7), "1e-07");
  // The locale belongs to the whole process, so it is put back before later tests run.
  std::setlocale(LC_ALL, "C");
  // Times before 1970 must round down: -1 ms is second -1 plus 999 ms, where plain truncating
  // division would give second 0 and -1 ms.
  EXPECT_EQ(iso_time_ms(-1), "1969-12-31T23:59:59.999Z");
}

const FileFormat kFormats[] = {FileFormat::kJsonLines, FileFormat::kCsv};

fs::path file_in(const TempDir& dir, FileFormat format) {
  return dir.path() / (format == FileFormat::kCsv ? "readings.csv" : "readings.jsonl");
}

TEST(Sinks, AFileSinkResumesFromItsLastWholeLine) {
  for (FileFormat format : kFormats) {
    SCOPED_TRACE(static_cast<int>(format));
    TempDir dir;
    fs::path path = file_in(dir, format);
    {
      // The block closes this sink before the file is damaged and opened again, as a restart
      // would.
      FileSink sink(file_config(path), "s", format);
      EXPECT_EQ(sink.own_position(), std::nullopt);
      sink.write(readings(1, 3));
    }
    std::string whole = slurp(path);
    {
      std::ofstream crash(path, std::ios::app);  // a line cut short by a crash
      crash << (format == FileFormat::kCsv ? "4,2028-01-03T12:0" : "{\"seq\":4,\"time\":\"2028");
    }
    FileSink sink(file_config(path), "s", format);
    // Seq 4 has no newline and doesn't count, so the position is 3.
    EXPECT_EQ(sink.own_position(), 3);
    // The cut-off tail is gone by now. If it stayed, the next write would be glued onto it and seq
    // 4 would be unreadable.
    EXPECT_EQ(slurp(path), whole);
    sink.write(readings(4, 5));
    EXPECT_EQ(seqs_in({path}, format), range(1, 5));
    // rfind with position 0 tests for a prefix: the match can only start at the first character.
    EXPECT_EQ(lines_of(slurp(path)).front().rfind(format == FileFormat::kCsv ? "seq,time," : "{\"seq\":1,", 0), 0u);
  }
}

TEST(Sinks, RotationNeverSplitsALineAndNamesSortInTime) {
  for (FileFormat format : kFormats) {
    SCOPED_TRACE(static_cast<int>(format));
    TempDir dir;
    fs::path path = file_in(dir, format);
    const std::int64_t limit = 400;  // about three lines
    {
      FileSink sink(file_config(path, limit), "s", format);
      sink.write(readings(1, 4));
      // Seven lines at about three to a file, so this single batch has to be divided between
      // files.
      sink.write(readings(5, 11));
    }
    auto files = dir.files();  // the current file's name sorts after its rotated ones'
    ASSERT_GE(files.size(), 3u);
    EXPECT_EQ(files.back(), path);
    // The number is the first seq in the file, padded to twelve digits. All times are equal here,
    // so the padding alone keeps the names in order; unpadded, 10 would sort before 4.
    EXPECT_EQ(files.front().filename(), format == FileFormat::kCsv ? "readings-20280103T120000Z-000000000001.csv"
                                                                   : "readings-20280103T120000Z-000000000001.jsonl");
    for (const auto& file : files) {
      std::string text = slurp(file);
      // The limit covers the whole file, including the header that each CSV file repeats.
      EXPECT_LE(static_cast<std::int64_t>(text.size()), limit) << file;
      EXPECT_EQ(text.back(), '\n') << file;
      if (format == FileFormat::kCsv) {
        EXPECT_EQ(lines_of(text).front() + "\n", csv_header()) << file;
      }
    }
    // Reading the files in name order gives 1 to 11, so nothing was lost, repeated or reordered at
    // a boundary.
    EXPECT_EQ(seqs_in(files, format), range(1, 11));

    // Rotated right before a crash: the newest file holds no reading yet.
    fs::resize_file(path, format == FileFormat::kCsv ? csv_header().size() : 0);
    FileSink resumed(file_config(path, limit), "s", format);
    // The current file is last in the list and now holds no reading, so the position must come
    // from the newest rotated file, the one before it.
    EXPECT_EQ(resumed.own_position(), seqs_in({files[files.size() - 2]}, format).back());
  }
}

TEST(Sinks, ANewUtcDayStartsANewFile) {
  TempDir dir;
  fs::path path = dir.path() / "readings.jsonl";
  FileSink sink(file_config(path, {}, true), "s", FileFormat::kJsonLines);
  const std::int64_t midnight = kNoon + kDay / 2;
  // One batch straddles midnight: seqs 1 and 2 belong to the old day, while seq 3, at exactly
  // 00:00:00.000, already opens the new one.
  sink.write({reading(1, midnight - 2), reading(2, midnight - 1), reading(3, midnight), reading(4, midnight + 1)});
  sink.write({reading(5, midnight + 2)});
  auto files = dir.files();
  ASSERT_EQ(files.size(), 2u);
  EXPECT_EQ(files[0].filename(), "readings-20280103T235959Z-000000000001.jsonl");
  EXPECT_EQ(seqs_in({files[0]}, FileFormat::kJsonLines), range(1, 2));
  EXPECT_EQ(seqs_in({path}, FileFormat::kJsonLines), range(3, 5));
}

// A small file system that fills up, where this process may mount one.
class FullDisk {
 public:
  FullDisk() {
    // Mounting needs privileges; without them mounted_ stays false and the test skips itself.
    if (::mount("tmpfs", dir_.path().c_str(), "tmpfs", 0, "size=16k") == 0) mounted_ = true;
  }
  ~FullDisk() {
    // The destructor body runs before dir_ is destroyed, so the directory is unmounted by the time
    // TempDir deletes it.
    if (mounted_) ::umount(dir_.path().c_str());
  }
  bool mounted() const { return mounted_; }
  fs::path path() const { return dir_.path() / "readings.jsonl"; }

 private:
  TempDir dir_;
  bool mounted_ = false;
};

TEST(Sinks, AFullDiskThrowsWithThePathAndThePositionStays) {
  FullDisk disk;
  if (!disk.mounted()) GTEST_SKIP() << "no tmpfs can be mounted here";
  FileSink sink(file_config(disk.path()), "s", FileFormat::kJsonLines);
  sink.write(readings(1, 10));
  std::int64_t written = 10;
  try {
    // The loop ends only by an exception, and written grows only after a write returns, so in the
    // catch it is the last seq of the last batch that succeeded.
    for (;; written += 10) sink.write(readings(written + 1, written + 10));
  } catch (const SinkError& error) {
    EXPECT_NE(std::string(error.what()).find(disk.path().string() + ": No space left on device"), std::string::npos)
        << error.what();
  }
  // Whatever part of the failed batch reached the disk must not count, neither in the position
  // nor, below, as lines in the file.
  EXPECT_EQ(sink.own_position(), written);
  EXPECT_EQ(seqs_in({disk.path()}, FileFormat::kJsonLines), range(1, written));
}

TEST(Sinks, InfluxOnAFullStreamThrowsWithItsName) {
  // On Linux each write to /dev/full fails with ENOSPC, which gives a full disk without mounting
  // one.
  int full = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(full, 0);
  InfluxSink sink(full, "standard output", "s");
  // A stream can't be read back, so this sink has no position of its own and the runner must rely
  // on the one saved in the feed.
  EXPECT_EQ(sink.own_position(), std::nullopt);
  try {
    sink.write(readings(1, 2));
    ADD_FAILURE() << "wrote to a full stream";
  } catch (const SinkError& error) {
    EXPECT_STREQ(error.what(), "standard output: No space left on device");
  }
  ::close(full);
}

// The store in memory; readings can be added while a runner reads.
class MemoryFeed : public SinkFeed {
 public:
  explicit MemoryFeed(std::vector<Reading> readings) : readings_(std::move(readings)) {}
  std::vector<Reading> readings_after(std::int64_t after, std::size_t limit) override {
    // The runner works on its own thread while the test polls saved(), so each access takes the
    // lock.
    std::lock_guard lock(mutex_);
    std::vector<Reading> out;
    // Takes the first matches in stored order, so readings_ must ascend by seq; otherwise a
    // limited batch could move the position past a reading not yet delivered.
    for (const auto& r : readings_)
      if (r.seq > after && out.size() < limit) out.push_back(r);
    return out;
  }
  // The sink's name is ignored, so one feed can serve only one sink.
  std::optional<std::int64_t> position(const std::string&) override {
    std::lock_guard lock(mutex_);
    return position_;
  }
  void set_position(const std::string&, std::int64_t seq) override {
    std::lock_guard lock(mutex_);
    position_ = seq;
  }
  std::optional<std::int64_t> saved() {
    std::lock_guard lock(mutex_);
    return position_;
  }

 private:
  std::mutex mutex_;
  std::vector<Reading> readings_;
  std::optional<std::int64_t> position_;
};

// Every other write gets half its batch into the file, then fails.
class HalfFailingSink : public Sink {
 public:
  explicit HalfFailingSink(std::unique_ptr<Sink> inner) : inner_(std::move(inner)) {}
  std::optional<std::int64_t> own_position() override { return inner_->own_position(); }
  void write(const std::vector<Reading>& readings) override {
    // Counts from 0, so the first write fails, the second works, the third fails.
    if (writes_++ % 2 == 0) {
      // Of a batch 1 to 8, seqs 1 to 4 reach the inner sink before the throw. Its own position is
      // then 4, and a retry that began again at 1 would write them twice.
      inner_->write({readings.begin(), readings.begin() + static_cast<std::ptrdiff_t>(readings.size() / 2)});
      throw SinkError("half written");
    }
    inner_->write(readings);
  }

 private:
  std::unique_ptr<Sink> inner_;
  int writes_ = 0;
};

// Waits, as a guard against a hang only, until done() holds.
template <typename Done>
bool eventually(Done done) {
  // done() runs on the calling thread about every 2 ms, so whatever it reads from a runner must be
  // locked or atomic.
  auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!done()) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

TEST(SinkRunner, FailedWritesAreRetriedAndNothingIsWrittenTwice) {
  TempDir dir;
  fs::path path = dir.path() / "readings.jsonl";
  auto feed = std::make_unique<MemoryFeed>(readings(1, 40));
  // Moving the unique_ptr later doesn't move the feed itself, so this reference holds as long as
  // the runner keeps the feed.
  MemoryFeed& store = *feed;
  // Atomic because the runner's thread raises it through on_error.
  std::atomic<int> errors{0};
  SinkRunnerOptions options;
  options.batch = 8;
  options.idle_wait = std::chrono::milliseconds(1);
  options.retry_pause = std::chrono::milliseconds(1);
  options.on_error = [&](const std::string& sink, const std::string& error) {
    EXPECT_EQ(sink + ": " + error, "files: half written");
    ++errors;
  };
  auto sink = std::make_unique<HalfFailingSink>(
      std::make_unique<FileSink>(file_config(path, 500), "s", FileFormat::kJsonLines));
  SinkRunner runner("files", std::move(sink), std::move(feed), options);
  ASSERT_TRUE(eventually([&] { return store.saved() == 40; }));
  // The files are read only after the runner has stopped, so no write can be under way.
  runner.stop();
  EXPECT_GT(errors, 0);
  auto files = dir.files();
  // 500 bytes hold only a few lines, so the failures also fall around rotations, and the seqs must
  // still run from 1 to 40 once each.
  EXPECT_EQ(seqs_in(files, FileFormat::kJsonLines), range(1, 40));
}

// Fails its writes with the words of its script, one a write, then writes.
class ScriptedSink : public Sink {
 public:
  explicit ScriptedSink(std::vector<std::string> failures) : failures_(std::move(failures)) {}
  std::optional<std::int64_t> own_position() override { return std::nullopt; }
  void write(const std::vector<Reading>&) override {
    // next_ moves on before the throw, so next_ - 1 is the entry just tested. An empty entry is
    // used up by a write that works, and past the end all writes work.
    if (next_ < failures_.size() && !failures_[next_++].empty()) throw SinkError(failures_[next_ - 1]);
  }

 private:
  std::vector<std::string> failures_;
  std::size_t next_ = 0;
};

// A failure is told when writes start failing and when its words change, not
// at each retry; working again is told with the count of failed attempts.
TEST(SinkRunner, TellsAFailureOnceAnEpisodeAndWhenItWorksAgain) {
  std::vector<std::string> told;
  std::mutex mutex;
  SinkRunnerOptions options;
  // One reading a write, so each script entry meets exactly one attempt.
  options.batch = 1;
  options.idle_wait = std::chrono::milliseconds(1);
  options.retry_pause = std::chrono::milliseconds(1);
  options.on_error = [&](const std::string&, const std::string& error) {
    std::lock_guard lock(mutex);
    told.push_back(error);
  };
  options.on_resumed = [&](const std::string&, int failures) {
    std::lock_guard lock(mutex);
    told.push_back("working after " + std::to_string(failures));
  };
  auto feed = std::make_unique<MemoryFeed>(readings(1, 3));
  MemoryFeed& store = *feed;
  // "" is a write that works.
  auto sink = std::make_unique<ScriptedSink>(std::vector<std::string>{"away", "away", "away", "refused", "", "away"});
  SinkRunner runner("broker", std::move(sink), std::move(feed), options);
  ASSERT_TRUE(eventually([&] { return store.saved() == 3; }));
  // Must come before the check below, which reads told without the lock.
  runner.stop();
  // Three "away" are told once and "refused" once, then reading 1 goes through after 4 failures.
  // Reading 2 fails with "away", a new episode told again, and works on the next attempt; reading
  // 3 adds nothing.
  EXPECT_EQ(told, (std::vector<std::string>{"away", "refused", "working after 4", "away", "working after 1"}));
}

TEST(SinkRunner, StopEndsAPausePromptly) {
  SinkRunnerOptions options;
  // With pauses of an hour, the test can finish in time only if stopping wakes the runner.
  options.idle_wait = std::chrono::hours(1);
  options.retry_pause = std::chrono::hours(1);
  int full = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
  for (bool failing : {false, true}) {
    auto sink = std::make_unique<InfluxSink>(full, "standard output", "s");
    // An empty feed puts the runner in its idle wait; one reading that can't be written puts it in
    // the retry pause.
    auto source = std::make_unique<MemoryFeed>(failing ? readings(1, 1) : std::vector<Reading>{});
    options.on_error = [](const std::string&, const std::string&) {};
    auto begin = std::chrono::steady_clock::now();
    {
      SinkRunner runner("influx", std::move(sink), std::move(source), options);
      // Gives the runner time to enter its pause; leaving the block then destroys it, which has to
      // end the pause.
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::minutes(1)) << "failing " << failing;
  }
  ::close(full);
}

// The influx sink resumes from the position it saved in the store.
TEST(SinkRunner, ResumesFromTheStoreAcrossARestart) {
  TempDir dir;
  std::string store_path = (dir.path() / "store.db").string();
  Store store(store_path, "s");
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  SinkRunnerOptions options;
  options.idle_wait = std::chrono::milliseconds(5);
  for (int run = 0; run < 2; ++run) {
    Round round;
    // The store numbers readings itself: these carry 0 to 4 in both rounds, yet come out as 1 to 5
    // and then 6 to 10.
    round.readings = readings(0, 4);
    store.commit(round);
    // Destroyed at the end of each pass, so the second pass is a restart. Both runs write to the
    // same pipe, so the sink must leave the descriptor open. Nothing reads the pipe until later,
    // which works because ten short lines fit in its buffer.
    SinkRunner runner("influx", std::make_unique<InfluxSink>(pipe_fds[1], "standard output", "s"),
                      std::make_unique<StoreFeed>(store_path, "s"), options);
    ASSERT_TRUE(eventually([&] { return store.sink_position("influx") == store.newest_seq(); }));
  }
  ::close(pipe_fds[1]);
  std::string out;
  char buffer[4096];
  // read returns 0 only once the write end is closed, so without the close above this loop would
  // wait forever.
  for (ssize_t n; (n = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0;)
    out.append(buffer, static_cast<std::size_t>(n));
  ::close(pipe_fds[0]);
  std::vector<std::int64_t> seqs;
  // The 5 skips ",seq=" and stoll stops at the i suffix, so ",seq=7i" gives 7.
  for (const auto& line : lines_of(out)) seqs.push_back(std::stoll(line.substr(line.find(",seq=") + 5)));
  // A second run that ignored the saved position would send 1 to 5 again and break this range.
  EXPECT_EQ(seqs, range(1, 10));
}

}  // namespace
}  // namespace qm4170d
