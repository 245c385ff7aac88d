/*
 * Runs Windows Security messages through ParseWindowsSecurity in the three forms it reads, event
 * XML, shipper JSON and flat key=value text, and checks the event that results. Each body comes
 * from a fixture or a literal, is wrapped in a syslog message by MessageWith and goes through
 * Parse, which supplies the same ingest time and address to every call. Values the body does not
 * give are expected from the syslog message instead, such as its time, its host "collector01" and
 * its program name. A body that no structured reader takes is read as flat text, while XML that
 * carries the event namespace but cannot be decoded gives an "unparsed" event. The tests share
 * only constants and do not depend on their order.
 */
#include "parsers/windows_security.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "parsers/windows_xml.h"
#include "windows_testing.h"

namespace quillmarsh::parsers {
namespace {

using testing::MessageWith;
using testing::ReadFixture;
using testing::SyslogTime;
using namespace std::string_literals;

// This is 2024-05-01T10:40:00Z, later than the times inside the fixtures (10:15:30 and 10:21:02),
// so an event that mixed up Created and Ingested would fail.
const base::Time kIngested = base::Time::FromUnix(1714560000);

// Uses EXPECT because ASSERT macros return without a value and so work only in void functions. A
// failed parse therefore comes back as a null pointer, and callers have to assert on it before
// they dereference. The address passed here must not turn up as Source.IP: several cases expect
// that field to be empty.
EventPtr Parse(const syslog::Message& m) {
  auto r = ParseWindowsSecurity(m, kIngested, "10.0.0.1");
  EXPECT_TRUE(r.has_value());
  return r ? std::move(*r) : nullptr;
}

// Gives a std::vector<std::string>, so that a comparison covers the whole category list, order
// included. The braces pick the range constructor, since the iterators point to const char* and do
// not convert to std::string.
std::vector<std::string> Cat(std::initializer_list<const char*> v) { return {v.begin(), v.end()}; }

TEST(ParseWindowsSecurity, LogonSuccessFromEventXML) {
  std::string xml = ReadFixture("windows_security_4624.xml");
  ASSERT_FALSE(xml.empty());
  // The second argument is the program name of the syslog message; it comes back below as
  // Process.Name because the body offers no usable one.
  EventPtr ev = Parse(MessageWith(xml, "Microsoft-Windows-Security-Auditing"));
  ASSERT_NE(ev, nullptr);
  EXPECT_EQ(ev->Code, "windows.security.logon_success");
  ASSERT_TRUE(ev->SourceEvent.has_value());
  const model::SourceEvent& se = *ev->SourceEvent;
  EXPECT_EQ(se.SourceKey, "windows_security");
  EXPECT_EQ(se.Alias, "windows.security.logon_success");
  EXPECT_EQ(se.NativeID, "4624");
  EXPECT_EQ(se.Provider, "Microsoft-Windows-Security-Auditing");
  EXPECT_EQ(se.Module, "windows");
  EXPECT_EQ(se.Dataset, "windows.security");
  EXPECT_EQ(se.Name, "Windows logon success");
  EXPECT_EQ(ev->Action, "logon");
  EXPECT_EQ(ev->Outcome, "success");
  EXPECT_EQ(ev->Severity, 20);
  EXPECT_EQ(ev->Category, Cat({"authentication", "host"}));
  EXPECT_EQ(ev->Observer.Vendor, "Microsoft");
  EXPECT_EQ(ev->Observer.Product, "Windows");
  EXPECT_EQ(ev->Observer.Type, "host");
  // Domain and account name are joined with a single backslash; the second one here is only the
  // C++ escape.
  EXPECT_EQ(ev->User.Name, "CORP\\alice");
  EXPECT_EQ(ev->Source.IP, "");  // IpAddress is "-"
  EXPECT_EQ(ev->Labels.at("logon.type"), "3");
  EXPECT_EQ(ev->Labels.at("logon.workstation"), "WS01");
  EXPECT_EQ(ev->Host.Name, "DC01.corp.example.com");
  // All seven fractional digits have to survive, so the time cannot pass through a type that holds
  // only milliseconds or microseconds.
  EXPECT_EQ(ev->Created.RFC3339Nano(), "2024-05-01T10:15:30.1234567Z");
  // ProcessName "-" and ProcessId 0x0 leave the syslog values alone.
  EXPECT_EQ(ev->Process.Name, "Microsoft-Windows-Security-Auditing");
  EXPECT_EQ(ev->Process.PID, 0);
  EXPECT_EQ(ev->Ingested, kIngested);
  // The message keeps the XML byte for byte, not a trimmed or re-serialised form.
  EXPECT_EQ(ev->Message, xml);
}

// Extraction keeps document order, which the indexes below rely on: the process creation comes
// first, then the failed logon.
TEST(ParseWindowsSecurity, EventsOfAnExport) {
  std::string text = ReadFixture("windows_security_export.xml");
  std::vector<std::string> bodies = ExtractWindowsEventXMLBodies(text);
  ASSERT_EQ(bodies.size(), 2u);

  EventPtr create = Parse(MessageWith(bodies[0]));
  ASSERT_NE(create, nullptr);
  EXPECT_EQ(create->Code, "windows.security.process_create");
  EXPECT_EQ(create->Action, "process-started");
  EXPECT_EQ(create->Outcome, "");
  EXPECT_EQ(create->Category, Cat({"process"}));
  EXPECT_EQ(create->Severity, 35);
  EXPECT_EQ(create->Process.PID, 420);  // NewProcessId 0x1a4
  EXPECT_EQ(create->Process.Name, "C:\\Windows\\System32\\cmd.exe");
  EXPECT_EQ(create->User.Name, "CORP\\alice");  // target is "-", subject used
  // Well-formed XML text cannot hold a bare ampersand, so this match shows that the value arrives
  // decoded.
  EXPECT_EQ(create->Labels.at("process.command_line"), "cmd.exe /c \"whoami & hostname\"");
  EXPECT_EQ(create->Labels.at("process.parent.name"), "C:\\Windows\\explorer.exe");
  EXPECT_EQ(create->Host.Name, "WS01.corp.example.com");

  // The whole export as one message reads its first event.
  EventPtr whole = Parse(MessageWith(text));
  ASSERT_NE(whole, nullptr);
  EXPECT_EQ(whole->Code, "windows.security.process_create");

  EventPtr failed = Parse(MessageWith(bodies[1]));
  ASSERT_NE(failed, nullptr);
  EXPECT_EQ(failed->Code, "windows.security.logon_failed");
  EXPECT_EQ(failed->Outcome, "failure");
  EXPECT_EQ(failed->Severity, 60);
  EXPECT_EQ(failed->User.Name, "CORP\\bob");
  EXPECT_EQ(failed->Source.IP, "203.0.113.45");
  EXPECT_EQ(failed->Process.Name, "C:\\Windows\\System32\\svchost.exe");
  EXPECT_EQ(failed->Process.PID, 712);  // ProcessId 0x2c8, no NewProcessId
  EXPECT_EQ(failed->Labels.at("logon.type"), "10");
  EXPECT_EQ(failed->Labels.at("logon.workstation"), "JUMP02");
}

TEST(ParseWindowsSecurity, ShipperJSON) {
  std::string json = ReadFixture("windows_security_winlogbeat.json");
  ASSERT_FALSE(json.empty());
  EventPtr ev = Parse(MessageWith(json));
  ASSERT_NE(ev, nullptr);
  // "event.provider" names another provider; "winlog.provider_name" decides.
  EXPECT_EQ(ev->Code, "windows.security.logon_failed");
  EXPECT_EQ(ev->SourceEvent->NativeID, "4625");
  EXPECT_EQ(ev->Severity, 60);
  EXPECT_EQ(ev->Outcome, "failure");
  EXPECT_EQ(ev->Created.RFC3339Nano(), "2024-05-01T10:21:02.001Z");
  EXPECT_EQ(ev->Host.Name, "dc01");
  EXPECT_EQ(ev->User.Name, "CORP\\bob");
  EXPECT_EQ(ev->Source.IP, "203.0.113.45");
  // The logon type has no single form across inputs: here it is a word, whereas the XML events
  // give digits such as "10".
  EXPECT_EQ(ev->Labels.at("logon.type"), "RemoteInteractive");
  EXPECT_EQ(ev->Labels.at("logon.workstation"), "JUMP02");
  // Pins the count, so a further shipper field that leaked into the labels would fail here.
  EXPECT_EQ(ev->Labels.size(), 2u);
}

TEST(ParseWindowsSecurity, JSONFieldRules) {
  struct Case {
    std::string name;
    std::string json;
    std::string code, user, sourceIP, host;
    bool syslogTime;  // Created stays the syslog time
  };
  const Case cases[] = {
      {"event.code wins over winlog.event_id",
       R"({"event.provider":"Microsoft-Windows-Security-Auditing","event.code":"4720","winlog.event_id":4625,"user.name":"svc_new","source.ip":"-"})",
       "windows.security.user_created", "svc_new", "", "collector01", true},
      {"escaped provider name",
       R"({"winlog.provider_name":"Microsoft-Windows-Security-Auditin\u0067","winlog.event_id":4698,"user.domain":"CORP"})",
       "windows.security.scheduled_task_created", "", "", "collector01", true},
      {"user domain without a dash test",
       R"({"event.provider":"Microsoft-Windows-Security-Auditing","event.code":4624,"user.name":"alice","user.domain":"-","host.name":"","@timestamp":"not a time"})",
       "windows.security.logon_success", "-\\alice", "", "collector01", true},
      {"no event id", R"({"event.provider":"Microsoft-Windows-Security-Auditing"})",
       "windows.security.event_", "", "", "collector01", true},
      {"float event id",
       R"({"event.provider":"Microsoft-Windows-Security-Auditing","event.code":4672.0})",
       "windows.security.event_4672", "", "", "collector01", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EventPtr ev = Parse(MessageWith(c.json));
    // ASSERT_NE leaves the whole test function, so a null event also skips the cases after it; the
    // trace above tells which case that was.
    ASSERT_NE(ev, nullptr);
    EXPECT_EQ(ev->Code, c.code);
    EXPECT_EQ(ev->User.Name, c.user);
    EXPECT_EQ(ev->Source.IP, c.sourceIP);
    EXPECT_EQ(ev->Host.Name, c.host);
    if (c.syslogTime) {
      EXPECT_EQ(ev->Created, SyslogTime());
    }
  }
}

// The last two cases begin like JSON but end up here. One names another provider, and its quoted
// "EventID": is not accepted as an id, so the code stays without a number. The other never closes
// its object, and the plain EventID=4625 and TargetUserName=eve after the broken part are still
// found.
TEST(ParseWindowsSecurity, FlatText) {
  struct Case {
    std::string name;
    std::string text;
    // "MSWinEventLog" is the program name given to MessageWith, expected as the process wherever
    // the text names none that is usable.
    std::string code, user, sourceIP, process;
    // Hexadecimal and decimal ids are both read: 0x1f30 is 7984, and 652 stands as it is. A dash
    // in NewProcessId falls back to ProcessId, although a dash in NewProcessName does not fall
    // back to ProcessName.
    int64_t pid;
    // Follows the event id: 20 for 4624, 60 for 4625, 70 for 4720. An id without a name of its
    // own, such as 4672, gets 40, as does a text with no id.
    int64_t severity;
    // Lists the labels that must be present; others on the event are not reported.
    std::map<std::string, std::string> labels;
  };
  // The event id and the other keys follow different rules. In "EventID=4625;TargetUserName=bob"
  // the id ends at the semicolon and is read, but the user is lost because its key does not start
  // after a space. An unmatched quote stops the reading of keys, so the user and address behind it
  // stay empty while the id before it still counts.
  const Case cases[] = {
      {"three items",
       "EventID=4625 TargetUserName=bob IpAddress=10.0.0.9",
       "windows.security.logon_failed",
       "bob",
       "10.0.0.9",
       "MSWinEventLog",
       0,
       60,
       {}},
      {"colon form with spaces",
       "Security: EventID: 4720 TargetUserName=svc_backup TargetDomainName=CORP "
       "SubjectUserName=admin SubjectDomainName=CORP",
       "windows.security.user_created",
       "CORP\\svc_backup",
       "",
       "MSWinEventLog",
       0,
       70,
       {}},
      {"Event ID with a space is no id",
       "Event ID: 4625 TargetUserName=bob",
       "windows.security.event_",
       "bob",
       "",
       "MSWinEventLog",
       0,
       40,
       {}},
      {"no id at all",
       "An account was logged off.",
       "windows.security.event_",
       "",
       "",
       "MSWinEventLog",
       0,
       40,
       {}},
      {"other id",
       "EventID=4672 SubjectUserName=admin SubjectDomainName=CORP",
       "windows.security.event_4672",
       "CORP\\admin",
       "",
       "MSWinEventLog",
       0,
       40,
       {}},
      {"SourceIp when IpAddress is a dash",
       "EventID=4624 TargetUserName=alice IpAddress=- SourceIp=10.1.2.3 LogonType=2",
       "windows.security.logon_success",
       "alice",
       "10.1.2.3",
       "MSWinEventLog",
       0,
       20,
       {{"logon.type", "2"}}},
      {"IpAddress before SourceIp",
       "EventID=4624 IpAddress=10.9.9.9 SourceIp=10.1.2.3",
       "windows.security.logon_success",
       "",
       "10.9.9.9",
       "MSWinEventLog",
       0,
       20,
       {}},
      {"NewProcessName dash rejects without ProcessName",
       "EventID=4688 NewProcessName=- ProcessName=C:\\Windows\\explorer.exe NewProcessId=- "
       "ProcessId=0x1f30",
       "windows.security.process_create",
       "",
       "",
       "MSWinEventLog",
       0x1f30,
       35,
       {}},
      {"ProcessName when NewProcessName absent",
       "EventID=4625 ProcessName=C:\\Windows\\System32\\winlogon.exe ProcessId=652",
       "windows.security.logon_failed",
       "",
       "",
       "C:\\Windows\\System32\\winlogon.exe",
       652,
       60,
       {}},
      {"scheduled task labels",
       "EventID=4698 SubjectUserName=alice SubjectDomainName=CORP TaskName=\\Updater "
       "TaskContent=\"<Task><Exec><Command>C:\\tmp\\u.exe</Command></Exec></Task>\"",
       "windows.security.scheduled_task_created",
       "CORP\\alice",
       "",
       "MSWinEventLog",
       0,
       65,
       {{"task.name", "\\Updater"},
        {"task.content", "<Task><Exec><Command>C:\\tmp\\u.exe</Command></Exec></Task>"}}},
      {"key glued to a semicolon is not read",
       "EventID=4625;TargetUserName=bob",
       "windows.security.logon_failed",
       "",
       "",
       "MSWinEventLog",
       0,
       60,
       {}},
      {"unmatched quote ends key reading",
       "EventID=4625 Message=\"bad quote TargetUserName=bob IpAddress=10.0.0.9",
       "windows.security.logon_failed",
       "",
       "",
       "MSWinEventLog",
       0,
       60,
       {}},
      {"non-security JSON falls through",
       R"({"winlog.provider_name":"Microsoft-Windows-Sysmon","EventID":4624,"TargetUserName":"x"})",
       "windows.security.event_",
       "",
       "",
       "MSWinEventLog",
       0,
       40,
       {}},
      {"truncated JSON falls through",
       R"({"winlog.provider_name":"Microsoft-Windows-Security-Auditing","winlog.event_id":4625 EventID=4625 TargetUserName=eve)",
       "windows.security.logon_failed",
       "eve",
       "",
       "MSWinEventLog",
       0,
       60,
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EventPtr ev = Parse(MessageWith(c.text, "MSWinEventLog"));
    ASSERT_NE(ev, nullptr);
    EXPECT_EQ(ev->Code, c.code);
    EXPECT_EQ(ev->User.Name, c.user);
    EXPECT_EQ(ev->Source.IP, c.sourceIP);
    EXPECT_EQ(ev->Process.Name, c.process);
    EXPECT_EQ(ev->Process.PID, c.pid);
    EXPECT_EQ(ev->Severity, c.severity);
    // No flat text here carries a time or a host, so both come from the syslog message.
    EXPECT_EQ(ev->Created, SyslogTime());
    EXPECT_EQ(ev->Host.Name, "collector01");
    // operator[] inserts an empty string for a missing label, so the case fails with its key
    // printed, where at() would throw.
    for (const auto& [k, v] : c.labels) EXPECT_EQ(ev->Labels[k], v) << k;
  }
}

// Each body carries the event namespace, which marks it as event XML, and each breaks a different
// rule of the decoder. The result is all or nothing: no user, id or time is salvaged from the
// readable part.
TEST(ParseWindowsSecurity, UndecodableEventXML) {
  const std::string ns = "http://schemas.microsoft.com/win/2004/08/events/event";
  const std::string good = ReadFixture("windows_security_4624.xml");
  std::string invalidUTF8 = good;
  // The byte 0xFF occurs nowhere in valid UTF-8. The fixture has to contain "alice", since
  // replace() throws std::out_of_range when find() returns npos.
  invalidUTF8.replace(invalidUTF8.find("alice"), 5, "al\xffice");
  std::string withNUL = good;
  // The explicit length keeps the NUL and the "ce" behind it; without it the string would end
  // after "al". XML allows no NUL character.
  withNUL.replace(withNUL.find("alice"), 5, std::string("al\0ce", 5));
  struct Case {
    std::string name;
    std::string text;
  };
  // Tag names are case-sensitive, so EventID closed by EventId is a mismatch. The Record body is
  // well formed and fails only because its root is not Event.
  const Case cases[] = {
      {"mismatched tags", "<Event xmlns=\"" + ns +
                              "\"><System><EventID>4624</EventId></System><EventData><Data "
                              "Name=\"TargetUserName\">alice</Data></EventData></Event>"},
      {"truncated", good.substr(0, good.size() / 2)},
      {"other root", "<Record xmlns=\"" + ns + "\"><EventID>4624</EventID></Record>"},
      {"invalid UTF-8", invalidUTF8},
      {"NUL byte", withNUL},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EventPtr ev = Parse(MessageWith(c.text));
    ASSERT_NE(ev, nullptr);
    EXPECT_EQ(ev->Code, "windows.security.unparsed");
    EXPECT_EQ(ev->SourceEvent->NativeID, "");
    EXPECT_EQ(ev->SourceEvent->Name, "Windows Security unparsed event");
    // The first case has no Provider element, so this name is supplied by the parser and not read
    // from the body.
    EXPECT_EQ(ev->SourceEvent->Provider, "Microsoft-Windows-Security-Auditing");
    EXPECT_EQ(ev->Severity, 40);
    EXPECT_EQ(ev->User.Name, "");
    EXPECT_EQ(ev->Action, "");
    EXPECT_EQ(ev->Created, SyslogTime());
    EXPECT_EQ(ev->Category, Cat({"authentication", "host"}));
  }
}

TEST(ParseWindowsSecurity, XMLWithoutNamespaceIsReadAsFlatText) {
  // Without the namespace the text is not taken for event XML, so the code is "event_" and not
  // "unparsed". The flat reader then finds nothing, because neither the id nor the user is written
  // as a key with "=" or ":".
  EventPtr ev =
      Parse(MessageWith("<Event><System><EventID>4624</EventID></System><EventData>"
                        "<Data Name=\"TargetUserName\">alice</Data></EventData></Event>"));
  ASSERT_NE(ev, nullptr);
  EXPECT_EQ(ev->Code, "windows.security.event_");
  EXPECT_EQ(ev->User.Name, "");
}

// Large, deeply nested or binary input must still return an event, without a crash or a stack
// overflow. Only the code is compared, as the point is that the call comes back with a usable
// result.
TEST(ParseWindowsSecurity, HostileInputStillYieldsAnEvent) {
  std::string ns = "http://schemas.microsoft.com/win/2004/08/events/event";
  struct Case {
    std::string name;
    std::string text;
    std::string code;
  };
  // The s suffix makes a std::string of full length; a plain literal would end at the NUL and drop
  // the bytes behind it. The nested JSON holds no event id, hence the code without a number. The
  // run of "<" contains the namespace text, so it counts as event XML that failed to decode.
  const Case cases[] = {
      {"empty", "", "windows.security.event_"},
      {"blank", " \t\r\n", "windows.security.event_"},
      {"NULs and high bytes", "EventID=4625\0\xff\xfe TargetUserName=\xc3"s,
       "windows.security.logon_failed"},
      {"1 MiB of one item", "EventID=4624 CommandLine=" + std::string(1 << 20, 'A'),
       "windows.security.logon_success"},
      {"1 MiB of quotes", std::string(1 << 20, '"'), "windows.security.event_"},
      {"1 MiB of keys",
       [] {
         // Four bytes a round reach exactly 1 MiB, 1048576 bytes, after 262144 items.
         std::string s;
         while (s.size() < (1 << 20)) s += "k=v ";
         return s;
       }(),
       "windows.security.event_"},
      {"deeply nested JSON",
       "{\"winlog.provider_name\":\"Microsoft-Windows-Security-Auditing\",\"x\":" +
           std::string(500000, '[') + std::string(500000, ']') + "}",
       "windows.security.event_"},
      {"many opening tags", ns + std::string(200000, '<') + "<Event>", "windows.security.unparsed"},
      {"deeply nested XML",
       "<Event xmlns=\"" + ns + "\">" +
           [] {
             // None of the 100000 elements is closed, so the final </Event> meets an open <a> and
             // the document is malformed as well as deep.
             std::string s;
             for (int i = 0; i < 100000; ++i) s += "<a>";
             return s;
           }() +
           "</Event>",
       "windows.security.unparsed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EventPtr ev = Parse(MessageWith(c.text));
    ASSERT_NE(ev, nullptr);
    EXPECT_EQ(ev->Code, c.code);
  }
}

}  // namespace
}  // namespace quillmarsh::parsers
