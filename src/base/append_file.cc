#include "base/append_file.h"

#include <sys/stat.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <utility>

namespace quillmarsh::base {
namespace {

base::Error SysError(std::string_view op, const std::string& path, int err) {
  return base::Error(std::string(op) + " " + path + ": " + std::generic_category().message(err));
}

}  // namespace

base::Result<AppendFile> AppendFile::Open(const std::string& path) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0640);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return base::Fail(SysError("open", path, errno));
  struct stat st {};
  // Asks the descriptor, not the path, so the identity is right even if the path was renamed since
  // the open.
  if (::fstat(fd, &st) != 0) {
    // Saved first because close may overwrite errno.
    const int err = errno;
    ::close(fd);
    return base::Fail(SysError("open", path, err));
  }
  return AppendFile(fd, path, st.st_dev, st.st_ino);
}

// The source is left at -1, so its destructor does not close the descriptor now owned here.
AppendFile::AppendFile(AppendFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      path_(std::move(other.path_)),
      dev_(other.dev_),
      ino_(other.ino_) {}

AppendFile& AppendFile::operator=(AppendFile&& other) noexcept {
  if (this != &other) {
    Close();
    fd_ = std::exchange(other.fd_, -1);
    path_ = std::move(other.path_);
    dev_ = other.dev_;
    ino_ = other.ino_;
  }
  return *this;
}

int WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) return EIO;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return 0;
}

base::Status AppendFile::Write(std::string_view data) {
  if (fd_ < 0) return base::Fail("write " + path_ + ": file already closed");
  if (const int err = WriteAll(fd_, data); err != 0) {
    return base::Fail(SysError("write", path_, err));
  }
  return base::Ok();
}

void AppendFile::Close() {
  if (fd_ >= 0) {
    ::close(fd_);
    // Makes a second Close harmless; the number may by then belong to another open file.
    fd_ = -1;
  }
}

bool AppendFile::StillAtPath() const {
  if (fd_ < 0) return false;
  struct stat st {};
  if (::stat(path_.c_str(), &st) != 0) return false;
  // Inode numbers are unique only within one device, so both must match.
  return st.st_ino == ino_ && st.st_dev == dev_;
}

}  // namespace quillmarsh::base
