// A file opened for appending lines, shared by the dead-letter queue, the
// shadow writer and the output file sink.
//
// Both append whole lines that other tools tail while the program runs, so a
// line goes to the kernel in one write(2) on an O_APPEND descriptor: a reader
// never sees half a line followed by someone else's line.
//
//   auto f = AppendFile::Open("dlq.jsonl");
//   if (!f) return f.error();
//   auto st = f->Write("{...}\n");
//
// Not thread-safe: callers serialise writes with their own mutex.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace quillmarsh::base {

// Writes all of data to fd, going on after a short or an interrupted
// write: 0 once everything was written, else the errno of the failure (EIO
// for a write that accepted nothing, which would otherwise spin forever).
// The loop behind AppendFile::Write, for the callers that write a whole
// file through a descriptor of their own.
[[nodiscard]] int WriteAll(int fd, std::string_view data);

class AppendFile {
 public:
  // Opens path for appending, creating it with mode 0640 (before the umask)
  // when missing. Errors read "open <path>: <reason>".
  [[nodiscard]] static base::Result<AppendFile> Open(const std::string& path);

  AppendFile() = default;
  AppendFile(AppendFile&& other) noexcept;
  AppendFile& operator=(AppendFile&& other) noexcept;
  AppendFile(const AppendFile&) = delete;
  AppendFile& operator=(const AppendFile&) = delete;
  ~AppendFile() { Close(); }

  bool is_open() const { return fd_ >= 0; }

  // Hands data to the kernel in a single write(2). Only when the kernel takes
  // less than all of it (a full disk, a signal) is the rest written after it,
  // so nothing that was accepted is silently cut off. Writing to a closed
  // file fails with "write <path>: file already closed".
  [[nodiscard]] base::Status Write(std::string_view data);

  // Closes the descriptor; errors of close are of no use to the callers.
  void Close();

  // True while the path it was opened with still names the open file: false
  // once the file was moved, removed or replaced by another tool (one stat).
  // The open descriptor keeps the old inode alive, so its number cannot be
  // reused by a new file at the path.
  bool StillAtPath() const;

 private:
  AppendFile(int fd, std::string path, uint64_t dev, uint64_t ino)
      : fd_(fd), path_(std::move(path)), dev_(dev), ino_(ino) {}

  int fd_ = -1;
  std::string path_;
  uint64_t dev_ = 0;  // identity of the open file
  uint64_t ino_ = 0;
};

}  // namespace quillmarsh::base
