/*
 * Keeps a site's readings, state changes, poll counts, logger blocks, line traffic, sink positions
 * and counters in one SQLite file. Opening checks the file's schema version, migrates it, ties it
 * to a site, and only then prepares the statements, since they name tables that the migrations
 * create. Each round goes in as one transaction, and sinks and queries later read it back by seq
 * or time. The public methods share one connection and its prepared statements, so they lock
 * mutex_ while using them. A statement left in the middle of its rows must be reset before its
 * method returns.
 */
#include "store.h"

#include <sqlite3.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <iterator>
#include <limits>

namespace qm4170d {
namespace {

// Long enough for another process's round to finish; a writer waiting longer
// sees a store that something holds, and says so.
constexpr int kBusyTimeoutMs = 10000;

// Step i takes a store from schema version i to i + 1; a store of version v
// runs steps v.. in one transaction. Version 0 is an empty file.
constexpr const char* kMigrations[] = {
    R"sql(
CREATE TABLE meta (key TEXT PRIMARY KEY, value TEXT NOT NULL);
CREATE TABLE readings (
  seq INTEGER PRIMARY KEY AUTOINCREMENT, time_ms INTEGER NOT NULL, bus TEXT NOT NULL, instrument TEXT NOT NULL,
  quantity TEXT NOT NULL, value REAL, unit TEXT NOT NULL, comparator TEXT NOT NULL, status INTEGER NOT NULL);
CREATE INDEX readings_by_instrument_time ON readings (instrument, time_ms);
CREATE INDEX readings_by_time ON readings (time_ms);
CREATE TABLE states (
  seq INTEGER PRIMARY KEY AUTOINCREMENT, time_ms INTEGER NOT NULL, bus TEXT NOT NULL, instrument TEXT NOT NULL,
  state TEXT NOT NULL, status INTEGER NOT NULL);
CREATE INDEX states_by_instrument ON states (bus, instrument, seq);
CREATE TABLE poll_counts (
  bus TEXT NOT NULL, instrument TEXT NOT NULL, outcome TEXT NOT NULL, status INTEGER NOT NULL,
  count INTEGER NOT NULL, PRIMARY KEY (bus, instrument, outcome, status)) WITHOUT ROWID;
CREATE TABLE logger_blocks (
  seq INTEGER PRIMARY KEY AUTOINCREMENT, time_ms INTEGER NOT NULL, bus TEXT NOT NULL, instrument TEXT NOT NULL,
  block INTEGER NOT NULL, samples TEXT NOT NULL, minimum REAL, maximum REAL, mean REAL, deviation REAL,
  status INTEGER NOT NULL);
CREATE INDEX logger_blocks_by_time ON logger_blocks (time_ms);
CREATE TABLE sink_positions (sink TEXT PRIMARY KEY, seq INTEGER NOT NULL);
CREATE TABLE counters (name TEXT PRIMARY KEY, value INTEGER NOT NULL);
)sql",
    // Each bus's line traffic: its totals, and each round's busy seconds of
    // the last two minutes, for the share of the last one.
    R"sql(
CREATE TABLE line_traffic (
  bus TEXT PRIMARY KEY, exchanges INTEGER NOT NULL, repeats_out INTEGER NOT NULL, repeats_in INTEGER NOT NULL,
  timeouts INTEGER NOT NULL, bytes_out INTEGER NOT NULL, bytes_in INTEGER NOT NULL, busy_s REAL NOT NULL) WITHOUT ROWID;
CREATE TABLE line_busy_recent (bus TEXT NOT NULL, time_ms INTEGER NOT NULL, busy_s REAL NOT NULL);
CREATE INDEX line_busy_recent_by_time ON line_busy_recent (time_ms, bus, busy_s);
)sql",
};
// Follows the length of kMigrations, at present 2. A schema change goes in as a new step at the
// end: stores already past a step never run it again, so an edit to an old step would reach new
// files only.
constexpr int kSchemaVersion = static_cast<int>(std::size(kMigrations));

// A round's busy seconds are kept this long: the share of the wire is read
// over the last minute of them.
constexpr std::int64_t kRecentBusyKeptMs = 120000;

// The order is fixed by reading_row, which takes these columns by number, 0 for seq to 8 for
// status. A change here needs the same change there.
constexpr const char* kReadingColumns = "seq, time_ms, bus, instrument, quantity, value, unit, comparator, status";

// A logger block's samples as "1.5,-2,nan": short, exact and readable from
// the sqlite3 shell.
std::string samples_text(const std::vector<double>& values) {
  std::string text;
  char buffer[32];
  for (double value : values) {
    if (!text.empty()) text += ',';
    // Without a format, to_chars writes the shortest text that reads back as the same double, so
    // samples_of recovers each value exactly. The longest such text of a double has 24 characters,
    // so it fits in the buffer.
    auto end = std::to_chars(buffer, buffer + sizeof buffer, value).ptr;
    text.append(buffer, end);
  }
  return text;
}

