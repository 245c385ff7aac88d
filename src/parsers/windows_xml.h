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

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <re2/re2.h>
#include <nlohmann/json.hpp>

#include "base/time.h"
#include "parsers/json_scan.h"

namespace quillmarsh::parsers {

// Every event XML that Windows writes declares this namespace; its presence
// is the cheap test for "this text holds event XML".
inline constexpr std::string_view kWinEventNamespaceMarker =
    "schemas.microsoft.com/win/2004/08/events/event";

// `EventID[=:]\s*(\d+)`: the event id of flat text ("EventID=4625").
const RE2& winEventIDRe();
// `<Event(?:\s|>)`: the opening tag of an event element ("<Event>" or
// "<Event" and a blank), not those of <Events> or <EventData>.
const RE2& winEventOpenRe();

// The parts of an event XML document the parsers read. Element texts keep
// their character data as written (entities decoded, nothing trimmed).
struct WinEventDataField {
  std::string Name;   // attribute Name
  std::string Value;  // text content
};

struct WinEventData {
  std::vector<WinEventDataField> Data;  // every <Data> child, in document order
};

struct WinEventSystem {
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

struct WinEventXML {
  WinEventSystem System;
  WinEventData EventData;
};

// The same parts as views: into the body wherever the text stands there as
// written, otherwise into storage the object owns (decoded references, text
// split by child elements, or the full parser's result). Filled by
// decodeWinEventXMLView; neither copied nor moved, since its views may point
// into itself.
struct WinDataView {
  std::string_view Name;
  std::string_view Value;
};

class WinEventXMLView {
 public:
  WinEventXMLView() = default;
  WinEventXMLView(const WinEventXMLView&) = delete;
  WinEventXMLView& operator=(const WinEventXMLView&) = delete;

  std::string_view ProviderName;
  std::string_view EventID;
  std::string_view SystemTime;
  std::string_view Computer;
  std::string_view Channel;
  std::vector<WinDataView> Data;  // every <Data> child, in document order

  WinEventXML ToOwned() const;

 private:
  friend class WinXMLReader;
  friend bool decodeWinEventXMLView(std::string_view body, WinEventXMLView& out);
  void clear();

  std::string scratch_;
  std::optional<WinEventXML> full_;
};

// decodeWinEventXML without copying: false where that gives nothing. The
// body must outlive out.
[[nodiscard]] bool decodeWinEventXMLView(std::string_view body, WinEventXMLView& out);

// Decodes one event XML document. Elements match by local name, namespaces
// are ignored; the root must be `Event`. Empty when the text is not
// well-formed XML (including invalid UTF-8 or characters XML forbids, such
// as NUL) or the root has another name. Content after the root element's
// end tag is not read.
[[nodiscard]] std::optional<WinEventXML> decodeWinEventXML(std::string_view body);

// The reader behind decodeWinEventXML for the shape the event log writes:
// one element tree of plain tags and quoted attributes, the five named
// entities and character references, nothing after the root but blanks.
// Empty whenever the text holds anything else (comments, CDATA, processing
// instructions, a declaration, carriage returns, unusual references, names
// outside ASCII, or a flaw); decodeWinEventXML then uses the full parser,
// so the result never depends on which of the two read it.
[[nodiscard]] std::optional<WinEventXML> scanWinEventXML(std::string_view body);

// The full XML parser's reading of body, without the character check and
// the fast reader that decodeWinEventXML puts before it.
[[nodiscard]] std::optional<WinEventXML> parseWinEventXMLFully(std::string_view body);

// decodeWinEventXML in its plain form: the character check byte by byte,
// then pugixml. The fast reader has to agree with it on every text.
[[nodiscard]] std::optional<WinEventXML> decodeWinEventXMLPlain(std::string_view body);

// Name -> value of the data fields; unnamed fields are skipped and a later
// field overwrites an earlier one of the same name.
std::map<std::string, std::string> winEventDataMap(const WinEventData& data);

// The same name -> value rules as winEventDataMap without building a tree:
// views of the names and values, searched from the end so that the later of
// two fields of one name wins. The viewed strings must outlive it.
class WinFields {
 public:
  WinFields() = default;
  explicit WinFields(const WinEventData& data);
  explicit WinFields(const std::map<std::string, std::string>& data);

