// The shadow writer: a file that receives a copy of every output line the
// pipeline produces, whatever its format, next to the normal outputs.
//
//   auto shadow = ops::NewShadowWriter("shadow.log");
//   if (!shadow) return shadow.error();  // a start-up error
//   (void)(*shadow)->WriteLine("LEEF:2.0|...");
//
// Thread-safe: WriteLine and Close serialise on the writer's mutex, so lines
// from different tasks never mix within a line (their order is arbitrary).
#pragma once

#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/append_file.h"

namespace quillmarsh::ops {

class ShadowWriter {
 public:
  // A writer without a file; its writes do nothing.
  ShadowWriter() = default;
  ShadowWriter(std::string path, base::AppendFile file) : path_(std::move(path)), f_(std::move(file)) {}

  // Appends line plus a line feed in one write. Without a file: nothing, no
  // error. After Close: the error of writing to a closed file.
  [[nodiscard]] base::Status WriteLine(std::string_view line);
  // The lines, each with a line feed, in one write.
  [[nodiscard]] base::Status WriteLines(std::span<const std::string_view> lines);

  // Closes the file, if any. Takes the mutex so that a write in flight
  // finishes first and a later write cannot land on a descriptor number the
  // process has meanwhile reused for something else.
  void Close();

 private:
  std::mutex mu_;
  std::string path_;
  bool has_file_ = !path_.empty();
  base::AppendFile f_;  // guarded by mu_
};

// An empty path gives a writer without a file. Otherwise the file is opened
// for appending, created with mode 0640 when missing; an open error is
// returned (the application treats it as a start-up failure).
[[nodiscard]] base::Result<std::shared_ptr<ShadowWriter>> NewShadowWriter(std::string path);

}  // namespace quillmarsh::ops