// NaN is kept as NULL, as a value of none.
std::optional<double> number(std::optional<double> value) {
  // An empty optional and a NaN both come out empty, so the optional overload of bind has one case
  // for NULL, and a reader of the column sees only none or a real number.
  if (value && std::isnan(*value)) return std::nullopt;
  return value;
}

// The value that name() gives word; the first for a word of none.
template <typename Enum, std::size_t N>
Enum from_name(const std::string& word, const Enum (&values)[N], const char* (*name)(Enum)) {
  // The words are compared with what name() returns now, so changing a state's or an outcome's
  // word changes how rows already stored are read: their old word no longer matches.
  for (Enum value : values)
    if (word == name(value)) return value;
  return values[0];
}

// Serves from_name when rows are read back. A new state or outcome must be added to its list, or
// its rows come back as the first entry, which must stay the one meant as the fallback.
constexpr InstrumentState kStates[] = {InstrumentState::kUp, InstrumentState::kDown, InstrumentState::kBackoff};
constexpr PollOutcome kOutcomes[] = {PollOutcome::kOk, PollOutcome::kFailed, PollOutcome::kSkipped};

// One prepared statement, kept for the connection's life and reset after
// each use; its failures name the store's path and SQLite's message.
class Statement {
 public:
  // The persistent flag tells SQLite that the statement will be kept for long. If preparing fails,
  // stmt_ stays null and the throw leaves nothing to finalize. path_ is held by reference, so the
  // string passed in must outlive the statement.
  Statement(sqlite3* db, const std::string& path, const std::string& sql) : db_(db), path_(path) {
    if (sqlite3_prepare_v3(db, sql.c_str(), -1, SQLITE_PREPARE_PERSISTENT, &stmt_, nullptr) != SQLITE_OK)
      throw StoreError(path_ + ": cannot prepare " + sql + ": " + sqlite3_errmsg(db_));
  }
  ~Statement() { sqlite3_finalize(stmt_); }
  // The object owns stmt_, and a copy would finalize it a second time. The structs of statements
  // below therefore build each one in place.
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  // Binds the parameters in order, for a run from the start.
  template <typename... Args>
  Statement& operator()(const Args&... args) {
    // Also ends a read that an earlier use left in the middle, which is why a bare call with no
    // arguments serves as a plain reset elsewhere. SQLite refuses to bind to a statement that is
    // still running.
    sqlite3_reset(stmt_);
    // Text is bound by pointer, so this drops pointers to strings of the last use that may be gone
    // by now. A parameter not bound again is NULL, not its old value.
    sqlite3_clear_bindings(stmt_);
    int index = 0;
    (bind(++index, args), ...);
    return *this;
  }
  // True while there is a row; throws on failure.
  bool step() {
    // A statement that has returned SQLITE_DONE holds no read open, so loops that run to the last
    // row need no reset. A caller that stops at an earlier row has to reset it.
    int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    // The message is put together before the reset, while the connection still holds this failure.
    // The reset then leaves the statement ready for its next use.
    StoreError error(path_ + ": cannot run " + sqlite3_sql(stmt_) + ": " + sqlite3_errmsg(db_));
    sqlite3_reset(stmt_);
    throw error;
  }
  // For statements whose rows, if any, do not matter: BEGIN, COMMIT, inserts and deletes. It steps
  // until SQLite reports the end, or throws from step().
  void run() {
    while (step()) {
    }
  }
  // The first row's first column; none without a row or for NULL.
  std::optional<std::int64_t> first_integer() {
    // Covers two kinds of nothing: a lookup that finds no row, as for an unknown sink, and an
    // aggregate such as min(time_ms) over an empty table, which gives one row holding NULL.
    std::optional<std::int64_t> value;
    if (step() && !null(0)) value = integer(0);
    sqlite3_reset(stmt_);  // ends the read at once, for checkpoints beside it
    return value;
  }
  // SQLite gives 0 for a NULL here, so a column that may be NULL has to be checked with null()
  // first, as first_integer does.
  std::int64_t integer(int column) const { return sqlite3_column_int64(stmt_, column); }
  // The pointer SQLite returns lasts only until the next step or reset, so the text is copied into
  // a string. NULL becomes an empty string.
  std::string text(int column) const {
    auto text = sqlite3_column_text(stmt_, column);
    return text ? reinterpret_cast<const char*>(text) : "";
  }
  std::optional<double> real(int column) const {
    if (null(column)) return std::nullopt;
    return sqlite3_column_double(stmt_, column);
  }
  bool null(int column) const { return sqlite3_column_type(stmt_, column) == SQLITE_NULL; }
  // Rows changed by the last run.
  std::int64_t changes() const { return sqlite3_changes64(db_); }

