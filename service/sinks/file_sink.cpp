/*
 * Appends readings as text lines to one open file and renames it away when a size or day limit is
 * reached. open_newest repairs the file's end and rebuilds size_, first_ and last_ from its
 * content; write then keeps them in step and syncs each batch. A failed write cuts the file back
 * to size_ and closes it, so the next use opens and reads it afresh.
 */
#include "sinks/file_sink.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>  // renameat2
#include <filesystem>

#include "sinks/posix_write.h"

namespace qm4170d {

namespace {

constexpr std::size_t kChunk = 4096;
constexpr std::size_t kDateLength = 10;  // "2027-01-03"

std::string read_at(int fd, std::int64_t offset, std::size_t length, const std::string& path) {
  std::string text(length, '\0');
  std::size_t done = 0;
  // pread may return fewer bytes than asked, hence the loop; at the end of the file the text comes
  // back shorter than length.
  while (done < length) {
    ssize_t n = ::pread(fd, text.data() + done, length - done, static_cast<off_t>(offset + done));
    if (n < 0) throw_system_error(path);
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  text.resize(done);
  return text;
}

struct Tail {
  std::int64_t whole_size = 0;  // the bytes up to the end of the last whole line
  std::string last_line;        // without its line break; "" when there is none
};

// Reads backwards from the end only as far as the last two line breaks.
Tail read_tail(int fd, const std::string& path) {
  off_t end = ::lseek(fd, 0, SEEK_END);
  if (end < 0) throw_system_error(path);
  std::int64_t begin = end;
  std::string tail;
  // Puts the chunk before `begin` in front of the tail, so `begin` stays the file offset of the
  // tail's first byte.
  auto grow = [&] {
    std::size_t length = static_cast<std::size_t>(std::min<std::int64_t>(kChunk, begin));
    begin -= static_cast<std::int64_t>(length);
    tail.insert(0, read_at(fd, begin, length, path));
  };
  std::size_t last_break;
  while ((last_break = tail.rfind('\n')) == std::string::npos && begin > 0) grow();
  Tail result;
  // No line break in the whole file: whole_size stays 0, and open_newest empties the file.
  if (last_break == std::string::npos) return result;
  tail.resize(last_break + 1);
  // For "a\nbc\nde" the last break is at 4, so the tail becomes "a\nbc\n" and whole_size 5; the
  // break before it is at 1, which makes last_line "bc".
  result.whole_size = begin + static_cast<std::int64_t>(tail.size());
  // Searches from before the closing line break; with fewer than two bytes, size() - 2 would wrap
  // round.
  auto break_before = [&] { return tail.size() < 2 ? std::string::npos : tail.rfind('\n', tail.size() - 2); };
  std::size_t previous;
  while ((previous = break_before()) == std::string::npos && begin > 0) grow();
  std::size_t start = previous == std::string::npos ? 0 : previous + 1;
  result.last_line = tail.substr(start, tail.size() - 1 - start);
  return result;
}

// "2027-01-03T10:15:00.123Z" -> "20270103T101500Z"
std::string compact_time(const std::string& iso) {
  return iso.substr(0, 4) + iso.substr(5, 2) + iso.substr(8, 2) + "T" + iso.substr(11, 2) + iso.substr(14, 2) +
         iso.substr(17, 2) + "Z";
}

constexpr std::size_t kRotatedMiddle = 16 + 1 + 12;  // compact time, '-', seq

void sync(int fd, const std::string& path) {
  if (::fsync(fd) != 0) throw_system_error(path);
}

}  // namespace

FileSink::FileSink(const SinkConfig& config, const std::string& site, FileFormat format)
    : config_(config), site_(site), format_(format) {
  std::filesystem::path path(config.path);
  extension_ = path.extension().string();
  stem_ = config.path.substr(0, config.path.size() - extension_.size());
}

FileSink::~FileSink() { close(); }

std::string FileSink::line(const Reading& reading) const {
  return format_ == FileFormat::kCsv ? csv_line(reading, site_) : json_line(reading, site_);
}

std::optional<LineStart> FileSink::line_start(const std::string& text) const {
  return format_ == FileFormat::kCsv ? csv_line_start(text) : json_line_start(text);
}

void FileSink::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

void FileSink::open_newest() {
  close();
  // O_APPEND puts each write at the current end, so after a truncation no seek is needed.
  fd_ = ::open(config_.path.c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd_ < 0) throw_system_error(config_.path);
  Tail tail = read_tail(fd_, config_.path);
  // Cut before anything is appended, or the next reading would be joined to the partial line.
  if (::ftruncate(fd_, static_cast<off_t>(tail.whole_size)) != 0) throw_system_error(config_.path);
  size_ = tail.whole_size;
  last_ = line_start(tail.last_line);
  first_.reset();
  if (last_) {
    // The first reading's line is within the first two (a CSV header first).
    std::string head =
        read_at(fd_, 0, static_cast<std::size_t>(std::min<std::int64_t>(2 * kChunk, size_)), config_.path);
    for (std::size_t start = 0, end; !first_ && (end = head.find('\n', start)) != std::string::npos; start = end + 1)
      first_ = line_start(head.substr(start, end - start));
  }
  // An empty file gets its header here, counted in size_ so that a later rollback keeps it.
  if (size_ == 0 && format_ == FileFormat::kCsv) {
    write_all(fd_, csv_header(), config_.path);
    size_ = static_cast<std::int64_t>(csv_header().size());
  }
}

std::string FileSink::rotated_name(const LineStart& first) const {
  char seq[16];
  std::snprintf(seq, sizeof seq, "%012lld", static_cast<long long>(first.seq));
  return stem_ + "-" + compact_time(first.time) + "-" + seq + extension_;
}

void FileSink::rotate() {
  // The lines must be on disk before the file gets its final name, as it is not written again
  // after that.
  sync(fd_, config_.path);
  close();
  // write rotates only when last_ is set, so one of the two exists; last_ stands in when the first
  // reading was not found in the file's head.
  std::string rotated = rotated_name(first_ ? *first_ : *last_);
  // Never over a file of the same name: that would lose its readings.
  if (::renameat2(AT_FDCWD, config_.path.c_str(), AT_FDCWD, rotated.c_str(), RENAME_NOREPLACE) != 0)
    throw_system_error(config_.path + " -> " + rotated);
  std::filesystem::path directory = std::filesystem::path(config_.path).parent_path();
  std::string directory_name = directory.empty() ? "." : directory.string();
  int directory_fd = ::open(directory_name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (directory_fd >= 0) {  // makes the rename durable
    ::fsync(directory_fd);
    ::close(directory_fd);
  }
  // The path is free after the rename, so this creates a new file and resets size_, first_ and
  // last_.
  open_newest();
}

std::optional<std::int64_t> FileSink::last_seq_of_rotated() const {
  std::filesystem::path stem(stem_);
  std::filesystem::path directory = stem.parent_path().empty() ? "." : stem.parent_path();
  std::string prefix = stem.filename().string() + "-";
  std::string newest;
  std::error_code error;
  // With the error code, a directory that cannot be opened gives an empty loop instead of an
  // exception, and so no position.
  for (const auto& entry : std::filesystem::directory_iterator(directory, error)) {
    std::string name = entry.path().filename().string();
    // The exact length, prefix and extension keep other files out. The time and the zero-padded
    // seq have fixed widths, so the greatest name is the newest file.
    if (name.size() == prefix.size() + kRotatedMiddle + extension_.size() && name.rfind(prefix, 0) == 0 &&
        name.compare(name.size() - extension_.size(), extension_.size(), extension_) == 0)
      newest = std::max(newest, name);
  }
  if (newest.empty()) return std::nullopt;
  std::string path = (directory / newest).string();
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw_system_error(path);
  std::optional<LineStart> last;
  try {
    last = line_start(read_tail(fd, path).last_line);
  } catch (...) {
    ::close(fd);
    throw;
  }
  ::close(fd);
  if (!last) return std::nullopt;
  return last->seq;
}

// The rotated files count when the newest holds no reading, as after a stop between a rotation and
// the next line written.
std::optional<std::int64_t> FileSink::own_position() {
  open_newest();
  if (last_) return last_->seq;
  return last_seq_of_rotated();
}

void FileSink::write(const std::vector<Reading>& readings) {
  try {
    if (fd_ < 0) open_newest();
    std::string pending;
    for (const Reading& reading : readings) {
      std::string text = line(reading);
      LineStart start{reading.seq, iso_time_ms(reading.time_ms)};
      // Compares the dates as text and rotates for a later day only, so a reading dated earlier
      // than the last stays in the same file.
      bool new_day =
          config_.rotate_daily && last_ && start.time.compare(0, kDateLength, last_->time, 0, kDateLength) > 0;
      // With a limit of 1000, 900 bytes in the file, 80 pending and a line of 30, the sum of 1010
      // rotates before that line. Needing last_ lets a line longer than the limit still go into a
      // file without readings.
      bool too_big = config_.rotate_bytes && last_ &&
                     size_ + static_cast<std::int64_t>(pending.size() + text.size()) > *config_.rotate_bytes;
      if (new_day || too_big) {
        // The pending lines belong to the old file and must reach it before the rename. size_ is
        // left alone here: rotate sets it anew, and if this write fails, it is where the file is
        // cut.
        write_all(fd_, pending, config_.path);
        pending.clear();
        rotate();
      }
      pending += text;
      if (!first_) first_ = start;
      last_ = start;
    }
    write_all(fd_, pending, config_.path);
    sync(fd_, config_.path);
    // Grows only after the sync, so size_ marks the end of what earlier batches completed until
    // this one is on disk.
    size_ += static_cast<std::int64_t>(pending.size());
  } catch (...) {
    // The batch's part in the open file goes: the file stands where it did.
    // The next own_position() reads what is left.
    if (fd_ >= 0) {
      int failed = ::ftruncate(fd_, static_cast<off_t>(size_));  // if so, own_position() cuts a partial line off
      (void)failed;
    }
    close();
    throw;
  }
}

}  // namespace qm4170d
