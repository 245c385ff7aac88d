/*
 * Turns one Sysmon record into an event, from XML when the message holds an "<Event" element and
 * from flat key=value text otherwise. Both routes collect the wanted members into the same array
 * of views, then let the event id set identity and severity, and last copy the members into the
 * event. The views point into storage owned by the caller or the route, so they have to be used up
 * before that goes away. XML that cannot be decoded still yields an event, marked as unparsed.
 */
#include "parsers/sysmon.h"

#include <array>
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
  // 19 characters reach through the seconds, as in "2024-05-01 10:00:00"; the length test also has
  // to come first because it makes text[10] a valid index.
  if (text.size() < 19 || text[10] != ' ') return {};
  // Same fields as RFC 3339 apart from the separator and the missing zone,
  // which Sysmon always means as UTC.
  std::string rfc(text);
  // "2024-05-01 10:00:00.123" becomes "2024-05-01T10:00:00.123Z".
  rfc[10] = 'T';
  rfc += 'Z';
  std::optional<base::Time> t = base::Time::ParseRFC3339(rfc);
  return t ? *t : base::Time{};
}

namespace {

// parseSHA256Hash as a view of the list.
std::string_view sha256Of(std::string_view hashes) {
  constexpr std::string_view kPrefix = "SHA256=";
  for (;;) {
    // Walks the list one comma at a time. For "SHA1=AA,SHA256=BB" the comma is at 7, so 8
    // characters are dropped and the next piece gives "BB". The last piece has no comma: substr
    // then takes all that is left, and the loop ends after testing it.
    const size_t comma = hashes.find(',');
    std::string_view piece = base::TrimSpace(hashes.substr(0, comma));
    if (piece.starts_with(kPrefix)) return piece.substr(kPrefix.size());
    if (comma == std::string_view::npos) return {};
    hashes.remove_prefix(comma + 1);
  }
}

}  // namespace

std::string parseSHA256Hash(std::string_view hashes) { return std::string(sha256Of(hashes)); }

void applySysmonEventID(model::Event& ev, std::string_view id) {
  // Every branch goes through stamp, so the alias and name vary while the id and the source
  // constants stay the same.
  auto stamp = [&](std::string_view alias, std::string_view name) {
    ev.SetSourceIdentity(kSourceKey, alias, id, kProvider, kModule, kDataset, name);
  };
  // Ids are compared as text, so the caller has to trim them first; " 1" would land in the generic
  // branch.
  if (id == "1") {
    stamp("windows.sysmon.process_create", "Sysmon process created");
    ev.Action = "process-started";
    setCategory(ev, {"process"});
    ev.Severity = 35;
  } else if (id == "3") {
    stamp("windows.sysmon.network_connection", "Sysmon network connection");
    ev.Action = "connection";
    setCategory(ev, {"network"});
    ev.Severity = 30;
  } else if (id == "11") {
    stamp("windows.sysmon.file_create", "Sysmon file created");
    ev.Action = "creation";
    setCategory(ev, {"file"});
    ev.Severity = 35;
  } else if (id == "22") {
    stamp("windows.sysmon.dns_query", "Sysmon DNS query");
    ev.Action = "dns-query";
    setCategory(ev, {"network"});
    ev.Severity = 30;
  } else {
    // The id becomes part of the alias: "5" gives "windows.sysmon.event_5", and an empty id leaves
    // the bare prefix. Action and category keep what the caller set.
    stamp("windows.sysmon.event_" + std::string(id), "Sysmon event");
    ev.Severity = 40;
  }
}

namespace {

// The event data members the parser reads, by index into a value array.
enum SysmonField : size_t {
  // kSysmonFields comes last so that its value is the number of fields, which sizes both the name
  // set and the value array.
  kUser, kImage, kProcessId, kRuleName, kCommandLine, kParentImage, kParentProcessId,
  kParentCommandLine, kHashes, kTargetFilename, kQueryName, kQueryResults, kSourceIp,
  kSourcePort, kDestinationIp, kDestinationPort, kProtocol, kDestinationPortName,
  kSourcePortName, kInitiated, kUtcTime, kSysmonFields,
};

// Same order as SysmonField, from "User" at 0 to "UtcTime" at 20. A new member needs the same
// position in both lists, or values end up under the wrong field.
constexpr WinNameSet<kSysmonFields> kSysmonNames({
    "User", "Image", "ProcessId", "RuleName", "CommandLine", "ParentImage", "ParentProcessId",
    "ParentCommandLine", "Hashes", "TargetFilename", "QueryName", "QueryResults", "SourceIp",
    "SourcePort", "DestinationIp", "DestinationPort", "Protocol", "DestinationPortName",
    "SourcePortName", "Initiated", "UtcTime",
});

using SysmonValues = std::array<std::string_view, kSysmonFields>;

// User, process, file, DNS and network fields from event data.
void applySysmonEventData(model::Event& ev, const SysmonValues& data) {
  // A member the record lacks is an empty view, and the tests here keep it from overwriting what
  // the event already holds.
  if (std::string_view v = data[kUser]; !v.empty()) ev.User.Name = v;
  if (std::string_view v = data[kImage]; !v.empty()) ev.Process.Name = v;
  if (std::string_view v = data[kProcessId]; !v.empty()) ev.Process.PID = atoi(v);
  if (std::string_view v = data[kRuleName]; winUsable(v)) ev.Rule.Name = v;

  setLabel(ev, "process.command_line", data[kCommandLine]);
  setLabel(ev, "process.parent.name", data[kParentImage]);
  setLabel(ev, "process.parent.pid", data[kParentProcessId]);
  setLabel(ev, "process.parent.command_line", data[kParentCommandLine]);
  setLabel(ev, "file.hash.sha256", sha256Of(data[kHashes]));
  setLabel(ev, "file.path", data[kTargetFilename]);
  setLabel(ev, "dns.question.name", data[kQueryName]);
  setLabel(ev, "dns.answers", data[kQueryResults]);

  if (std::string_view v = data[kSourceIp]; winUsable(v)) ev.Source.IP = v;
  if (std::string_view v = data[kSourcePort]; winUsable(v)) ev.Source.Port = atoi(v);
  if (std::string_view v = data[kDestinationIp]; winUsable(v)) ev.Destination.IP = v;
  if (std::string_view v = data[kDestinationPort]; winUsable(v)) ev.Destination.Port = atoi(v);
  if (std::string_view v = data[kProtocol]; !v.empty()) ev.Network.Transport = base::ToLower(v);
  // The destination's port name is preferred as the protocol; the source's is consulted only when
  // that one is not usable.
  if (std::string_view v = data[kDestinationPortName]; winUsable(v)) {
    ev.Network.Protocol = v;
  } else if (std::string_view s = data[kSourcePortName]; winUsable(s)) {
    ev.Network.Protocol = s;
  }
  // Initiated tells whether this host opened the connection: true means outbound. Any other text,
  // or none, leaves the direction unset here.
  std::string_view initiated = data[kInitiated];
  if (base::EqualFold(initiated, "true")) {
    ev.Network.Direction = "egress";
  } else if (base::EqualFold(initiated, "false")) {
    ev.Network.Direction = "ingress";
  }
}

}  // namespace

