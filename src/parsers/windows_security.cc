#include "parsers/windows_security.h"

#include <array>
#include <optional>
#include <utility>

#include "base/regex.h"
#include "base/strings.h"
#include "parsers/windows_xml.h"

namespace quillmarsh::parsers {
namespace {

constexpr std::string_view kProvider = "Microsoft-Windows-Security-Auditing";
constexpr std::string_view kSourceKey = "windows_security";
constexpr std::string_view kModule = "windows";
constexpr std::string_view kDataset = "windows.security";

void setLabelIfUsable(model::Event& ev, const char* label, std::string_view v) {
  if (winUsable(v)) model::PutLabel(ev.Labels, label, v);
}

// The JSON form's "DOMAIN\\user": the domain is joined whenever it is
// non-empty, "-" included, unlike winAccount.
std::string winAccountJoin(std::string_view domain, std::string_view user) {
  std::string out;
  if (!domain.empty()) {
    out.reserve(domain.size() + 1 + user.size());
    out.append(domain);
    out += '\\';
  }
  out.append(user);
  return out;
}

// The event data members the parser reads, by index into a value array.
enum SecurityField : size_t {
  kTargetDomainName, kTargetUserName, kSubjectDomainName, kSubjectUserName, kIpAddress,
  kSourceIp, kNewProcessName, kProcessName, kNewProcessId, kProcessId, kCommandLine,
  kParentProcessName, kLogonType, kWorkstationName, kTaskName, kTaskContent, kSecurityFields,
};

constexpr WinNameSet<kSecurityFields> kSecurityNames({
    "TargetDomainName", "TargetUserName", "SubjectDomainName", "SubjectUserName", "IpAddress",
    "SourceIp", "NewProcessName", "ProcessName", "NewProcessId", "ProcessId", "CommandLine",
    "ParentProcessName", "LogonType", "WorkstationName", "TaskName", "TaskContent",
});

using SecurityValues = std::array<std::string_view, kSecurityFields>;

// Account, addresses, process and the logon/task labels from event data.
void applySecurityEventData(model::Event& ev, const SecurityValues& data) {
  // Written straight into the event's user name, whose room a reused event
  // keeps; a name is set only once an account is found.
  if (!assignWinAccount(ev.User.Name, data[kTargetDomainName], data[kTargetUserName])) {
    assignWinAccount(ev.User.Name, data[kSubjectDomainName], data[kSubjectUserName]);
  }

  if (std::string_view ip = data[kIpAddress]; winUsable(ip)) ev.Source.IP = ip;
  if (std::string_view ip = data[kSourceIp]; winUsable(ip) && ev.Source.IP.empty()) {
    ev.Source.IP = ip;
  }

  // An event that writes "-" as NewProcessName says it has no new process;
  // ProcessName would name a different one, so it is not consulted then.
  std::string_view proc = data[kNewProcessName];
  if (proc.empty()) proc = data[kProcessName];
  if (winUsable(proc)) ev.Process.Name = proc;

  if (int64_t pid = parseWinPID(data[kNewProcessId]); pid > 0) {
    ev.Process.PID = pid;
  } else if (int64_t ppid = parseWinPID(data[kProcessId]); ppid > 0) {
    ev.Process.PID = ppid;
  }

  setLabelIfUsable(ev, "process.command_line", data[kCommandLine]);
  setLabelIfUsable(ev, "process.parent.name", data[kParentProcessName]);
  setLabelIfUsable(ev, "logon.type", data[kLogonType]);
  setLabelIfUsable(ev, "logon.workstation", data[kWorkstationName]);
  setLabelIfUsable(ev, "task.name", data[kTaskName]);
  setLabelIfUsable(ev, "task.content", data[kTaskContent]);
}

// The shipper JSON members the parser reads.
enum JSONField : size_t {
  kJsonEventProvider, kJsonProviderName, kJsonEventCode, kJsonEventID, kJsonTimestamp,
  kJsonHostName, kJsonUserName, kJsonUserDomain, kJsonSourceIP, kJsonWorkstation, kJsonLogonType,
  kJSONFields,
};

constexpr std::array<std::string_view, kJSONFields> kJSONNameList = {
    "event.provider", "winlog.provider_name", "event.code", "winlog.event_id",
    "@timestamp", "host.name", "user.name", "user.domain", "source.ip",
    "winlog.event_data.WorkstationName", "winlog.logon.type",
};

constexpr WinNameSet<kJSONFields> kJSONNames(kJSONNameList);

// Shipper JSON (Winlogbeat/NXLog style, flat dotted member names), read
// through get(field), which renders a member as stringValue does.
template <typename Get>
bool applySecurityJSONMembers(model::Event& ev, Get get) {
  if (get(kJsonEventProvider) != kProvider && get(kJsonProviderName) != kProvider) return false;
  std::string id(get(kJsonEventCode));
  if (id.empty()) id = get(kJsonEventID);
  if (base::Time t = parseWinEventTime(get(kJsonTimestamp)); !t.IsZero()) ev.Created = t;
  if (auto host = get(kJsonHostName); !host.empty()) ev.Host.Name = host;
  applySecurityEventID(ev, id);
  if (auto user = get(kJsonUserName); !user.empty()) {
    auto domain = get(kJsonUserDomain);
    ev.User.Name = winAccountJoin(domain, user);
  }
  if (auto ip = get(kJsonSourceIP); winUsable(ip)) ev.Source.IP = ip;
  setLabelIfUsable(ev, "logon.workstation", get(kJsonWorkstation));
  setLabelIfUsable(ev, "logon.type", get(kJsonLogonType));
  return true;
}

// Returns false when the text is not such an object from the Security
// provider, so the caller tries the other forms. The common flat shape is
// read without a tree; any other object goes through the JSON decoder.
bool applySecurityJSON(model::Event& ev, std::string_view text) {
  text = base::TrimSpace(text);
  if (text.empty() || text.front() != '{') return false;
  // The provider has to be spelled out somewhere in the text, literally or
  // through escapes; without either there is nothing to decode for.
  if (text.find(kProvider) == std::string_view::npos && text.find('\\') == std::string_view::npos) {
    return false;
  }
  std::array<std::string_view, kJSONFields> flat{};
  if (forEachFlatJSONMember(text, [&](std::string_view name, std::string_view value) {
        kJSONNames.Take(flat, name, value);
      })) {
    return applySecurityJSONMembers(ev, [&](JSONField f) { return flat[f]; });
  }
  std::optional<nlohmann::json> obj = decodeJSONObject(text);
  if (!obj) return false;
  return applySecurityJSONMembers(
      ev, [&](JSONField f) { return stringValue(*obj, kJSONNameList[f]); });
}

// Event XML as the event log writes it. Handled whenever the text carries
// the event namespace, decodable or not.
bool applySecurityXML(model::Event& ev, std::string_view text) {
  static constexpr base::Needle kMarker(kWinEventNamespaceMarker);
  if (base::Find(text, kMarker) == std::string_view::npos) return false;
  WinEventXMLView x;
  if (!decodeWinEventXMLView(WindowsEventXMLBodyView(text), x)) {
    ev.SetSourceIdentity(kSourceKey, "windows.security.unparsed", "", kProvider, kModule, kDataset,
                         "Windows Security unparsed event");
    ev.Severity = 40;
    return true;
  }
  std::string id(base::TrimSpace(x.EventID));
  if (!x.Computer.empty()) ev.Host.Name = x.Computer;
  if (base::Time t = parseWinEventTime(x.SystemTime); !t.IsZero()) ev.Created = t;
  applySecurityEventID(ev, id);
  SecurityValues data{};
  for (const WinDataView& d : x.Data) kSecurityNames.Take(data, d.Name, d.Value);
  applySecurityEventData(ev, data);
  return true;
}

}  // namespace

void applySecurityEventID(model::Event& ev, std::string_view id) {
  auto stamp = [&](std::string_view alias, std::string_view name) {
    ev.SetSourceIdentity(kSourceKey, alias, id, kProvider, kModule, kDataset, name);
  };
  if (id == "4624") {
    stamp("windows.security.logon_success", "Windows logon success");
    ev.Action = "logon";
    ev.Outcome = "success";
    ev.Severity = 20;
  } else if (id == "4625") {
    stamp("windows.security.logon_failed", "Windows logon failed");
    ev.Action = "logon";
    ev.Outcome = "failure";
    ev.Severity = 60;
  } else if (id == "4688") {
    stamp("windows.security.process_create", "Windows process created");
    ev.Action = "process-started";
    setCategory(ev, {"process"});
    ev.Severity = 35;
  } else if (id == "4698") {
    stamp("windows.security.scheduled_task_created", "Windows scheduled task created");
    ev.Action = "scheduled-task-created";
    setCategory(ev, {"process"});
    ev.Severity = 65;
  } else if (id == "4720") {
    stamp("windows.security.user_created", "Windows user created");
    ev.Action = "user-created";
    ev.Severity = 70;
  } else {
    stamp("windows.security.event_" + std::string(id), "Windows Security event");
    ev.Severity = 40;
  }
}

base::Result<EventPtr> ParseWindowsSecurity(const syslog::Message& msg, base::Time ingested,
                                            std::string_view peerIP) {
  EventPtr ev = baseEvent(msg, ingested, peerIP);
  setObserver(*ev, "Microsoft", "Windows", "host");
  setCategory(*ev, {"authentication", "host"});

  if (applySecurityJSON(*ev, msg.Message)) return ev;
  if (applySecurityXML(*ev, msg.Message)) return ev;

  // Flat key=value text; the event time stays the syslog time.
  std::string id;
  re2::StringPiece m;
  if (RE2::PartialMatch(base::SP(msg.Message), winEventIDRe(), &m)) id = std::string(base::SV(m));
  applySecurityEventID(*ev, id);
  const std::map<std::string, std::string> kv = parseWindowsKeyValues(msg.Message);
  SecurityValues data{};
  for (const auto& [name, value] : kv) kSecurityNames.Take(data, name, value);
  applySecurityEventData(*ev, data);
  return ev;
}

}  // namespace quillmarsh::parsers
