/*
 * Appends output lines to a file, assembling each line or batch in a local buffer so that the
 * mutex covers only the write itself.
 */
#include "ops/shadow.h"

namespace quillmarsh::ops {

base::Result<std::shared_ptr<ShadowWriter>> NewShadowWriter(std::string path) {
  if (path.empty()) return std::make_shared<ShadowWriter>();
  auto file = base::AppendFile::Open(path);
  if (!file) return base::Fail(file.error());
  return std::make_shared<ShadowWriter>(std::move(path), std::move(*file));
}

base::Status ShadowWriter::WriteLine(std::string_view line) {
  // Readable without the lock: it is set at construction and Close leaves it alone.
  if (!has_file_) return base::Ok();
  std::string buf;
  buf.reserve(line.size() + 1);
  buf.append(line);
  buf.push_back('\n');
  std::lock_guard lock(mu_);
  return f_.Write(buf);
}

base::Status ShadowWriter::WriteLines(std::span<const std::string_view> lines) {
  if (!has_file_ || lines.empty()) return base::Ok();
  size_t size = 0;
  // Counts one line feed per line: "ab" and "c" need 3 + 2 = 5 bytes.
  for (std::string_view line : lines) size += line.size() + 1;
  std::string buf;
  buf.reserve(size);
  for (std::string_view line : lines) buf.append(line).push_back('\n');
  std::lock_guard lock(mu_);
  return f_.Write(buf);
}

void ShadowWriter::Close() {
  std::lock_guard lock(mu_);
  f_.Close();
}

}  // namespace quillmarsh::ops
