#include "ops/zip.h"

#include <zip.h>

#include <cstdint>
#include <memory>

namespace quillmarsh::ops {
namespace {

struct SourceFree {
  void operator()(zip_source_t* s) const { zip_source_free(s); }
};
using SourcePtr = std::unique_ptr<zip_source_t, SourceFree>;

struct ArchiveDiscard {
  void operator()(zip_t* z) const { zip_discard(z); }
};
using ArchivePtr = std::unique_ptr<zip_t, ArchiveDiscard>;

base::Error ZipError(std::string_view what, zip_error_t* err) {
  return base::Error("zip " + std::string(what) + ": " + zip_error_strerror(err));
}

uint32_t Get(const std::string& b, size_t at, int width) {
  uint32_t v = 0;
  for (int i = width - 1; i >= 0; --i) v = v << 8 | static_cast<uint8_t>(b[at + static_cast<size_t>(i)]);
  return v;
}

void ClearBytes(std::string& b, size_t at, size_t n) {
  for (size_t i = 0; i < n; ++i) b[at + i] = '\0';
}

// libzip always stamps a DOS date (it has no way to leave it empty: even
// zip_file_set_dostime(0, 0) is converted through time_t and comes back as a
// date in 1980), so the modification time and date fields are zeroed in the
// finished archive. They sit outside the CRC-protected data; the walk follows
// the central directory, so compressed data that happens to contain a
// signature is never touched.
base::Status ClearTimestamps(std::string& b) {
  constexpr size_t kEOCD = 22, kCentral = 46, kLocal = 30;
  const base::Error bad("zip: unexpected archive layout");
  // No archive comment is written, so the end record closes the archive.
  if (b.size() < kEOCD) return base::Fail(bad);
  const size_t eocd = b.size() - kEOCD;
  if (Get(b, eocd, 4) != 0x06054b50) return base::Fail(bad);
  const uint32_t count = Get(b, eocd + 10, 2);
  size_t at = Get(b, eocd + 16, 4);
  for (uint32_t i = 0; i < count; ++i) {
    if (at + kCentral > eocd || Get(b, at, 4) != 0x02014b50) return base::Fail(bad);
    const size_t local = Get(b, at + 42, 4);
    if (local + kLocal > at || Get(b, local, 4) != 0x04034b50) return base::Fail(bad);
    ClearBytes(b, at + 12, 4);    // central header: time, date
    ClearBytes(b, local + 10, 4);  // local header: time, date
    at += kCentral + Get(b, at + 28, 2) + Get(b, at + 30, 2) + Get(b, at + 32, 2);
  }
  return base::Ok();
}

}  // namespace

base::Result<std::string> BuildZip(const std::vector<ZipEntry>& entries) {
  if (entries.empty()) return base::Fail("no export data");

  zip_error_t err;
  zip_error_init(&err);
  SourcePtr buffer(zip_source_buffer_create(nullptr, 0, 0, &err));
  if (!buffer) {
    base::Error e = ZipError("create buffer", &err);
    zip_error_fini(&err);
    return base::Fail(e);
  }
  // The archive takes a reference; ours keeps the buffer alive after
  // zip_close so its bytes can be read back.
  zip_source_keep(buffer.get());
  ArchivePtr archive(zip_open_from_source(buffer.get(), ZIP_TRUNCATE, &err));
  if (!archive) {
    zip_source_free(buffer.get());  // drop the reference the archive did not take
    base::Error e = ZipError("open", &err);
    zip_error_fini(&err);
    return base::Fail(e);
  }
  zip_error_fini(&err);

  for (const ZipEntry& entry : entries) {
    // libzip reads the data only at zip_close; `entries` outlives that.
    zip_source_t* data = zip_source_buffer(archive.get(), entry.Data.data(), entry.Data.size(), 0);
    if (data == nullptr) return base::Fail(ZipError("add " + entry.Name, zip_get_error(archive.get())));
    zip_int64_t idx = zip_file_add(archive.get(), entry.Name.c_str(), data, ZIP_FL_ENC_UTF_8);
    if (idx < 0) {
      zip_source_free(data);
      return base::Fail(ZipError("add " + entry.Name, zip_get_error(archive.get())));
    }
    auto i = static_cast<zip_uint64_t>(idx);
    if (zip_set_file_compression(archive.get(), i, ZIP_CM_DEFLATE, 0) < 0) {
      return base::Fail(ZipError("add " + entry.Name, zip_get_error(archive.get())));
    }
  }

  if (zip_close(archive.get()) < 0) {
    return base::Fail(ZipError("close", zip_get_error(archive.get())));
  }
  archive.release();  // zip_close freed it

  zip_source_t* src = buffer.get();
  zip_stat_t st;
  if (zip_source_open(src) < 0) return base::Fail(ZipError("read", zip_source_error(src)));
  std::string out;
  if (zip_source_stat(src, &st) == 0 && (st.valid & ZIP_STAT_SIZE)) out.reserve(st.size);
  char chunk[16384];
  for (;;) {
    zip_int64_t n = zip_source_read(src, chunk, sizeof chunk);
    if (n < 0) {
      base::Error e = ZipError("read", zip_source_error(src));
      zip_source_close(src);
      return base::Fail(e);
    }
    if (n == 0) break;
    out.append(chunk, static_cast<size_t>(n));
  }
  zip_source_close(src);
  if (auto cleared = ClearTimestamps(out); !cleared) return base::Fail(cleared.error());
  return out;
}

}  // namespace quillmarsh::ops
