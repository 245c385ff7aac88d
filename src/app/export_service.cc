#include "app/export_service.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "app/desktop/desktop_app.h"
#include "base/append_file.h"

namespace quillmarsh::app {

namespace {

// The value of a Base64 digit, or -1.
int digitValue(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

base::Error illegalAt(size_t offset) {
  return base::Error(fmt::format("illegal base64 data at input byte {}", offset));
}

base::Error fileError(std::string_view op, std::string_view path, int err) {
  return base::Error(fmt::format("{} {}: {}", op, path, std::strerror(err)));
}

}  // namespace

base::Result<std::string> DecodeBase64(std::string_view text) {
  std::string out;
  out.reserve(text.size() / 4 * 3);
  size_t i = 0;
  while (i < text.size()) {
    // One quantum of up to four digits; "=" may only stand in the last one or
    // two places of the final quantum.
    uint32_t acc = 0;
    int digits = 0;
    size_t start = i;
    for (; digits < 4 && i < text.size(); ++i) {
      int v = digitValue(static_cast<unsigned char>(text[i]));
      if (v < 0) break;
      acc = acc << 6 | static_cast<uint32_t>(v);
      ++digits;
    }
    if (digits == 4) {
      out.push_back(static_cast<char>(acc >> 16));
      out.push_back(static_cast<char>(acc >> 8));
      out.push_back(static_cast<char>(acc));
      continue;
    }
    // A short quantum: it needs at least two digits, padded to four with
    // "=", and must end the input.
    if (i == text.size()) return base::Fail(illegalAt(start));  // unpadded
    if (text[i] != '=' || digits < 2) return base::Fail(illegalAt(i));
    size_t pads = 4 - static_cast<size_t>(digits);
    for (size_t p = 0; p < pads; ++p, ++i) {
      if (i == text.size()) return base::Fail(illegalAt(start));
      if (text[i] != '=') return base::Fail(illegalAt(i));
    }
    if (i < text.size()) return base::Fail(illegalAt(i));
    acc <<= 6 * pads;
    out.push_back(static_cast<char>(acc >> 16));
    if (digits == 3) out.push_back(static_cast<char>(acc >> 8));
  }
  return out;
}

base::Status ExportService::WriteFile(std::string_view path, std::string_view base64) const {
  if (path.empty()) return base::Fail(ErrEmptyPath);
  auto data = DecodeBase64(base64);
  if (!data) return base::Fail(data.error());

  std::string p(path);
  int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return base::Fail(fileError("open", path, errno));
  if (const int err = base::WriteAll(fd, *data); err != 0) {
    ::close(fd);
    return base::Fail(fileError("write", path, err));
  }
  // A full disk may only show when the data is flushed on close.
  if (::close(fd) != 0) return base::Fail(fileError("close", path, errno));
  return base::Ok();
}

base::Status ExportService::RevealPath(std::string_view path) const {
  if (path.empty()) return base::Fail(ErrEmptyPath);
  ShellApp* s = shell_.load();
  if (s == nullptr) return base::Fail(ErrNoEnvironment);
  return s->RevealPath(path);
}

}  // namespace quillmarsh::app
