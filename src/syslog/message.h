// Syslog header parsing: one line in, one Message out.
//
// Three header forms are recognised, tried in this order: RFC 5424, RFC 3164
// (classic BSD or ISO time stamp) and the FortiGate "date=... time=..." form.
// A line that matches none is not an error; it becomes an "unknown" Message
// whose body is the whole line. Only an empty line is an error.
//
//   auto m = syslog::Parse("<34>1 2003-10-11T22:14:15.003Z host1 su - ID47 - hi");
//   if (m) use(m->AppName);   // "su"
//
// Thread-safe: the expressions are compiled once and shared read-only.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "base/time.h"

namespace quillmarsh::syslog {

struct Message {
  int64_t PRI = 0;
  int64_t Facility = 0;
  int64_t Severity = 0;
  int64_t Version = 0;
  base::Time Timestamp;
  std::string Hostname;
  std::string AppName;
  std::string ProcID;
  std::string MsgID;
  std::string Message;
  std::string Raw;
  std::string Format;  // "rfc5424", "rfc3164", "fortigate" or "unknown"
};

inline const base::Error ErrEmpty = base::Error::Sentinel("empty syslog message");

[[nodiscard]] base::Result<syslog::Message> Parse(std::string_view line);

// The recognisers take the trimmed line; the flag says whether the form matched.
std::pair<syslog::Message, bool> parseRFC5424(std::string_view line);
std::pair<syslog::Message, bool> parseRFC3164(std::string_view line);
std::pair<syslog::Message, bool> parseFortigate(std::string_view line);

// Digits of the priority into PRI, Facility and Severity; no range check.
void parsePRI(std::string_view digits, syslog::Message& m);

}  // namespace quillmarsh::syslog
