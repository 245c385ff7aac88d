#include "ops/shadow.h"

namespace quillmarsh::ops {

base::Result<std::shared_ptr<ShadowWriter>> NewShadowWriter(std::string path) {
  if (path.empty()) return std::make_shared<ShadowWriter>();
  auto file = base::AppendFile::Open(path);
  if (!file) return base::Fail(file.error());
  return std::make_shared<ShadowWriter>(std::move(path), std::move(*file));
}

base::Status ShadowWriter::WriteLine(std::string_view line) {
  if (!has_file_) return base::Ok();
  std::string buf;
  buf.reserve(line.size() + 1);
  buf.append(line);
  buf.push_back('\n');
  std::lock_guard lock(mu_);
  return f_.Write(buf);
}

void ShadowWriter::Close() {
  std::lock_guard lock(mu_);
  f_.Close();
}

}  // namespace quillmarsh::ops
