// Reading Windows events in the three shapes hosts and shippers send them:
// event XML (one <Event> element, alone or inside an <Events> export), flat
// JSON objects with dotted member names, and flat key=value text. The
// Security and Sysmon parsers share everything here; the lab's record
// splitter uses the extraction routines to cut pasted exports into events.
//
//   std::string body = NormalizeWindowsEventXMLBody(msg.Message);
//   if (auto x = decodeWinEventXML(body)) use(x->System.EventID, winEventDataMap(x->EventData));
//   auto kv = parseWindowsKeyValues("EventID=4625 TargetUserName=bob");
//
// Thread-safe: every routine is pure; the expressions are compiled once at
// start-up and shared read-only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <re2/re2.h>
#include <nlohmann/json.hpp>

#include "base/time.h"

namespace quillmarsh::parsers {

// Every event XML that Windows writes declares this namespace; its presence
// is the cheap test for "this text holds event XML".
inline constexpr std::string_view kWinEventNamespaceMarker =
    "schemas.microsoft.com/win/2004/08/events/event";

// `EventID[=:]\s*(\d+)`: the event id of flat text ("EventID=4625").
const RE2& winEventIDRe();

// The parts of an event XML document the parsers read. Element texts keep
// their character data as written (entities decoded, nothing trimmed).
struct winEventDataField {
  std::string Name;   // attribute Name
  std::string Value;  // text content
};

struct winEventData {
  std::vector<winEventDataField> Data;  // every <Data> child, in document order
};

struct winEventSystem {
  struct {
    std::string Name;
  } Provider;
  std::string EventID;
  struct {
    std::string SystemTime;
  } TimeCreated;
  std::string Computer;
  std::string Channel;
};

struct winEventXML {
  winEventSystem System;
  winEventData EventData;
};

// Decodes one event XML document. Elements match by local name, namespaces
// are ignored; the root must be `Event`. Empty when the text is not
// well-formed XML (including invalid UTF-8 or characters XML forbids, such
// as NUL) or the root has another name. Content after the root element's
// end tag is not read.
std::optional<winEventXML> decodeWinEventXML(std::string_view body);

// Name -> value of the data fields; unnamed fields are skipped and a later
// field overwrites an earlier one of the same name.
std::map<std::string, std::string> winEventDataMap(const winEventData& data);

// A value Windows writes for "nothing" is "-": usable means neither empty
// nor that.
inline bool winUsable(std::string_view v) { return !v.empty() && v != "-"; }

// The value of a data field; empty when the event has none of that name.
inline std::string_view winDataValue(const std::map<std::string, std::string>& data,
                                     const char* name) {
  auto it = data.find(name);
  return it == data.end() ? std::string_view() : std::string_view(it->second);
}

// Every complete <Event ...>...</Event> element of a text that carries the
// event namespace marker, each trimmed and in text order; empty otherwise.
// Elements do not overlap: an opening tag inside an element already taken
// starts no element of its own.
std::vector<std::string> ExtractWindowsEventXMLBodies(std::string_view text);

// The first extracted event element, or the whole text trimmed.
std::string NormalizeWindowsEventXMLBody(std::string_view text);

// True when the text holds nothing but event elements, <Events> wrappers and
// lines that are a single XML tag. `events` may carry an earlier extraction
// of the same text; when empty the text is extracted here.
bool IsWindowsEventXMLExportOnly(std::string_view text, std::vector<std::string> events);

// One key=value item of flat text: the key, the byte offset where it starts
// and the offset just after its "=".
struct windowsKVToken {
  std::string key;
  size_t keyStart = 0;
  size_t valueStart = 0;
};

// Keys that start the text or follow white space, outside double quotes.
std::vector<windowsKVToken> windowsKVTokens(std::string_view text);

// Each value runs from its "=" to the next key (spaces included), trimmed and
// stripped of surrounding double quotes; a repeated key keeps the last value.
std::map<std::string, std::string> parseWindowsKeyValues(std::string_view text);

// An RFC 3339 time in UTC; the zero time when the text is not one.
base::Time parseWinEventTime(std::string_view text);

// "DOMAIN\user", or just the user without a usable domain; empty without a
// usable user ("-" counts as absent).
std::string winAccount(std::string_view domain, std::string_view user);

// A process id written in decimal or as 0x-prefixed hex; 0 when none.
int64_t parseWinPID(std::string_view text);

// The text of a top-level member of a decoded JSON object (dotted names are
// literal member names). Missing or null gives empty; integral numbers are
// written as integers; arrays and objects as compact JSON.
std::string stringValue(const nlohmann::json& obj, std::string_view name);

// Decodes text as one JSON object; empty when it is anything else. Invalid
// UTF-8 inside strings is read as U+FFFD rather than rejecting the object,
// as shippers occasionally forward such bytes from event fields.
std::optional<nlohmann::json> decodeJSONObject(std::string_view text);

}  // namespace quillmarsh::parsers
