// Helpers shared by the Windows event tests: fixture loading and a syslog
// message carrying a given body, as the header parser would hand it over.
#pragma once

#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

#include "base/time.h"
#include "syslog/message.h"

namespace quillmarsh::parsers::testing {

inline std::string ReadFixture(std::string_view name) {
  std::ifstream in(std::string(QM_TESTDATA_DIR) + "/parsers/testdata/" + std::string(name),
                   std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The syslog time every test message carries; parsers that find no time of
// their own must leave the event at this one.
inline base::Time SyslogTime() { return base::Time::FromUnix(1714557600, 0, 7200); }

inline syslog::Message MessageWith(std::string body, std::string app = "winlogbeat",
                                   std::string msgID = "") {
  syslog::Message m;
  m.PRI = 14;
  m.Facility = 1;
  m.Severity = 6;
  m.Version = 1;
  m.Timestamp = SyslogTime();
  m.Hostname = "collector01";
  m.AppName = std::move(app);
  m.MsgID = std::move(msgID);
  m.Message = std::move(body);
  m.Raw = "<14>1 2024-05-01T12:00:00+02:00 collector01 " + m.AppName + " - - - " + m.Message;
  m.Format = "rfc5424";
  return m;
}

}  // namespace quillmarsh::parsers::testing