  // Unnamed fields are never found, as winEventDataMap skips them.
  void Add(std::string_view name, std::string_view value) {
    if (!name.empty()) items_.emplace_back(name, value);
  }
  // The value of the last field of that name; empty when there is none.
  std::string_view Get(std::string_view name) const {
    for (auto it = items_.rbegin(); it != items_.rend(); ++it) {
      if (it->first == name) return it->second;
    }
    return {};
  }
  size_t Size() const { return items_.size(); }
  void Clear() { items_.clear(); }

 private:
  std::vector<std::pair<std::string_view, std::string_view>> items_;
};

// A fixed set of up to 32 member names, found by a hash of their length and
// three of their bytes, so that a parser picks the members it reads out of
// an event in one pass instead of searching the event once per name:
//
//   static constexpr WinNameSet<2> kNames({"User", "Image"});
//   std::array<std::string_view, 2> v{};
//   for (const WinDataView& d : x.Data) kNames.Take(v, d.Name, d.Value);
//
// Later members overwrite earlier ones, as WinFields lookups let them.
template <size_t N>
class WinNameSet {
  static_assert(N > 0 && N <= 32);
  static constexpr size_t kSlots = 64;  // at least half empty: probes end

 public:
  consteval explicit WinNameSet(const std::array<std::string_view, N>& names) : names_(names) {
    slots_.fill(-1);
    for (size_t k = 0; k < N; ++k) {
      size_t h = hash(names[k]);
      while (slots_[h] >= 0) h = (h + 1) % kSlots;
      slots_[h] = static_cast<int8_t>(k);
    }
  }

  // The index of name in the set; -1 when it is not one (the empty name never is).
  int Find(std::string_view name) const {
    if (name.empty()) return -1;
    for (size_t h = hash(name);; h = (h + 1) % kSlots) {
      const int k = slots_[h];
      if (k < 0) return -1;
      if (names_[static_cast<size_t>(k)] == name) return k;
    }
  }

  void Take(std::array<std::string_view, N>& values, std::string_view name,
            std::string_view value) const {
    if (const int k = Find(name); k >= 0) values[static_cast<size_t>(k)] = value;
  }

 private:
  static constexpr size_t hash(std::string_view s) {
    if (s.empty()) return 0;
    auto b = [&](size_t i) { return static_cast<size_t>(static_cast<unsigned char>(s[i])); };
    return (s.size() * 11 + b(0) * 5 + b(s.size() / 2) * 3 + b(s.size() - 1)) % kSlots;
  }