 private:
  void bind(int index, std::int64_t value) { sqlite3_bind_int64(stmt_, index, value); }
  // Without this overload an int argument would be ambiguous between the 64-bit and the double
  // one, and calls with a status or a block number would not compile.
  void bind(int index, int value) { sqlite3_bind_int64(stmt_, index, value); }
  void bind(int index, double value) { sqlite3_bind_double(stmt_, index, value); }
  // SQLITE_STATIC makes SQLite keep the pointer and not copy the text, so the string must live
  // until the statement has run. A temporary such as the result of samples_text lasts just long
  // enough when run() is called in the same expression, as commit does.
  void bind(int index, const std::string& value) {
    sqlite3_bind_text(stmt_, index, value.data(), static_cast<int>(value.size()), SQLITE_STATIC);
  }
  void bind(int index, const char* value) { sqlite3_bind_text(stmt_, index, value, -1, SQLITE_STATIC); }
  void bind(int index, const std::optional<double>& value) {
    if (auto v = number(value))
      sqlite3_bind_double(stmt_, index, *v);
    else
      sqlite3_bind_null(stmt_, index);
  }

  sqlite3* db_;
  const std::string& path_;
  sqlite3_stmt* stmt_ = nullptr;
};

}  // namespace

// The statements behind writing, sinks, retention and the metrics, prepared once after the schema
// is up to date. Preparing them earlier would fail on a new file, which has no tables yet.
struct Store::Statements {
  Statements(sqlite3* db, const std::string& path)
      : begin(db, path, "BEGIN IMMEDIATE"),
        end(db, path, "COMMIT"),
        insert_reading(db, path,
                       "INSERT INTO readings (time_ms, bus, instrument, quantity, value, unit, comparator, status) "
                       "VALUES (?, ?, ?, ?, ?, ?, ?, ?)"),
        insert_state(db, path, "INSERT INTO states (time_ms, bus, instrument, state, status) VALUES (?, ?, ?, ?, ?)"),
        count_poll(db, path,
                   "INSERT INTO poll_counts (bus, instrument, outcome, status, count) VALUES (?, ?, ?, ?, 1) "
                   "ON CONFLICT (bus, instrument, outcome, status) DO UPDATE SET count = count + 1"),
        insert_block(db, path,
                     "INSERT INTO logger_blocks (time_ms, bus, instrument, block, samples, minimum, maximum, mean, "
                     "deviation, status) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)"),
        readings_after(db, path,
                       std::string("SELECT ") + kReadingColumns + " FROM readings WHERE seq > ? ORDER BY seq LIMIT ?"),
        readings_of(db, path,
                    std::string("SELECT ") + kReadingColumns +
                        " FROM readings WHERE instrument = ? AND time_ms >= ? ORDER BY time_ms, seq LIMIT ?"),
        newest_seq(db, path, "SELECT coalesce(max(seq), 0) FROM readings"),
        oldest_time(db, path, "SELECT min(time_ms) FROM readings"),
        sink_position(db, path, "SELECT seq FROM sink_positions WHERE sink = ?"),
        set_sink_position(db, path,
                          "INSERT INTO sink_positions (sink, seq) VALUES (?, ?) "
                          "ON CONFLICT (sink) DO UPDATE SET seq = excluded.seq"),
        delete_aged_readings(db, path,
                             "DELETE FROM readings WHERE time_ms < ? AND seq < (SELECT max(seq) FROM readings)"),
        delete_aged_blocks(db, path, "DELETE FROM logger_blocks WHERE time_ms < ?"),
        count_readings(db, path, "SELECT count(*) FROM readings"),
        delete_oldest_readings(db, path,
                               "DELETE FROM readings WHERE seq IN (SELECT seq FROM readings WHERE seq < "
                               "(SELECT max(seq) FROM readings) ORDER BY seq LIMIT ?)"),
        add_to_counter(db, path,
                       "INSERT INTO counters (name, value) VALUES (?, ?) "
                       "ON CONFLICT (name) DO UPDATE SET value = value + excluded.value"),
        counter(db, path, "SELECT value FROM counters WHERE name = ?"),
        latest_states(db, path,
                      "SELECT max(seq), time_ms, bus, instrument, state, status FROM states "
                      "GROUP BY bus, instrument ORDER BY bus, instrument"),
        poll_totals(db, path,
                    "SELECT bus, instrument, outcome, status, count FROM poll_counts "
                    "ORDER BY bus, instrument, outcome, status"),
        pages_in_use(db, path,
                     "SELECT (page_count - freelist_count) * page_size "
                     "FROM pragma_page_count, pragma_freelist_count, pragma_page_size"),
        add_traffic(db, path,
                    "INSERT INTO line_traffic (bus, exchanges, repeats_out, repeats_in, timeouts, bytes_out, bytes_in, "
                    "busy_s) VALUES (?, ?, ?, ?, ?, ?, ?, ?) ON CONFLICT (bus) DO UPDATE SET "
                    "exchanges = exchanges + excluded.exchanges, repeats_out = repeats_out + excluded.repeats_out, "
                    "repeats_in = repeats_in + excluded.repeats_in, timeouts = timeouts + excluded.timeouts, "
                    "bytes_out = bytes_out + excluded.bytes_out, bytes_in = bytes_in + excluded.bytes_in, "
                    "busy_s = busy_s + excluded.busy_s"),
        add_recent_busy(db, path, "INSERT INTO line_busy_recent (bus, time_ms, busy_s) VALUES (?, ?, ?)"),
        forget_recent_busy(db, path, "DELETE FROM line_busy_recent WHERE time_ms < ?"),
        line_traffic(db, path,
                     "SELECT bus, exchanges, repeats_out, repeats_in, timeouts, bytes_out, bytes_in, busy_s "
                     "FROM line_traffic ORDER BY bus"),
        busy_since(db, path,
                   "SELECT bus, sum(busy_s) FROM line_busy_recent WHERE time_ms >= ? GROUP BY bus ORDER BY bus"),
        last_good_time(db, path,
                       "SELECT time_ms FROM readings WHERE instrument = ? AND status = 0 "
                       "ORDER BY time_ms DESC LIMIT 1"),
        last_unit(db, path,
                  "SELECT unit FROM readings WHERE instrument = ? AND quantity = 'value' AND unit != '' "
                  "ORDER BY time_ms DESC LIMIT 1"),
        time_at_or_before(db, path, "SELECT time_ms FROM readings WHERE seq <= ? ORDER BY seq DESC LIMIT 1") {}