void applyFlatSysmonEvent(model::Event& ev, const syslog::Message& msg) {
  std::string_view text = msg.Message;
  // Drops whatever precedes the first "EventID=" so that it is not read as items; without that key
  // the whole text is parsed.
  if (size_t p = text.find("EventID="); p != std::string_view::npos) text.remove_prefix(p);
  // This map owns the strings that values points into, so it has to live until
  // applySysmonEventData has run.
  std::map<std::string, std::string> data = parseWindowsKeyValues(text);

  std::string id(base::TrimSpace(winDataValue(data, "EventID")));
  if (id.empty()) {
    // Some forwarders put the event id only into the syslog message id.
    std::string msgID = base::ToUpper(msg.MsgID);
    // "evt22" is upper-cased to "EVT22" and gives the id "22".
    if (msgID.starts_with("EVT")) id = msgID.substr(3);
  }
  SysmonValues values{};
  for (const auto& [name, value] : data) kSysmonNames.Take(values, name, value);
  // Without a readable UtcTime the event keeps the creation time it already had.
  if (base::Time t = parseUtcTime(values[kUtcTime]); !t.IsZero()) ev.Created = t;
  applySysmonEventID(ev, id);
  applySysmonEventData(ev, values);
}

base::Result<EventPtr> ParseWindowsSysmon(const syslog::Message& msg, base::Time ingested,
                                          std::string_view peerIP) {
  EventPtr ev = baseEvent(msg, ingested, peerIP);
  setObserver(*ev, "Microsoft", "Sysmon", "host");
  // This category remains for ids without a branch of their own and for XML that cannot be
  // decoded.
  setCategory(*ev, {"host"});

  // Unlike the Security channel, Sysmon XML is decoded even without the
  // event namespace, which not every forwarder keeps. The body is a piece of
  // the text, so a text without "<Event" is flat without extracting anything.
  static constexpr base::Needle kOpen("<Event");
  if (base::Find(msg.Message, kOpen) == std::string_view::npos) {
    applyFlatSysmonEvent(*ev, msg);
    return ev;
  }
  std::string_view body = WindowsEventXMLBodyView(msg.Message);
  // The extracted body is tested again, since the marker found in the message need not be part of
  // it. The prefix test comes first to spare the search in the usual case.
  if (!body.starts_with("<Event") && base::Find(body, kOpen) == std::string_view::npos) {
    applyFlatSysmonEvent(*ev, msg);
    return ev;
  }
  WinEventXMLView x;
  if (!decodeWinEventXMLView(body, x)) {
    // A failed decode does not fall back to the flat form, and the caller gets an event rather
    // than an error.
    ev->SetSourceIdentity(kSourceKey, "windows.sysmon.unparsed", "", kProvider, kModule, kDataset,
                          "Sysmon unparsed event");
    ev->Severity = 40;
    return ev;
  }
  std::string id(base::TrimSpace(x.EventID));
  if (!x.Computer.empty()) ev->Host.Name = x.Computer;
  base::Time created = parseWinEventTime(x.SystemTime);
  SysmonValues data{};
  for (const WinDataView& d : x.Data) kSysmonNames.Take(data, d.Name, d.Value);
  // The record's SystemTime takes precedence over UtcTime; if neither can be read, the time set by
  // baseEvent stays.
  if (created.IsZero()) created = parseUtcTime(data[kUtcTime]);
  if (!created.IsZero()) ev->Created = created;
  applySysmonEventID(*ev, id);
  applySysmonEventData(*ev, data);
  return ev;
}

}  // namespace quillmarsh::parsers
