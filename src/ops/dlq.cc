#include "ops/dlq.h"

#include <sys/stat.h>

#include "base/append_file.h"

namespace quillmarsh::ops {

void WriteJSON(base::JsonWriter& w, const DLQEntry& e) {
  w.BeginObject();
  w.Member("at", e.At.UTC().RFC3339Nano());
  w.Member("reason", e.Reason);
  w.Member("peer_ip", e.PeerIP);
  w.Member("raw", e.Raw);
  if (!e.Family.empty()) w.Member("family", e.Family);
  if (!e.ParserID.empty()) w.Member("parser_id", e.ParserID);
  w.EndObject();
}

std::shared_ptr<DLQ> NewDLQ(std::string path, int64_t max_size) {
  return std::make_shared<DLQ>(std::move(path), max_size);
}

base::Status DLQ::Write(DLQEntry entry) {
  if (path_.empty()) return base::Ok();
  // Held across open, write and close so entries never interleave.
  std::lock_guard lock(mu_);

  ++sampled_;
  if (sampled_ % 10 != 1) return base::Ok();

  // A file that cannot be examined is simply tried: the open below reports
  // anything that is really wrong with the path.
  struct stat st{};
  if (max_size_ > 0 && ::stat(path_.c_str(), &st) == 0 &&
      static_cast<int64_t>(st.st_size) > max_size_) {
    return base::Ok();
  }

  auto file = base::AppendFile::Open(path_);
  if (!file) return base::Fail(file.error());

  entry.At = base::Time::Now().UTC();
  std::string line;
  base::JsonWriter w(line);
  WriteJSON(w, entry);
  line.push_back('\n');
  return file->Write(line);  // the file closes when `file` goes out of scope
}

}  // namespace quillmarsh::ops
