/*
 * Exercises the SQLite-backed store from outside: rounds of readings, states, polls and logger
 * blocks go in through commit and come back through the store's queries or a separate SQLite
 * connection. Each test has a database file in its own temporary directory, and several reopen it
 * to see what lasted. The harder cases share the file between processes or threads, cap its size,
 * kill a writer after its commit, or offer files the store must refuse. Commit writes the assigned
 * sequence numbers into the round it is given, and many checks build on them.
 */
#include "store.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <thread>

namespace {

namespace fs = std::filesystem;
using qm4170d::InstrumentState;
using qm4170d::PollOutcome;
using qm4170d::Reading;
using qm4170d::Retention;
using qm4170d::Round;
using qm4170d::StoreError;

// The fixture shares its name with the class under test, so the test bodies have to write
// qm4170d::Store in full.
class Store : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string dir = (fs::temp_directory_path() / "qm4170d-store-XXXXXX").string();
    // mkdtemp replaces the X's in place, so it needs the writable buffer of a local string; dir_
    // is set only once the directory exists.
    ASSERT_NE(mkdtemp(dir.data()), nullptr);
    dir_ = dir;
    path_ = (dir_ / "store.db").string();
  }
  // Stores opened in a test body are destroyed when the body returns, so their files are closed
  // before the directory goes, along with any "-wal" file beside the database.
  void TearDown() override { fs::remove_all(dir_); }

  fs::path dir_;
  std::string path_;
};

Reading reading(const std::string& bus, const std::string& instrument, std::int64_t time_ms,
                std::optional<double> value) {
  // The leading 0 is the sequence number, which commit fills in.
  return Reading{0, time_ms, bus, instrument, "value", value, "bar", "GO", 0};
}

// A round of n readings of one instrument, timed from time_ms on.
Round round_of(const std::string& bus, std::int64_t time_ms, int n) {
  Round round;
  // Multiples of 1.25 of this size are exact in binary, so tests may compare them with ==. For
  // example, round_of("a", 42, 5) gives times 42 to 46 and values 0 to 5.
  for (int i = 0; i < n; ++i) round.readings.push_back(reading(bus, "pt-" + bus, time_ms + i, 1.25 * i));
  return round;
}

// Runs sql on a connection of the test's own and returns the first column
// of each row as text.
std::vector<std::string> query(const std::string& path, const std::string& sql) {
  sqlite3* db = nullptr;
  // Opened without SQLITE_OPEN_CREATE, so a missing file fails here instead of becoming a new,
  // empty database. EXPECT is used because ASSERT cannot leave a function that returns a value.
  EXPECT_EQ(sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
  std::vector<std::string> rows;
  // A lambda without captures converts to the C callback SQLite wants; the result vector travels
  // through the void pointer. Returning anything but 0 would abort the query.
  auto collect = [](void* into, int, char** values, char**) {
    static_cast<std::vector<std::string>*>(into)->push_back(values[0] ? values[0] : "NULL");
    return 0;
  };
  char* error = nullptr;
  EXPECT_EQ(sqlite3_exec(db, sql.c_str(), collect, &rows, &error), SQLITE_OK) << (error ? error : "");
  sqlite3_free(error);
  sqlite3_close(db);
  return rows;
}

// Hands the test the first connection opened after it, the Store's, to look into
// its statements or limit its file's size the way a full disk does.
sqlite3* captured = nullptr;
// SQLite calls this for every connection opened while it is registered. Only the first is kept, so
// connections that query opens later do not replace the Store's; a result other than SQLITE_OK
// would make the open fail.
int capture(sqlite3* db, char**, const sqlite3_api_routines*) {
  if (!captured) captured = db;
  return SQLITE_OK;
}
// Must be declared before the Store it is to catch. Being destroyed after that Store, it keeps the
// pointer set for as long as the connection is open.
struct CaptureConnection {
  using Entry = void (*)();
  // The registration function takes a pointer to a function without parameters, though SQLite
  // calls it with the three that capture declares; hence the cast.
  CaptureConnection() { sqlite3_auto_extension(reinterpret_cast<Entry>(capture)); }
  ~CaptureConnection() {
    // The registration holds for the whole process, so without this the connections of later tests
    // would be captured too.
    sqlite3_cancel_auto_extension(reinterpret_cast<Entry>(capture));
    captured = nullptr;
  }
};

// Runs on the connection it is given, which matters for max_page_count: that limit belongs to one
// connection and would have no effect on the Store if set through query. Gives -1 when there is no
// row.
std::int64_t pragma(sqlite3* db, const std::string& sql) {
  sqlite3_stmt* stmt = nullptr;
  EXPECT_EQ(sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr), SQLITE_OK);
  std::int64_t value = sqlite3_step(stmt) == SQLITE_ROW ? sqlite3_column_int64(stmt, 0) : -1;
  sqlite3_finalize(stmt);
  return value;
}

