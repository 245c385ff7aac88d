// The file service the desktop page calls to save an export: the page picks
// a path with the window's save dialog, then hands the content over in
// standard Base64 (the only form in which bytes cross the page's call
// bridge intact), and finally asks for the file to be shown in the file
// manager.
//
//   app::ExportService svc;
//   svc.setApp(&shell);                       // once the window exists
//   base::Status st = svc.WriteFile("/tmp/capture.zip", "aGVsbG8=");
//   (void)svc.RevealPath("/tmp/capture.zip");  // failure is harmless
//
// Thread-safe: WriteFile touches only the file system; RevealPath hands the
// work to the shell, which dispatches it onto its own thread.
#pragma once

#include <atomic>
#include <string>
#include <string_view>

#include "base/error.h"

namespace quillmarsh::app {

class ShellApp;

// "empty path"
inline const base::Error ErrEmptyPath = base::Error::Sentinel("empty path");
// Before the window's application exists, or after it is gone.
inline const base::Error ErrNoEnvironment = base::Error::Sentinel("environment not available");

// Standard Base64 (RFC 4648 alphabet with "+" and "/", "=" padding to a
// multiple of four). Anything else fails with "illegal base64 data at input
// byte N", N being the offset of the first byte that cannot be read.
[[nodiscard]] base::Result<std::string> DecodeBase64(std::string_view text);

class ExportService {
 public:
  // The shell's application; nullptr while there is none. The object must
  // outlive its registration (the shell clears it before it goes away).
  void setApp(ShellApp* shell) { shell_.store(shell); }

  // Writes the decoded bytes to path: a new file is created with mode 0644
  // (less what the process umask takes away), an existing one has its
  // content replaced. Errors: ErrEmptyPath, the decoder's error, or the
  // file system's ("open PATH: ...", "write PATH: ...").
  [[nodiscard]] base::Status WriteFile(std::string_view path, std::string_view base64) const;

  // Asks the file manager to show path selected. ErrEmptyPath,
  // ErrNoEnvironment without the shell, else the shell's error.
  [[nodiscard]] base::Status RevealPath(std::string_view path) const;

 private:
  std::atomic<ShellApp*> shell_{nullptr};
};

}  // namespace quillmarsh::app