  // One pair for all transactions after opening. SQLite does not nest BEGIN, so only one
  // Transaction may be alive at a time; holding mutex_ for its whole life ensures that.
  Statement begin, end;
  // count_poll starts a new combination of bus, instrument, outcome and status at 1 and adds 1
  // each further time, so the table grows with the number of combinations and not with the number
  // of polls.
  Statement insert_reading, insert_state, count_poll, insert_block;
  // newest_seq gives 0 for an empty table, while oldest_time gives NULL, which first_integer turns
  // into none.
  Statement readings_after, readings_of, newest_seq, oldest_time;
  Statement sink_position, set_sink_position;
  // Both deletes on readings spare the row with the highest seq, however old it is, so newest_seq
  // does not fall back to 0 once there has been a reading. Logger blocks have no such exception.
  Statement delete_aged_readings, delete_aged_blocks, count_readings, delete_oldest_readings;
  // latest_states relies on a rule of SQLite: in a query with a single max(), the plain columns
  // come from the row that holds the maximum. pages_in_use leaves out the free list, because
  // deleted rows give pages back to that list and not to the file system.
  Statement add_to_counter, counter, latest_states, poll_totals, pages_in_use;
  // The line's traffic, and what /metrics reads.
  Statement add_traffic, add_recent_busy, forget_recent_busy, line_traffic, busy_since;
  // last_good_time takes status 0 as good. last_unit passes over empty units, so it finds the
  // newest unit that was really stored.
  Statement last_good_time, last_unit, time_at_or_before;
};

namespace {

// BEGIN IMMEDIATE takes the write lock at once (waiting for another
// process's round), so a transaction never fails half-way for a lock; one
// that ends without commit() is rolled back.
class Transaction {
 public:
  // If BEGIN fails, for example when the lock is not free within kBusyTimeoutMs, the constructor
  // throws and the destructor never runs, so nothing is rolled back that was not begun.
  Transaction(sqlite3* db, Statement& begin, Statement& end) : db_(db), end_(end) { begin().run(); }
  ~Transaction() {
    // A failed statement may already have ended the transaction.
    if (!committed_ && !sqlite3_get_autocommit(db_)) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
  }
  void commit() {
    // committed_ is set only after COMMIT has succeeded. If COMMIT throws, the destructor still
    // rolls back whatever is left open, and the connection can begin again.
    end_().run();
    committed_ = true;
  }

 private:
  sqlite3* db_;
  Statement& end_;
  bool committed_ = false;
};

// A write of one statement, bound before.
void run_alone(sqlite3* db, Statement& begin, Statement& end, Statement& statement) {
  // The statement's values were bound while the call's arguments were evaluated, before BEGIN.
  // That works because begin and end are statements of their own and leave its bindings alone.
  Transaction transaction(db, begin, end);
  statement.run();
  transaction.commit();
}

// Reads the columns in the order of kReadingColumns. The text is copied out, so the result stays
// valid after the query is reset.
Reading reading_row(const Statement& row) {
  return Reading{row.integer(0), row.integer(1), row.text(2),
                 row.text(3),    row.text(4),    row.real(5),
                 row.text(6),    row.text(7),    static_cast<int>(row.integer(8))};
}

// Expects seq, time, bus, instrument, state and status in this order. latest_states and
// states_after both select them so, the first with max(seq) in place of seq.
StateChange state_row(const Statement& row) {
  return StateChange{row.integer(0),
                     row.integer(1),
                     row.text(2),
                     row.text(3),
                     from_name(row.text(4), kStates, state_name),
                     static_cast<int>(row.integer(5))};
}

// Every row of a query run, as `row` reads each.
template <typename Row>
std::vector<Row> all_rows(Statement& query, Row (*row)(const Statement&)) {
  // The query must be bound already. It is stepped to its end, so it needs no reset afterwards.
  std::vector<Row> rows;
  while (query.step()) rows.push_back(row(query));
  return rows;
}

// The samples that samples_text wrote.
std::vector<double> samples_of(const std::string& text) {
  std::vector<double> values;
  const char* end = text.data() + text.size();
  for (const char* at = text.data(); at < end; ++at) {
    double value = 0;
    // from_chars stops at the comma and the loop's ++at steps over it. For "1.5,-2,nan" the
    // numbers start at offsets 0, 4 and 7, and the third ends at 10, the end of the text. Empty
    // text gives no samples.
    at = std::from_chars(at, end, value).ptr;
    values.push_back(value);
  }
  return values;
}

}  // namespace

