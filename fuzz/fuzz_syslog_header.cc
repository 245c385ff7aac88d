// The hand-written syslog header scanners against the header expressions
// they stand in for: on every line without a line feed both must give the
// same verdict and the same groups at the same offsets. Any difference stops
// the run with the line and the group that differ.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "syslog/header.h"

using namespace quillmarsh;

namespace {

[[noreturn]] void disagree(std::string_view form, std::string_view what, std::string_view line) {
  std::fprintf(stderr, "header scan and expression disagree: %.*s %.*s of [%.*s]\n",
               static_cast<int>(form.size()), form.data(), static_cast<int>(what.size()),
               what.data(), static_cast<int>(line.size()), line.data());
  std::abort();
}

// Where a group starts in the line; -1 for an empty group, whose position the
// expression engine leaves undefined.
long offset(std::string_view line, std::string_view g) {
  return g.empty() ? -1 : static_cast<long>(g.data() - line.data());
}

void same(std::string_view form, std::string_view name, std::string_view line,
          std::string_view scan, std::string_view re) {
  if (scan != re || offset(line, scan) != offset(line, re)) disagree(form, name, line);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view line(reinterpret_cast<const char*>(data), size);
  // The scanners are only ever given lines without a line feed.
  line = line.substr(0, line.find('\n'));

  {
    syslog::RFC5424Groups s, r;
    const bool sm = syslog::ScanRFC5424(line, s);
    if (sm != syslog::RegexRFC5424(line, r)) disagree("5424", "verdict", line);
    if (sm) {
      same("5424", "pri", line, s.pri, r.pri);
      same("5424", "version", line, s.version, r.version);
      same("5424", "stamp", line, s.stamp, r.stamp);
      same("5424", "host", line, s.host, r.host);
      same("5424", "app", line, s.app, r.app);
      same("5424", "procid", line, s.procid, r.procid);
      same("5424", "msgid", line, s.msgid, r.msgid);
      same("5424", "sd", line, s.sd, r.sd);
      same("5424", "message", line, s.message, r.message);
    }
  }
  {
    syslog::RFC3164Groups s, r;
    const bool sm = syslog::ScanRFC3164(line, s);
    if (sm != syslog::RegexRFC3164(line, r)) disagree("3164", "verdict", line);
    if (sm) {
      same("3164", "pri", line, s.pri, r.pri);
      same("3164", "bsd", line, s.bsd, r.bsd);
      same("3164", "iso", line, s.iso, r.iso);
      same("3164", "host", line, s.host, r.host);
      same("3164", "tag", line, s.tag, r.tag);
      same("3164", "pid", line, s.pid, r.pid);
      same("3164", "message", line, s.message, r.message);
    }
  }
  {
    syslog::FortigateGroups s, r;
    const bool sm = syslog::ScanFortigate(line, s);
    if (sm != syslog::RegexFortigate(line, r)) disagree("fortigate", "verdict", line);
    if (sm) {
      same("fortigate", "pri", line, s.pri, r.pri);
      same("fortigate", "date", line, s.date, r.date);
      same("fortigate", "time", line, s.time, r.time);
      same("fortigate", "message", line, s.message, r.message);
    }
  }
  return 0;
}
