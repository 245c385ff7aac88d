#include "parsers/windows_security.h"

#include <optional>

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
  if (winUsable(v)) ev.Labels[label] = std::string(v);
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

// Shipper JSON (Winlogbeat/NXLog style, flat dotted member names), read
// through get(name), which renders a member as stringValue does.
template <typename Get>
bool applySecurityJSONMembers(model::Event& ev, Get get) {
  if (get("event.provider") != kProvider && get("winlog.provider_name") != kProvider) return false;
  std::string id(get("event.code"));
  if (id.empty()) id = get("winlog.event_id");
  if (base::Time t = parseWinEventTime(get("@timestamp")); !t.IsZero()) ev.Created = t;
  if (auto host = get("host.name"); !host.empty()) ev.Host.Name = host;
  applySecurityEventID(ev, id);
  if (auto user = get("user.name"); !user.empty()) {
    auto domain = get("user.domain");
    ev.User.Name = winAccountJoin(domain, user);
  }
  if (auto ip = get("source.ip"); winUsable(ip)) ev.Source.IP = ip;
  setLabelIfUsable(ev, "logon.workstation", get("winlog.event_data.WorkstationName"));
  setLabelIfUsable(ev, "logon.type", get("winlog.logon.type"));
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
  if (winFields flat; scanFlatJSONObject(text, flat)) {
    return applySecurityJSONMembers(ev, [&](std::string_view name) { return flat.Get(name); });
  }
  std::optional<nlohmann::json> obj = decodeJSONObject(text);
  if (!obj) return false;
  return applySecurityJSONMembers(ev,
                                  [&](std::string_view name) { return stringValue(*obj, name); });
}

// Event XML as the event log writes it. Handled whenever the text carries
// the event namespace, decodable or not.
bool applySecurityXML(model::Event& ev, std::string_view text) {
  if (text.find(kWinEventNamespaceMarker) == std::string_view::npos) return false;
  std::optional<winEventXML> x = decodeWinEventXML(WindowsEventXMLBodyView(text));
  if (!x) {
    ev.SetSourceIdentity(kSourceKey, "windows.security.unparsed", "", kProvider, kModule, kDataset,
                         "Windows Security unparsed event");
    ev.Severity = 40;
    return true;
  }
  std::string id(base::TrimSpace(x->System.EventID));
  if (!x->System.Computer.empty()) ev.Host.Name = x->System.Computer;
  if (base::Time t = parseWinEventTime(x->System.TimeCreated.SystemTime); !t.IsZero()) {
    ev.Created = t;
  }
  applySecurityEventID(ev, id);
  applySecurityEventData(ev, winFields(x->EventData));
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
    ev.Category = {"process"};
    ev.Severity = 35;
  } else if (id == "4698") {
    stamp("windows.security.scheduled_task_created", "Windows scheduled task created");
    ev.Action = "scheduled-task-created";
    ev.Category = {"process"};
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

void applySecurityEventData(model::Event& ev, const winFields& data) {
  std::string account =
      winAccount(winDataValue(data, "TargetDomainName"), winDataValue(data, "TargetUserName"));
  if (account.empty()) {
    account =
        winAccount(winDataValue(data, "SubjectDomainName"), winDataValue(data, "SubjectUserName"));
  }
  if (!account.empty()) ev.User.Name = account;

  if (std::string_view ip = winDataValue(data, "IpAddress"); winUsable(ip)) ev.Source.IP = ip;
  if (std::string_view ip = winDataValue(data, "SourceIp"); winUsable(ip) && ev.Source.IP.empty()) {
    ev.Source.IP = ip;
  }

  // An event that writes "-" as NewProcessName says it has no new process;
  // ProcessName would name a different one, so it is not consulted then.
  std::string_view proc = winDataValue(data, "NewProcessName");
  if (proc.empty()) proc = winDataValue(data, "ProcessName");
  if (winUsable(proc)) ev.Process.Name = proc;

  if (int64_t pid = parseWinPID(winDataValue(data, "NewProcessId")); pid > 0) {
    ev.Process.PID = pid;
  } else if (int64_t ppid = parseWinPID(winDataValue(data, "ProcessId")); ppid > 0) {
    ev.Process.PID = ppid;
  }

  setLabelIfUsable(ev, "process.command_line", winDataValue(data, "CommandLine"));
  setLabelIfUsable(ev, "process.parent.name", winDataValue(data, "ParentProcessName"));
  setLabelIfUsable(ev, "logon.type", winDataValue(data, "LogonType"));
  setLabelIfUsable(ev, "logon.workstation", winDataValue(data, "WorkstationName"));
  setLabelIfUsable(ev, "task.name", winDataValue(data, "TaskName"));
  setLabelIfUsable(ev, "task.content", winDataValue(data, "TaskContent"));
}

base::Result<EventPtr> ParseWindowsSecurity(const syslog::Message& msg, base::Time ingested,
                                            std::string_view peerIP) {
  EventPtr ev = baseEvent(msg, ingested, peerIP);
  ev->Observer = {"Microsoft", "Windows", "host"};
  ev->Category = {"authentication", "host"};

  if (applySecurityJSON(*ev, msg.Message)) return ev;
  if (applySecurityXML(*ev, msg.Message)) return ev;

  // Flat key=value text; the event time stays the syslog time.
  std::string id;
  re2::StringPiece m;
  if (RE2::PartialMatch(base::SP(msg.Message), winEventIDRe(), &m)) id = std::string(base::SV(m));
  applySecurityEventID(*ev, id);
  applySecurityEventData(*ev, winFields(parseWindowsKeyValues(msg.Message)));
  return ev;
}

}  // namespace quillmarsh::parsers