// Unlike sqlite3_close, the v2 form accepts a connection that still has statements and frees it
// when the last is finalized, so the order in which the store's members are destroyed does not
// matter.
void Store::Closer::operator()(sqlite3* db) const { sqlite3_close_v2(db); }

// Adds the connection's latest error message, so it has to be called right after the call that
// failed, before another one replaces the message.
void Store::fail(const std::string& what) const {
  throw StoreError(path_ + ": " + what + ": " + sqlite3_errmsg(db_.get()));
}

Store::Store(const std::string& path, const std::string& site) : path_(path) {
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
  // Taken over before the result is checked: SQLite usually hands back a connection even when
  // opening fails. It holds the message that fail() reads, and it must be closed too.
  db_.reset(db);
  if (rc != SQLITE_OK) fail("cannot open the store");
  sqlite3_extended_result_codes(db, 1);
  // Set before open_schema, because the first look at the file and its migration may already have
  // to wait for another process.
  sqlite3_busy_timeout(db, kBusyTimeoutMs);
  open_schema(site);
  statements_ = std::make_unique<Statements>(db, path_);
  reads_ = std::make_unique<ReadStatements>(db, path_);
}

// Statements for paging through history and for the newest entries, kept apart from Statements but
// used under the same mutex_. The methods using newest_reading, newest_block and time_of read one
// row and then reset them with a bare call.
struct Store::ReadStatements {
  ReadStatements(sqlite3* db, const std::string& path)
      : readings_between(db, path,
                         std::string("SELECT ") + kReadingColumns +
                             " FROM readings WHERE instrument = ? AND quantity = ? AND time_ms BETWEEN ? AND ? "
                             "AND (time_ms, seq) > (?, ?) ORDER BY time_ms, seq LIMIT ?"),
        time_of(db, path, "SELECT time_ms FROM readings WHERE seq = ?"),
        newest_reading(db, path,
                       std::string("SELECT ") + kReadingColumns +
                           " FROM readings WHERE instrument = ? AND quantity = ? ORDER BY time_ms DESC, seq DESC "
                           "LIMIT 1"),
        newest_block(db, path,
                     "SELECT seq, time_ms, bus, instrument, block, samples, minimum, maximum, mean, deviation, status "
                     "FROM logger_blocks WHERE instrument = ? AND block = ? ORDER BY seq DESC LIMIT 1"),
        states_after(db, path,
                     "SELECT seq, time_ms, bus, instrument, state, status FROM states WHERE seq > ? "
                     "ORDER BY seq LIMIT ?") {}

  // readings_between compares (time_ms, seq) as a pair, so readings of the same millisecond are
  // told apart by seq. newest_reading goes by time, while newest_block goes by seq, the order of
  // commits.
  Statement readings_between, time_of, newest_reading, newest_block, states_after;
};

// Defined here and not in the class, because destroying the two unique_ptrs needs the full
// definitions of Statements and ReadStatements.
Store::~Store() = default;

