// Output sinks for encoded lines, and the multiplexer that routes each line
// to every sink registered for its format ("leef", "cef", "ecs").
//
//   forwarder::Multi out;
//   out.Add("leef", forwarder::NewFileSink("/var/log/qm/out.leef"));
//   auto fwd = forwarder::NewSyslogSink("udp", "siem.example:514");
//   if (!fwd) return fwd.error();
//   out.Add("leef", *fwd);
//   base::Status st = out.Write("leef", line);   // first error of any sink
//
// Lines can also go in batches (WriteBatch), which the collector uses for
// all lines of one read from a connection: a file sink then checks its path
// and writes once per batch instead of once per line, with the same result.
//
// Thread-safe: every sink serialises its own writes, so lines to one file or
// one connection never interleave; different sinks are written in parallel.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/append_file.h"
#include "base/error.h"

namespace quillmarsh::forwarder {

// One encoded line and the name of its format.
struct Output {
  std::string_view format;
  std::string_view line;
};

// An output for encoded lines. Implementations must be thread-safe.
class Sink {
 public:
  virtual ~Sink() = default;
  // Writes one line (without its line ending). `format` names the encoding
  // of the line; sinks that serve one format only may ignore it.
  virtual base::Status Write(std::string_view format, std::string_view line) = 0;
  // Writes the lines in order, with the effect of one Write per line, and
  // sets failed[i] (same size as outs) for every line that was not written.
  // This default does exactly that; sinks that can hand a batch to the
  // system in one call override it.
  virtual void WriteBatch(std::span<const Output> outs, std::span<uint8_t> failed);
  virtual base::Status Close() = 0;
};

// Routes lines to the sinks registered for their format, in registration
// order. Holds its mutex only to register and to copy a list, so a slow sink
// never blocks registration or lines of another format.
class Multi : public Sink {
 public:
  // Several sinks per format are allowed; a sink may serve several formats.
  void Add(const std::string& format, std::shared_ptr<Sink> sink);
  // Writes to every sink of the format, also after one fails, and returns the
  // first error. A format without sinks is a successful no-op.
  base::Status Write(std::string_view format, std::string_view line) override;
  // Gives every sink, in one call, the lines of the batch whose formats it
  // serves, in batch order; a line failed when any of its sinks failed it.
  void WriteBatch(std::span<const Output> outs, std::span<uint8_t> failed) override;
  // Closes every registered sink once (a sink registered under several
  // formats too) and returns the first error. The program itself never
  // calls it: sinks stay open until the process exits.
  base::Status Close() override;

 private:
  std::mutex mu_;
  std::map<std::string, std::vector<std::shared_ptr<Sink>>, std::less<>> sinks_;
};

std::shared_ptr<Multi> NewMulti();

// Appends lines to a file. The file may be rotated or removed at any time:
// before every line (or batch of lines) the sink checks (one stat) that the
// path still names the file it holds open, and otherwise the line creates
// the file again (mode 0640, less the process umask).
class FileSink : public Sink {
 public:
  explicit FileSink(std::string path) : path_(std::move(path)) {}
  FileSink(const FileSink&) = delete;
  FileSink& operator=(const FileSink&) = delete;
  ~FileSink() override;
  // Appends the line and a line feed. Fails with the open error (and writes
  // nothing) when the file cannot be opened, or with the write error.
  base::Status Write(std::string_view format, std::string_view line) override;
  // All lines with their line feeds in one write; on an error every line of
  // the batch counts as failed.
  void WriteBatch(std::span<const Output> outs, std::span<uint8_t> failed) override;
  // Lets go of the file; a later line opens it again.
  base::Status Close() override;

 private:
  // Writes buf (whole lines) to the file at the path, reopening it when the
  // path no longer names the open file. Callers hold mu_.
  base::Status appendLocked(std::string_view buf);

  const std::string path_;
  std::mutex mu_;
  base::AppendFile file_;  // guarded by mu_; closed until the first line
};

std::shared_ptr<FileSink> NewFileSink(std::string path);

// Sends every line to a syslog receiver as "<134>" + line + "\n"
// (facility local0, severity informational; no timestamp or host name). Over
// UDP each line is one datagram.
class SyslogSink : public Sink {
 public:
  SyslogSink(const SyslogSink&) = delete;
  SyslogSink& operator=(const SyslogSink&) = delete;
  ~SyslogSink() override;

  // Sends one line with a single write call. An error (such as a refusal the
  // system reports for a UDP peer) is returned for this line only; the
  // connection is kept and the next line is sent on it.
  base::Status Write(std::string_view format, std::string_view line) override;
  // Closes the connection if it is open and returns the close's error.
  base::Status Close() override;

 private:
  friend base::Result<std::shared_ptr<SyslogSink>> NewSyslogSink(std::string_view network,
                                                                 std::string_view addr);
  struct Conn;  // the connected Asio socket
  SyslogSink(std::string network, std::string addr, std::unique_ptr<Conn> conn);

  const std::string network_;
  const std::string addr_;
  std::mutex mu_;
  std::unique_ptr<Conn> conn_;  // guarded by mu_; null once closed
};

// Connects to addr ("host:port") over `network`: "udp", "udp4", "udp6",
// "tcp", "tcp4" or "tcp6". For UDP this only fixes the peer, so it fails only
// when the address is malformed or cannot be resolved.
[[nodiscard]] base::Result<std::shared_ptr<SyslogSink>> NewSyslogSink(std::string_view network,
                                                                      std::string_view addr);

}  // namespace quillmarsh::forwarder