TEST_F(Store, KeepsEveryKindOfRowAsCommitted) {
  qm4170d::Store store(path_, "plant-a");
  Round round;
  // Two readings share instrument and time, so only the sequence number can tell them apart.
  round.readings = {reading("rs485", "pt-1", 1000, 12.5), reading("rs485", "pt-1", 1000, NAN),
                    reading("rs485", "pt-2", 1001, std::nullopt)};
  round.readings[2].status = -7;
  round.states = {{0, 1000, "rs485", "pt-2", InstrumentState::kDown, -7},
                  {0, 1001, "rs485", "pt-2", InstrumentState::kBackoff, -7}};
  round.polls = {{"rs485", "pt-1", PollOutcome::kOk, 0}, {"rs485", "pt-2", PollOutcome::kFailed, -7}};
  round.blocks = {{0, 1000, "rs485", "pt-1", 3, {1.5, -2, NAN}, 1.5, -2.0, std::nullopt, 0.25, 0}};
  store.commit(round);
  // The second round adds one more success for pt-1, which must be summed with the first, and a
  // state but no reading, so newest_seq must stay at the last reading of the first round.
  Round next;
  next.polls = {{"rs485", "pt-1", PollOutcome::kOk, 0}};
  next.states = {{0, 2000, "rs485", "pt-1", InstrumentState::kUp, 0}};
  store.commit(next);

  const auto& in = round.readings;
  EXPECT_LT(in[0].seq, in[1].seq);
  EXPECT_LT(in[1].seq, in[2].seq);
  EXPECT_LT(round.states[0].seq, round.states[1].seq);
  EXPECT_GT(round.blocks[0].seq, 0);
  // The bound is exclusive: starting one below the first number returns all three, while starting
  // at the first with a limit of 1 returns the second.
  auto out = store.readings_after(in[0].seq - 1, 10);
  ASSERT_EQ(out.size(), 3u);
  for (std::size_t i = 0; i < out.size(); ++i) {
    EXPECT_EQ(out[i].seq, in[i].seq);
    EXPECT_EQ(out[i].time_ms, in[i].time_ms);
    EXPECT_EQ(out[i].instrument, in[i].instrument);
    EXPECT_EQ(out[i].unit, "bar");
    EXPECT_EQ(out[i].comparator, "GO");
    EXPECT_EQ(out[i].status, in[i].status);
  }
  EXPECT_EQ(out[0].value, 12.5);
  EXPECT_EQ(out[1].value, std::nullopt) << "NaN is kept as NULL";
  EXPECT_EQ(out[2].value, std::nullopt);
  EXPECT_EQ(store.readings_after(in[0].seq, 1).at(0).seq, in[1].seq);
  // The time bound of readings_of is inclusive: both readings at 1000 are found from 1000 on, but
  // pt-2's at 1001 is not found from 1002 on.
  EXPECT_EQ(store.readings_of("pt-1", 1000, 10).size(), 2u);
  EXPECT_EQ(store.readings_of("pt-2", 1002, 10).size(), 0u);
  EXPECT_EQ(store.newest_seq(), in[2].seq);
  EXPECT_EQ(store.oldest_time_ms(), 1000);

  // One state per instrument, the latest: pt-2 went down and then into backoff within one round,
  // and the backoff wins.
  auto states = store.latest_states();
  ASSERT_EQ(states.size(), 2u);
  EXPECT_EQ(states[0].instrument, "pt-1");
  EXPECT_EQ(states[0].state, InstrumentState::kUp);
  EXPECT_EQ(states[1].state, InstrumentState::kBackoff);
  EXPECT_EQ(states[1].seq, round.states[1].seq);

  auto totals = store.poll_totals();
  ASSERT_EQ(totals.size(), 2u);
  EXPECT_EQ(totals[0].outcome, PollOutcome::kOk);
  EXPECT_EQ(totals[0].count, 2);
  EXPECT_EQ(totals[1].outcome, PollOutcome::kFailed);
  EXPECT_EQ(totals[1].status, -7);
  EXPECT_EQ(totals[1].count, 1);

  // quote() turns a NULL mean into the text NULL; joined directly, a NULL would make the whole
  // expression NULL. Within the samples NaN stays as text, unlike a NaN reading, which becomes
  // NULL.
  EXPECT_EQ(query(path_, "SELECT samples || ' ' || quote(mean) || ' ' || deviation FROM logger_blocks"),
            std::vector<std::string>{"1.5,-2,nan NULL 0.25"});
}