void Store::open_schema(const std::string& site) {
  sqlite3* db = db_.get();
  auto exec = [&](const std::string& sql, const std::string& what) {
    if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) fail(what);
  };
  // The statement is a temporary, finalized at the end of the expression, so no read stays open
  // when the journal mode is changed later.
  auto integer = [&](const char* sql) { return Statement(db, path_, sql)().first_integer().value_or(0); };
  // Refuses, before anything in the file changes, a file that is not a store
  // of this program or of a schema it does not know.
  auto check_version = [&] {
    // A new, empty file has version 0 and no tables and passes. Version 0 with tables is refused,
    // since step 0 would otherwise create this schema among the tables of something else.
    auto version = integer("PRAGMA user_version");
    auto tables = integer("SELECT count(*) FROM sqlite_master WHERE type = 'table'");
    if (version == 0 && tables > 0)
      throw StoreError(path_ + ": holds the tables of another program (schema version 0), not a qm4170d store");
    if (version > kSchemaVersion)
      throw StoreError(path_ + ": the store's schema version " + std::to_string(version) +
                       " is newer than this qm4170d's " + std::to_string(kSchemaVersion));
    return version;
  };
  try {
    check_version();
  } catch (const StoreError&) {
    // A file that is no SQLite database at all gets a message in plain words. Other failures, such
    // as a newer schema, keep their own.
    if (sqlite3_errcode(db) == SQLITE_NOTADB) fail("not a qm4170d store");
    throw;
  }
  {
    Statement mode(db, path_, "PRAGMA journal_mode = WAL");
    mode();
    if (!mode.step() || mode.text(0) != "wal") fail("cannot keep the store in WAL mode");
  }
  // FULL: a committed round is on the disk before commit() returns, so that
  // what a sink hands on survives a power loss as well as a crash.
  exec("PRAGMA synchronous = FULL", "cannot set synchronous");

  // Statements does not exist yet, so opening has a pair of its own. Both are declared before the
  // transaction and so outlive it. Steps, version and site go in together: a failure at any of
  // them leaves the file at its old version.
  Statement begin(db, path_, "BEGIN IMMEDIATE"), end(db, path_, "COMMIT");
  Transaction transaction(db, begin, end);
  // Another process may have created or migrated it meanwhile.
  for (auto version = check_version(); version < kSchemaVersion; ++version)
    exec(kMigrations[version], "cannot bring the schema to version " + std::to_string(version + 1));
  exec("PRAGMA user_version = " + std::to_string(kSchemaVersion), "cannot set the schema version");
  // The first opening records the site. Later ones must name the same site, so that readings of
  // two sites never mix in one file.
  Statement owner(db, path_, "SELECT value FROM meta WHERE key = 'site'");
  if (!owner().step())
    Statement(db, path_, "INSERT INTO meta (key, value) VALUES ('site', ?)")(site).run();
  else if (owner.text(0) != site)
    throw StoreError(path_ + ": the store belongs to site " + owner.text(0) + ", not " + site);
  transaction.commit();
}

// Writes the round whole or not at all. When it throws, the round's seqs are unchanged and the
// caller can commit the same round again without doubling rows or counts.
void Store::commit(Round& round) {
  std::lock_guard lock(mutex_);
  auto& s = *statements_;
  // Collects new seqs as readings, then states, then blocks; the loops at the end hand them out in
  // the same order, so the two must change together. Each table numbers its own rows: a reading
  // and a state may both have seq 7.
  std::vector<std::int64_t> seqs;
  seqs.reserve(round.readings.size() + round.states.size() + round.blocks.size());
  sqlite3* db = db_.get();
  Transaction transaction(db, s.begin, s.end);
  for (const auto& r : round.readings) {
    s.insert_reading(r.time_ms, r.bus, r.instrument, r.quantity, r.value, r.unit, r.comparator, r.status).run();
    // The rowid is the seq, since seq is the INTEGER PRIMARY KEY. It belongs to the connection's
    // latest insert, so it has to be read before the next one.
    seqs.push_back(sqlite3_last_insert_rowid(db));
  }
  for (const auto& c : round.states) {
    s.insert_state(c.time_ms, c.bus, c.instrument, state_name(c.state), c.status).run();
    seqs.push_back(sqlite3_last_insert_rowid(db));
  }
  for (const auto& b : round.blocks) {
    s.insert_block(b.time_ms, b.bus, b.instrument, b.block, samples_text(b.values), b.minimum, b.maximum, b.mean,
                   b.deviation, b.status)
        .run();
    seqs.push_back(sqlite3_last_insert_rowid(db));
  }
  for (const auto& p : round.polls) s.count_poll(p.bus, p.instrument, outcome_name(p.outcome), p.status).run();
  if (const auto& t = round.traffic) {
    s.add_traffic(t->bus, t->exchanges, t->repeats_out, t->repeats_in, t->timeouts, t->bytes_out, t->bytes_in,
                  t->busy_s)
        .run();
    s.add_recent_busy(t->bus, t->time_ms, t->busy_s).run();
    // Clears old rows of every bus, not only this round's. A round at 500000 ms deletes those
    // before 380000 ms.
    s.forget_recent_busy(t->time_ms - kRecentBusyKeptMs).run();
  }
  transaction.commit();
  // The seqs count only once the round is in.
  auto seq = seqs.begin();
  for (auto& r : round.readings) r.seq = *seq++;
  for (auto& c : round.states) c.seq = *seq++;
  for (auto& b : round.blocks) b.seq = *seq++;
}

// Gives readings with a seq above `after`, lowest first. Passing the last seq received as the next
// `after` continues without gaps or repeats, and an empty result means nothing newer is stored.
std::vector<Reading> Store::readings_after(std::int64_t after, std::size_t limit) const {
  std::lock_guard lock(mutex_);
  std::vector<Reading> readings;
  // The cast picks the 64-bit overload of bind; a std::size_t would fit several equally well.
  auto& query = statements_->readings_after(after, static_cast<std::int64_t>(limit));
  while (query.step()) readings.push_back(reading_row(query));
  return readings;
}

