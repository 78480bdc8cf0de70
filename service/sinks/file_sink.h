// A sink into text files, one reading a line: JSON lines or CSV. The file at
// its path is the newest; a full one (rotate_bytes, or a new UTC day of the
// readings) is renamed beside it to "<stem>-<first line's time>-<first seq>
// <extension>", names that sort in time. Its position is the seq of the last
// whole line in its files.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "sinks/record_format.h"
#include "sinks/sink.h"

namespace qm4170d {

enum class FileFormat { kJsonLines, kCsv };

class FileSink : public Sink {
 public:
  FileSink(const SinkConfig& config, const std::string& site, FileFormat format);
  ~FileSink() override;
  FileSink(const FileSink&) = delete;
  FileSink& operator=(const FileSink&) = delete;

  // Opens the newest file, cutting off a partial last line that a crash left.
  std::optional<std::int64_t> own_position() override;
  void write(const std::vector<Reading>& readings) override;

 private:
  std::string line(const Reading& reading) const;
  std::optional<LineStart> line_start(const std::string& line) const;
  void open_newest();
  void close();
  void rotate();
  std::optional<std::int64_t> last_seq_of_rotated() const;
  std::string rotated_name(const LineStart& first) const;

  SinkConfig config_;
  std::string site_;
  FileFormat format_;
  std::string stem_, extension_;  // "dir/readings", ".jsonl"
  int fd_ = -1;
  std::int64_t size_ = 0;           // bytes in the open file, all whole lines
  std::optional<LineStart> first_;  // its first reading's line, none while it holds none
  std::optional<LineStart> last_;   // its last
};

}  // namespace qm4170d