// The inner scope closes the first store, so the second can know the values only from the file. A
// position is overwritten (5, then 7), a counter is summed (2 + 1 = 3), and an unknown counter
// reads 0 while an unknown position is empty.
TEST_F(Store, KeepsPositionsAndCountersAcrossReopening) {
  std::int64_t before = 0;
  {
    qm4170d::Store store(path_, "plant-a");
    EXPECT_EQ(store.sink_position("csv"), std::nullopt);
    EXPECT_EQ(store.newest_seq(), 0);
    store.set_sink_position("csv", 5);
    store.set_sink_position("csv", 7);
    store.add_to_counter("worker_restarts", 2);
    store.add_to_counter("worker_restarts", 1);
    auto round = round_of("a", 0, 3);
    store.commit(round);
    before = store.newest_seq();
  }
  qm4170d::Store store(path_, "plant-a");
  EXPECT_EQ(store.sink_position("csv"), 7);
  EXPECT_EQ(store.counter("worker_restarts"), 3);
  EXPECT_EQ(store.counter("never"), 0);
  EXPECT_EQ(store.newest_seq(), before);
}

TEST_F(Store, RefusesAFileThatIsNotItsOwnAndLeavesItAsItWas) {
  struct Case {
    const char* name;
    std::function<void(const std::string& path)> make;
    const char* message;
  };
  auto sql = [](const char* text) {
    // The text is captured as a pointer, which is fine for the string literals passed here. An
    // ASSERT inside leaves only this lambda, not the test.
    return [text](const std::string& path) {
      sqlite3* db = nullptr;
      ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
      ASSERT_EQ(sqlite3_exec(db, text, nullptr, nullptr, nullptr), SQLITE_OK);
      sqlite3_close(db);
    };
  };
  const Case cases[] = {
      {"another site", [](const std::string& path) { qm4170d::Store(path, "plant-b"); },
       ": the store belongs to site plant-b, not plant-a"},
      {"a newer schema", sql("CREATE TABLE readings (seq INTEGER); PRAGMA user_version = 9"),
       ": the store's schema version 9 is newer than this qm4170d's 2"},
      {"another program's tables", sql("CREATE TABLE readings (seq INTEGER, note TEXT)"),
       ": holds the tables of another program (schema version 0), not a qm4170d store"},
      {"a text file", [](const std::string& path) { std::ofstream(path) << "time,value\n1,2.5\n"; },
       ": not a qm4170d store: file is not a database"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(path_);
    // A write-ahead log left from the previous case must not be paired with the new file. Removing
    // a file that does not exist is no error.
    fs::remove(path_ + "-wal");
    c.make(path_);
    auto read = [&] {
      std::ostringstream bytes;
      bytes << std::ifstream(path_, std::ios::binary).rdbuf();
      return bytes.str();
    };
    // Taken after make has closed its connection, so a difference later can only come from the
    // refused opening.
    auto before = read();
    try {
      qm4170d::Store store(path_, "plant-a");
      ADD_FAILURE() << "opened";
    } catch (const StoreError& error) {
      EXPECT_EQ(error.what(), path_ + c.message);
    }
    EXPECT_EQ(read(), before);
  }
}

TEST_F(Store, ReusesOnePreparedInsertForEveryReading) {
  CaptureConnection capture;
  qm4170d::Store store(path_, "plant-a");
  ASSERT_NE(captured, nullptr);
  for (int i = 0; i < 20; ++i) {
    auto round = round_of("a", i * 10, 8);
    store.commit(round);
  }
  int inserts = 0;
  for (sqlite3_stmt* stmt = sqlite3_next_stmt(captured, nullptr); stmt; stmt = sqlite3_next_stmt(captured, stmt)) {
    // rfind with position 0 tests for a prefix, passing over the store's other statements.
    if (std::string(sqlite3_sql(stmt)).rfind("INSERT INTO readings", 0) != 0) continue;
    ++inserts;
    // 20 rounds of 8 readings make 160 runs of a single statement; the 0 leaves SQLite's counter
    // as it is.
    EXPECT_EQ(sqlite3_stmt_status(stmt, SQLITE_STMTSTATUS_RUN, 0), 20 * 8);
    EXPECT_EQ(sqlite3_stmt_status(stmt, SQLITE_STMTSTATUS_REPREPARE, 0), 0);
  }
  EXPECT_EQ(inserts, 1);
}

TEST_F(Store, RetentionDeletesTheOldestButNeverTheNewest) {
  struct Case {
    const char* name;
    Retention retention;
    std::int64_t now_ms;
    std::int64_t kept_from_ms;  // the oldest reading left
  };
  // 400 readings, one a second from 0 on.
  const Case cases[] = {
      {"nothing old", {3600.0, std::nullopt}, 400'000, 0},
      {"by age", {100.0, std::nullopt}, 400'000, 300'000},
      {"all aged but the newest", {10.0, std::nullopt}, 10'000'000, 399'000},
      {"by size, the newest alone beyond it", {std::nullopt, 1}, 0, 399'000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(path_);
    qm4170d::Store store(path_, "plant-a");
    for (int i = 0; i < 400; i += 20) {
      Round round;
      for (int j = i; j < i + 20; ++j) round.readings.push_back(reading("a", "pt-1", j * 1000, j));
      store.commit(round);
    }
    auto newest = store.newest_seq();
    store.apply_retention(c.retention, c.now_ms);
    EXPECT_EQ(store.oldest_time_ms(), c.kept_from_ms);
    EXPECT_EQ(store.newest_seq(), newest);
    auto round = round_of("a", 500'000, 1);
    store.commit(round);
    // Deleting must not free numbers for reuse, even when a single reading is left.
    EXPECT_EQ(round.readings[0].seq, newest + 1) << "the sequence goes on";
  }
}

TEST_F(Store, RetentionBySizeKeepsThePagesInUseWithinTheLimit) {
  qm4170d::Store store(path_, "plant-a");
  for (int i = 0; i < 200; ++i) {
    auto round = round_of("a", i * 100, 100);
    store.commit(round);
  }
  auto full = store.used_bytes();
  auto limit = full / 2;
  auto removed = store.apply_retention({std::nullopt, limit}, 0);
  EXPECT_LE(store.used_bytes(), limit);
  EXPECT_GT(removed, 0);
  EXPECT_LT(removed, 200 * 100 * 3 / 4) << "deleted far more than the limit needs";
  // In a new store the numbers start at 1 without gaps, so when the oldest `removed` readings are
  // gone the first one left is removed + 1.
  EXPECT_EQ(store.readings_after(0, 1).at(0).seq, removed + 1) << "the oldest went first";
  // What went is reused before the file grows.
  auto file = fs::file_size(path_) + fs::file_size(path_ + "-wal");
  for (int i = 0; i < 50; ++i) {
    auto round = round_of("a", i * 100, 100);
    store.commit(round);
  }
  store.apply_retention({std::nullopt, limit}, 0);
  // The 5,000 readings added should fit into freed pages; a tenth is allowed for growth.
  EXPECT_LE(fs::file_size(path_) + fs::file_size(path_ + "-wal"), file * 11 / 10);
}

TEST_F(Store, AFullDiskFailsTheCommitAndLosesNothing) {
  CaptureConnection capture;
  qm4170d::Store store(path_, "plant-a");
  auto first = round_of("a", 0, 10);
  store.commit(first);
  auto pages = pragma(captured, "PRAGMA page_count");
  // Setting the limit returns the limit now in force. Two spare pages are far too few for 2,000
  // readings, so the commit runs into SQLite's "full" error partway.
  ASSERT_EQ(pragma(captured, "PRAGMA max_page_count = " + std::to_string(pages + 2)), pages + 2);
  Round big = round_of("a", 100, 2000);
  try {
    store.commit(big);
    FAIL() << "committed beyond the disk";
  } catch (const StoreError& error) {
    EXPECT_EQ(std::string(error.what()).rfind(path_ + ": ", 0), 0u) << error.what();
    EXPECT_NE(std::string(error.what()).find("database or disk is full"), std::string::npos) << error.what();
  }
  EXPECT_EQ(big.readings[0].seq, 0) << "no seq for a round that is not in";
  EXPECT_EQ(query(path_, "PRAGMA integrity_check"), std::vector<std::string>{"ok"});
  EXPECT_EQ(store.readings_after(0, 100).size(), first.readings.size());
  EXPECT_EQ(store.newest_seq(), first.readings.back().seq);

  // With the limit raised, the same round goes in through the same Store, numbered right after the
  // first round: the failed attempt used up no numbers.
  pragma(captured, "PRAGMA max_page_count = 1000000");
  store.commit(big);
  EXPECT_EQ(big.readings[0].seq, first.readings.back().seq + 1);
  EXPECT_EQ(store.readings_after(0, 10000).size(), 2010u);
}

// Forks a child that runs body and leaves with _exit (0 when body returned).
pid_t fork_child(const std::function<void()>& body) {
  pid_t pid = fork();
  // The child must not return into the test runner. _exit also skips exit handlers and the
  // flushing of buffers copied from the parent, which would print output twice.
  if (pid == 0) {
    try {
      body();
      _exit(0);
    } catch (...) {
      _exit(1);
    }
  }
  return pid;
}

TEST_F(Store, ProcessesCommittingAtOnceGetUniqueIncreasingSeqs) {
  { qm4170d::Store create(path_, "plant-a"); }
  constexpr int kRounds = 50, kPerRound = 8;
  const std::vector<std::string> buses = {"a", "b", "c"};
  std::vector<pid_t> children;
  for (const auto& bus : buses)
    children.push_back(fork_child([&] {
      // Opened after the fork, because a SQLite connection must not be carried into a child
      // process.
      qm4170d::Store store(path_, "plant-a");
      std::int64_t last = 0;
      for (int i = 0; i < kRounds; ++i) {
        auto round = round_of(bus, i * kPerRound, kPerRound);
        store.commit(round);
        for (const auto& r : round.readings) {
          // Exit code 2 tells the parent that a number did not rise above the one before it,
          // within a round or between rounds.
          if (r.seq <= last) _exit(2);
          last = r.seq;
        }
      }
    }));
  for (pid_t child : children) {
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
  qm4170d::Store store(path_, "plant-a");
  auto all = store.readings_after(0, 100000);
  ASSERT_EQ(all.size(), buses.size() * kRounds * kPerRound);
  std::set<std::int64_t> seqs;
  std::map<std::string, std::int64_t> last_time;
  for (const auto& r : all) {
    EXPECT_TRUE(seqs.insert(r.seq).second) << r.seq;
    // Each writer's readings are in the order it committed them.
    auto [at, fresh] = last_time.try_emplace(r.bus, r.time_ms);
    if (!fresh) {
      // Round i covers the times 8i to 8i + 7, so one bus's times rise by exactly one across
      // rounds too, however the three writers interleave.
      EXPECT_EQ(r.time_ms, at->second + 1) << r.bus;
    }
    at->second = r.time_ms;
  }
}

TEST_F(Store, OneStoreServesAWorkerAndASinkInThreads) {
  qm4170d::Store store(path_, "plant-a");
  constexpr int kRounds = 200, kPerRound = 4;
  // An exception leaving the thread would end the process, so its text is kept here and read only
  // after the join.
  std::string worker_error;
  std::jthread worker([&] {
    try {
      for (int i = 0; i < kRounds; ++i) {
        auto round = round_of("a", i * kPerRound, kPerRound);
        store.commit(round);
      }
    } catch (const StoreError& error) {
      worker_error = error.what();
    }
  });
  // A sink that reads from its position as the rounds come, as the service's do.
  std::int64_t position = 0, read = 0;
  bool in_order = true;
  // Ends the loop if the worker fails and the expected readings do not come.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (in_order && read < kRounds * kPerRound && std::chrono::steady_clock::now() < deadline) {
    // Batches of 7 do not line up with rounds of 4, so reads also start and stop inside a round.
    for (const auto& r : store.readings_after(position, 7)) {
      // Times run from 0 without gaps, so each must equal the number of readings taken so far; a
      // skipped or repeated reading breaks one of the two conditions.
      in_order = in_order && r.seq == position + 1 && r.time_ms == read;
      position = r.seq;
      ++read;
    }
    store.set_sink_position("json", position);
  }
  worker.join();
  EXPECT_EQ(worker_error, "");
  EXPECT_TRUE(in_order) << "a gap or a repeat before seq " << position;
  EXPECT_EQ(read, kRounds * kPerRound);
  EXPECT_EQ(store.sink_position("json"), position);
}

TEST_F(Store, ARoundCommittedBeforeAKillIsInTheStore) {
  { qm4170d::Store create(path_, "plant-a"); }
  int pipe_ends[2];
  ASSERT_EQ(pipe(pipe_ends), 0);
  pid_t child = fork_child([&] {
    qm4170d::Store store(path_, "plant-a");
    auto round = round_of("a", 42, 5);
    store.commit(round);
    char done = 1;
    // The byte goes out only after commit has returned. The child then pauses with its store open,
    // so the kill strikes before any orderly close.
    if (write(pipe_ends[1], &done, 1) != 1) _exit(2);
    pause();
  });
  // With the parent's copy of the write end closed, a child that dies early makes the read return
  // 0 instead of blocking for good.
  close(pipe_ends[1]);
  char done = 0;
  ASSERT_EQ(read(pipe_ends[0], &done, 1), 1);
  close(pipe_ends[0]);
  kill(child, SIGKILL);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status));

  qm4170d::Store store(path_, "plant-a");
  auto readings = store.readings_after(0, 10);
  ASSERT_EQ(readings.size(), 5u);
  EXPECT_EQ(readings.front().time_ms, 42);
  EXPECT_EQ(readings.back().value, 1.25 * 4);
}

}  // namespace