// from_ms is included and the oldest come first, so when more readings match than the limit
// allows, it is the newest that are left out.
std::vector<Reading> Store::readings_of(const std::string& instrument, std::int64_t from_ms, std::size_t limit) const {
  std::lock_guard lock(mutex_);
  std::vector<Reading> readings;
  auto& query = statements_->readings_of(instrument, from_ms, static_cast<std::int64_t>(limit));
  while (query.step()) readings.push_back(reading_row(query));
  return readings;
}

std::int64_t Store::newest_seq() const {
  std::lock_guard lock(mutex_);
  return statements_->newest_seq().first_integer().value_or(0);
}

std::optional<std::int64_t> Store::oldest_time_ms() const {
  std::lock_guard lock(mutex_);
  return statements_->oldest_time().first_integer();
}

// None means that no position was ever saved for this sink, which differs from a saved position of
// 0.
std::optional<std::int64_t> Store::sink_position(const std::string& sink) const {
  std::lock_guard lock(mutex_);
  return statements_->sink_position(sink).first_integer();
}

// Replaces the old position without comparing the two, so a lower seq moves the sink back and its
// readings are read again.
void Store::set_sink_position(const std::string& sink, std::int64_t seq) {
  std::lock_guard lock(mutex_);
  auto& s = *statements_;
  run_alone(db_.get(), s.begin, s.end, s.set_sink_position(sink, seq));
}

// For callers that already hold mutex_. Called within apply_retention's transaction, it sees the
// pages that the deletions there have just freed.
std::int64_t Store::used_bytes_locked() const { return statements_->pages_in_use().first_integer().value_or(0); }

std::int64_t Store::used_bytes() const {
  std::lock_guard lock(mutex_);
  return used_bytes_locked();
}

// Applies the age limit first and the size limit to what is left, in one transaction, so readers
// on other connections see all of it or nothing. Returns the number of readings removed; logger
// blocks are deleted by age too but not counted.
std::int64_t Store::apply_retention(const Retention& retention, std::int64_t now_ms) {
  std::lock_guard lock(mutex_);
  auto& s = *statements_;
  Transaction transaction(db_.get(), s.begin, s.end);
  std::int64_t removed = 0;
  if (retention.max_age_s) {
    auto cutoff = now_ms - static_cast<std::int64_t>(*retention.max_age_s * 1000.0);
    s.delete_aged_readings(cutoff).run();
    // Has to be read before the blocks are deleted, because SQLite keeps the count of the
    // connection's latest change only.
    removed += s.delete_aged_readings.changes();
    s.delete_aged_blocks(cutoff).run();
  }
  if (retention.max_bytes) {
    // Deletes the share of the oldest readings that the excess is of the
    // pages in use, measured again after each deletion: rows and their index
    // entries free whole pages only once a page is empty.
    for (auto used = used_bytes_locked(); used > *retention.max_bytes; used = used_bytes_locked()) {
      // One less than the count, as the delete spares the newest reading. With only that one left
      // the loop ends, even if the store is still over its limit because of other tables.
      auto deletable = s.count_readings().first_integer().value_or(0) - 1;
      if (deletable <= 0) break;
      auto share = static_cast<double>(used - *retention.max_bytes) / static_cast<double>(used);
      // With 1000000 bytes used, a limit of 900000 and 5000 deletable readings, the share is 0.1
      // and the batch 500. The minimum of 1 keeps the loop moving when the share rounds down to
      // nothing.
      auto batch = std::max<std::int64_t>(1, static_cast<std::int64_t>(static_cast<double>(deletable) * share));
      s.delete_oldest_readings(batch).run();
      removed += s.delete_oldest_readings.changes();
    }
  }
  transaction.commit();
  return removed;
}

// Creates the counter with this amount on first use and adds to it afterwards. The addition is
// done in SQL, so amounts added by other processes are not lost.
void Store::add_to_counter(const std::string& name, std::int64_t amount) {
  std::lock_guard lock(mutex_);
  auto& s = *statements_;
  run_alone(db_.get(), s.begin, s.end, s.add_to_counter(name, amount));
}

std::int64_t Store::counter(const std::string& name) const {
  std::lock_guard lock(mutex_);
  return statements_->counter(name).first_integer().value_or(0);
}

// One entry for each bus and instrument that has ever changed state, ordered by bus and then
// instrument.
std::vector<StateChange> Store::latest_states() const {
  std::lock_guard lock(mutex_);
  std::vector<StateChange> states;
  auto& query = statements_->latest_states();
  while (query.step()) states.push_back(state_row(query));
  return states;
}

std::vector<PollTotal> Store::poll_totals() const {
  std::lock_guard lock(mutex_);
  std::vector<PollTotal> totals;
  auto& query = statements_->poll_totals();
  while (query.step())
    totals.push_back(PollTotal{query.text(0), query.text(1), from_name(query.text(2), kOutcomes, outcome_name),
                               static_cast<int>(query.integer(3)), query.integer(4)});
  return totals;
}

