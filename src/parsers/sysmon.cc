#include "parsers/sysmon.h"

#include <optional>

#include "base/strings.h"
#include "parsers/windows_xml.h"

namespace quillmarsh::parsers {
namespace {

constexpr std::string_view kProvider = "Microsoft-Windows-Sysmon";
constexpr std::string_view kSourceKey = "sysmon";
constexpr std::string_view kModule = "windows";
constexpr std::string_view kDataset = "windows.sysmon";

}  // namespace

base::Time parseUtcTime(std::string_view text) {
  text = base::TrimSpace(text);
  if (text.size() < 19 || text[10] != ' ') return {};
  // Same fields as RFC 3339 apart from the separator and the missing zone,
  // which Sysmon always means as UTC.
  std::string rfc(text);
  rfc[10] = 'T';
  rfc += 'Z';
  std::optional<base::Time> t = base::Time::ParseRFC3339(rfc);
  return t ? *t : base::Time{};
}

std::string parseSHA256Hash(std::string_view hashes) {
  constexpr std::string_view kPrefix = "SHA256=";
  for (std::string_view piece : base::Split(hashes, ",")) {
    piece = base::TrimSpace(piece);
    if (piece.starts_with(kPrefix)) return std::string(piece.substr(kPrefix.size()));
  }
  return {};
}

void applySysmonEventID(model::Event& ev, std::string_view id) {
  auto stamp = [&](std::string_view alias, std::string_view name) {
    ev.SetSourceIdentity(kSourceKey, alias, id, kProvider, kModule, kDataset, name);
  };
  if (id == "1") {
    stamp("windows.sysmon.process_create", "Sysmon process created");
    ev.Action = "process-started";
    ev.Category = {"process"};
    ev.Severity = 35;
  } else if (id == "3") {
    stamp("windows.sysmon.network_connection", "Sysmon network connection");
    ev.Action = "connection";
    ev.Category = {"network"};
    ev.Severity = 30;
  } else if (id == "11") {
    stamp("windows.sysmon.file_create", "Sysmon file created");
    ev.Action = "creation";
    ev.Category = {"file"};
    ev.Severity = 35;
  } else if (id == "22") {
    stamp("windows.sysmon.dns_query", "Sysmon DNS query");
    ev.Action = "dns-query";
    ev.Category = {"network"};
    ev.Severity = 30;
  } else {
    stamp("windows.sysmon.event_" + std::string(id), "Sysmon event");
    ev.Severity = 40;
  }
}

void applySysmonEventData(model::Event& ev, const winFields& data) {
  if (std::string_view v = winDataValue(data, "User"); !v.empty()) ev.User.Name = v;
  if (std::string_view v = winDataValue(data, "Image"); !v.empty()) ev.Process.Name = v;
  if (std::string_view v = winDataValue(data, "ProcessId"); !v.empty()) ev.Process.PID = atoi(v);
  if (std::string_view v = winDataValue(data, "RuleName"); winUsable(v)) ev.Rule.Name = v;

  setLabel(ev, "process.command_line", winDataValue(data, "CommandLine"));
  setLabel(ev, "process.parent.name", winDataValue(data, "ParentImage"));
  setLabel(ev, "process.parent.pid", winDataValue(data, "ParentProcessId"));
  setLabel(ev, "process.parent.command_line", winDataValue(data, "ParentCommandLine"));
  setLabel(ev, "file.hash.sha256", parseSHA256Hash(winDataValue(data, "Hashes")));
  setLabel(ev, "file.path", winDataValue(data, "TargetFilename"));
  setLabel(ev, "dns.question.name", winDataValue(data, "QueryName"));
  setLabel(ev, "dns.answers", winDataValue(data, "QueryResults"));

  if (std::string_view v = winDataValue(data, "SourceIp"); winUsable(v)) ev.Source.IP = v;
  if (std::string_view v = winDataValue(data, "SourcePort"); winUsable(v)) ev.Source.Port = atoi(v);
  if (std::string_view v = winDataValue(data, "DestinationIp"); winUsable(v)) ev.Destination.IP = v;
  if (std::string_view v = winDataValue(data, "DestinationPort"); winUsable(v)) {
    ev.Destination.Port = atoi(v);
  }
  if (std::string_view v = winDataValue(data, "Protocol"); !v.empty()) {
    ev.Network.Transport = base::ToLower(v);
  }
  if (std::string_view v = winDataValue(data, "DestinationPortName"); winUsable(v)) {
    ev.Network.Protocol = v;
  } else if (std::string_view s = winDataValue(data, "SourcePortName"); winUsable(s)) {
    ev.Network.Protocol = s;
  }
  std::string_view initiated = winDataValue(data, "Initiated");
  if (base::EqualFold(initiated, "true")) {
    ev.Network.Direction = "egress";
  } else if (base::EqualFold(initiated, "false")) {
    ev.Network.Direction = "ingress";
  }
}

void applyFlatSysmonEvent(model::Event& ev, const syslog::Message& msg) {
  std::string_view text = msg.Message;
  if (size_t p = text.find("EventID="); p != std::string_view::npos) text.remove_prefix(p);
  std::map<std::string, std::string> data = parseWindowsKeyValues(text);

  std::string id(base::TrimSpace(winDataValue(data, "EventID")));
  if (id.empty()) {
    // Some forwarders put the event id only into the syslog message id.
    std::string msgID = base::ToUpper(msg.MsgID);
    if (msgID.starts_with("EVT")) id = msgID.substr(3);
  }
  if (base::Time t = parseUtcTime(winDataValue(data, "UtcTime")); !t.IsZero()) ev.Created = t;
  applySysmonEventID(ev, id);
  applySysmonEventData(ev, winFields(data));
}

base::Result<EventPtr> ParseWindowsSysmon(const syslog::Message& msg, base::Time ingested,
                                          std::string_view peerIP) {
  EventPtr ev = baseEvent(msg, ingested, peerIP);
  ev->Observer = {"Microsoft", "Sysmon", "host"};
  ev->Category = {"host"};

  // Unlike the Security channel, Sysmon XML is decoded even without the
  // event namespace, which not every forwarder keeps. The body is a piece of
  // the text, so a text without "<Event" is flat without extracting anything.
  constexpr std::string_view kOpen = "<Event";
  if (std::string_view(msg.Message).find(kOpen) == std::string_view::npos) {
    applyFlatSysmonEvent(*ev, msg);
    return ev;
  }
  std::string_view body = WindowsEventXMLBodyView(msg.Message);
  if (body.find(kOpen) == std::string_view::npos) {
    applyFlatSysmonEvent(*ev, msg);
    return ev;
  }
  std::optional<winEventXML> x = decodeWinEventXML(body);
  if (!x) {
    ev->SetSourceIdentity(kSourceKey, "windows.sysmon.unparsed", "", kProvider, kModule, kDataset,
                          "Sysmon unparsed event");
    ev->Severity = 40;
    return ev;
  }
  std::string id(base::TrimSpace(x->System.EventID));
  if (!x->System.Computer.empty()) ev->Host.Name = x->System.Computer;
  base::Time created = parseWinEventTime(x->System.TimeCreated.SystemTime);
  winFields data(x->EventData);
  if (created.IsZero()) created = parseUtcTime(winDataValue(data, "UtcTime"));
  if (!created.IsZero()) ev->Created = created;
  applySysmonEventID(*ev, id);
  applySysmonEventData(*ev, data);
  return ev;
}

}  // namespace quillmarsh::parsers