  std::array<std::string_view, N> names_;
  std::array<int8_t, kSlots> slots_{};
};

// A value Windows writes for "nothing" is "-": usable means neither empty
// nor that.
inline bool winUsable(std::string_view v) { return !v.empty() && v != "-"; }

// The value of a data field; empty when the event has none of that name.
inline std::string_view winDataValue(const std::map<std::string, std::string>& data,
                                     const char* name) {
  auto it = data.find(name);
  return it == data.end() ? std::string_view() : std::string_view(it->second);
}

inline std::string_view winDataValue(const WinFields& data, const char* name) {
  return data.Get(name);
}

// Every complete <Event ...>...</Event> element of a text that carries the
// event namespace marker, each trimmed and in text order; empty otherwise.
// Elements do not overlap: an opening tag inside an element already taken
// starts no element of its own.
std::vector<std::string> ExtractWindowsEventXMLBodies(std::string_view text);
// The same extraction in its plain form: winEventOpenRe for the openings and
// a search for the end tag. ExtractWindowsEventXMLBodies has to agree with it.
std::vector<std::string> ExtractWindowsEventXMLBodiesPlain(std::string_view text);

// The first extracted event element, or the whole text trimmed.
std::string NormalizeWindowsEventXMLBody(std::string_view text);

// NormalizeWindowsEventXMLBody as a view of the text, without copying it.
std::string_view WindowsEventXMLBodyView(std::string_view text);

// True when the text holds nothing but event elements, <Events> wrappers and
// lines that are a single XML tag. `events` may carry an earlier extraction
// of the same text; when empty the text is extracted here.
//
// The rule removes each event text at its first occurrence in what is left,
// one after the other (IsWindowsEventXMLExportOnlyPlain, which copies the
// rest of the text at every removal). IsWindowsEventXMLExportOnly gives the
// same answer in one pass for the usual case, events found in order, and
// applies the rule otherwise: an export of thousands of events took
// seconds the plain way.
[[nodiscard]] bool IsWindowsEventXMLExportOnly(std::string_view text, std::vector<std::string> events);
[[nodiscard]] bool IsWindowsEventXMLExportOnlyPlain(std::string_view text,
                                                    std::vector<std::string> events);

// One key=value item of flat text: the key, the byte offset where it starts
// and the offset just after its "=".
struct WindowsKVToken {
  std::string key;
  size_t keyStart = 0;
  size_t valueStart = 0;
};

// Keys that start the text or follow white space, outside double quotes.
std::vector<WindowsKVToken> windowsKVTokens(std::string_view text);

// Each value runs from its "=" to the next key (spaces included), trimmed and
// stripped of surrounding double quotes; a repeated key keeps the last value.
std::map<std::string, std::string> parseWindowsKeyValues(std::string_view text);

// An RFC 3339 time in UTC; the zero time when the text is not one.
base::Time parseWinEventTime(std::string_view text);

// "DOMAIN\user", or just the user without a usable domain; empty without a
// usable user ("-" counts as absent).
std::string winAccount(std::string_view domain, std::string_view user);
// winAccount written into out, which keeps its room; false, with out left
// as it was, when the account is empty.
bool assignWinAccount(std::string& out, std::string_view domain, std::string_view user);

// A process id written in decimal or as 0x-prefixed hex; 0 when none.
int64_t parseWinPID(std::string_view text);

// The text of a top-level member of a decoded JSON object (dotted names are
// literal member names). Missing or null gives empty; integral numbers are
// written as integers; arrays and objects as compact JSON.
std::string stringValue(const nlohmann::json& obj, std::string_view name);

// Reads a JSON object whose members are all strings without escapes,
// integers of at most 18 digits, booleans or null, without building a tree.
// Each member goes into `out` as stringValue would render it (views of the
// text; null as empty; "-0" as "0"), later duplicates winning on lookup as
// in a decoded object. False for any other text, including valid JSON of
// another shape, which decodeJSONObject then reads in full.
[[nodiscard]] bool scanFlatJSONObject(std::string_view text, WinFields& out);

// The reader behind scanFlatJSONObject, handing each member to
// take(name, value) in text order instead of collecting them. Members
// handed over before it answers false are to be discarded.
template <typename Take>
[[nodiscard]] bool forEachFlatJSONMember(std::string_view text, Take take) {
  jsonScanner js(text);
  if (!js.Eat('{')) return false;
  if (!js.Eat('}')) {
    for (;;) {
      std::string_view key, value;
      if (!js.String(key) || !js.Eat(':')) return false;
      if (js.Peek('"')) {
        if (!js.String(value)) return false;
      } else if (js.Integer(value)) {
        // stringValue writes integers as they stand apart from the sign of zero.
        if (value == "-0") value = "0";
      } else if (js.Literal(value)) {
        if (value == "null") value = {};
      } else {
        return false;
      }
      take(key, value);
      if (js.Eat(',')) continue;
      if (!js.Eat('}')) return false;
      break;
    }
  }
  return js.AtEnd();
}

// Decodes text as one JSON object; empty when it is anything else. Invalid
// UTF-8 inside strings is read as U+FFFD rather than rejecting the object,
// as shippers occasionally forward such bytes from event fields.
[[nodiscard]] std::optional<nlohmann::json> decodeJSONObject(std::string_view text);

}  // namespace quillmarsh::parsers