std::vector<Reading> Store::readings_between(const std::string& instrument, const std::string& quantity,
                                             std::int64_t from_ms, std::int64_t to_ms, std::int64_t after,
                                             std::size_t limit) const {
  std::lock_guard lock(mutex_);
  // Pages go in the order of the index on (instrument, time), its rows' seq
  // breaking ties, so that a page starts where the one before ended (at the
  // time of its last reading, found by seq) instead of sorting every reading
  // of the range again: a page costs the same after months as after a day.
  // Retention deletes the oldest first: when the page's last reading is
  // gone, so are the instrument's older ones, and the next page starts at
  // the oldest left.
  std::int64_t after_time = std::numeric_limits<std::int64_t>::min();
  // With `after` at 0 the lowest possible time stands, so the pair comparison lets every row
  // through and from_ms alone sets the start.
  if (after > 0) {
    auto& time_of = reads_->time_of(after);
    // If reading 42 was taken at 9000 ms and from_ms is 5000, the next page starts at 9000:
    // reading 43 of the same millisecond is included, reading 42 is not. The raised lower bound
    // lets the index go straight there.
    if (time_of.step()) after_time = time_of.integer(0);
    time_of();
  }
  return all_rows(reads_->readings_between(instrument, quantity, std::max(from_ms, after_time), to_ms, after_time,
                                           after, static_cast<std::int64_t>(limit)),
                  reading_row);
}

// Newest by time, with the higher seq winning a tie. None if the instrument has no reading of this
// quantity.
std::optional<Reading> Store::newest_reading(const std::string& instrument, const std::string& quantity) const {
  std::lock_guard lock(mutex_);
  auto& query = reads_->newest_reading(instrument, quantity);
  std::optional<Reading> newest;
  if (query.step()) newest = reading_row(query);
  query();  // ends the read at once
  return newest;
}

std::optional<LoggerBlock> Store::newest_block(const std::string& instrument, int block) const {
  std::lock_guard lock(mutex_);
  auto& row = reads_->newest_block(instrument, block);
  std::optional<LoggerBlock> newest;
  // The row's text and samples are copied out before the bare call below resets the statement and
  // ends the read.
  if (row.step())
    newest = LoggerBlock{row.integer(0),
                         row.integer(1),
                         row.text(2),
                         row.text(3),
                         static_cast<int>(row.integer(4)),
                         samples_of(row.text(5)),
                         row.real(6),
                         row.real(7),
                         row.real(8),
                         row.real(9),
                         static_cast<int>(row.integer(10))};
  row();
  return newest;
}

std::vector<StateChange> Store::states_after(std::int64_t after, std::size_t limit) const {
  std::lock_guard lock(mutex_);
  return all_rows(reads_->states_after(after, static_cast<std::int64_t>(limit)), state_row);
}

// ---- The line's traffic, and what /metrics reads --------------------------

std::vector<LineTraffic> Store::line_traffic() const {
  std::lock_guard lock(mutex_);
  std::vector<LineTraffic> totals;
  auto& query = statements_->line_traffic();
  // The second field has no column in the totals and is given 0; the others follow the order of
  // the SELECT.
  while (query.step())
    totals.push_back(LineTraffic{query.text(0), 0, query.integer(1), query.integer(2), query.integer(3),
                                 query.integer(4), query.integer(5), query.integer(6), query.real(7).value_or(0.0)});
  return totals;
}

// Only about the last two minutes are kept, so an earlier from_ms still sums just those. A bus
// with no rounds in the span is missing from the result, not listed with 0.
std::vector<std::pair<std::string, double>> Store::busy_seconds_since(std::int64_t from_ms) const {
  std::lock_guard lock(mutex_);
  std::vector<std::pair<std::string, double>> busy;
  auto& query = statements_->busy_since(from_ms);
  while (query.step()) busy.emplace_back(query.text(0), query.real(1).value_or(0.0));
  return busy;
}

std::optional<std::int64_t> Store::last_good_time_ms(const std::string& instrument) const {
  std::lock_guard lock(mutex_);
  return statements_->last_good_time(instrument).first_integer();
}

std::optional<Reading> Store::last_value(const std::string& instrument) const {
  // Called before the lock is taken here, because newest_reading locks mutex_ itself. A round may
  // be committed between the two lookups.
  std::optional<Reading> reading = newest_reading(instrument, "value");
  if (reading && reading->unit.empty()) {
    std::lock_guard lock(mutex_);
    // Fills in the newest unit that is not empty, and leaves the unit empty if none was ever
    // stored. The query gives one row at most; the second step meets its end, which also ends the
    // read.
    for (auto& query = statements_->last_unit(instrument); query.step();) reading->unit = query.text(0);
  }
  return reading;
}

// With readings 5 and 9 stored, asking for 7 gives the time of 5, so a position still finds a time
// when its own reading is gone. None if nothing at or below seq is left.
std::optional<std::int64_t> Store::time_at_or_before(std::int64_t seq) const {
  std::lock_guard lock(mutex_);
  return statements_->time_at_or_before(seq).first_integer();
}

}  // namespace qm4170d
