#include "parsers/windows_xml.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <utility>

#include <pugixml.hpp>

#include "base/regex.h"
#include "base/strings.h"
#include "parsers/common.h"
#include "parsers/json_scan.h"
#include "parsers/windows_xml_fast.h"

namespace quillmarsh::parsers {
namespace {

const RE2& winEventStructureLineRe() {
  static const RE2 re(R"(^</?[A-Za-z_][\w:.-]*(?:\s+[^>]*)?\s*/?>$)", base::ReOptions());
  return re;
}

constexpr std::string_view kEventClose = "</Event>";

bool hasInvalidUTF8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    auto [cp, n] = decodeRune(s, i);
    if (cp < 0) return true;
    i += n;
  }
  return false;
}

std::string replaceInvalidUTF8(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 16);
  for (size_t i = 0; i < s.size();) {
    auto [cp, n] = decodeRune(s, i);
    if (cp < 0) {
      out += "\xEF\xBF\xBD";
    } else {
      out.append(s.substr(i, n));
    }
    i += n;
  }
  return out;
}

std::string_view localName(std::string_view qname) {
  size_t colon = qname.rfind(':');
  return colon == std::string_view::npos ? qname : qname.substr(colon + 1);
}

pugi::xml_node childByLocalName(pugi::xml_node parent, std::string_view name) {
  for (pugi::xml_node n : parent.children()) {
    if (n.type() == pugi::node_element && localName(n.name()) == name) return n;
  }
  return {};
}

std::string attrByLocalName(pugi::xml_node node, std::string_view name) {
  for (pugi::xml_attribute a : node.attributes()) {
    if (localName(a.name()) == name) return a.value();
  }
  return {};
}

// The element's own character data (text and CDATA directly inside it),
// concatenated; text of nested elements is not part of it.
std::string ownText(pugi::xml_node node) {
  std::string out;
  for (pugi::xml_node n : node.children()) {
    if (n.type() == pugi::node_pcdata || n.type() == pugi::node_cdata) out += n.value();
  }
  return out;
}

// Entities decoded, line ends normalised, white-space-only text kept (values
// are never trimmed) and attribute values left as written.
constexpr unsigned kXMLParseFlags =
    pugi::parse_escapes | pugi::parse_eol | pugi::parse_cdata | pugi::parse_ws_pcdata;

bool loadXML(pugi::xml_document& doc, std::string_view text) {
  return static_cast<bool>(
      doc.load_buffer(text.data(), text.size(), kXMLParseFlags, pugi::encoding_utf8));
}

// Parses the document, ignoring whatever follows the root element's end tag:
// an event is complete once its root closes, and a decoder reading one
// element does not look further. pugixml parses the whole buffer, so when it
// fails after the root has closed, the text up to that end tag is parsed
// again on its own.
bool loadRootElement(pugi::xml_document& doc, std::string_view text) {
  pugi::xml_parse_result r =
      doc.load_buffer(text.data(), text.size(), kXMLParseFlags, pugi::encoding_utf8);
  if (r) return true;
  std::string root = doc.document_element().name();
  if (root.empty() || r.offset <= 0) return false;
  const size_t errAt = static_cast<size_t>(r.offset);
  // The last end tag of the root's name that closes before the error.
  const std::string close = "</" + root;
  size_t best = std::string_view::npos;
  for (size_t p = text.find(close); p != std::string_view::npos && p < errAt;
       p = text.find(close, p + 1)) {
    size_t q = p + close.size();
    while (q < text.size() && base::IsAsciiSpace(text[q])) ++q;
    if (q < text.size() && text[q] == '>' && q + 1 <= errAt) best = q + 1;
  }
  if (best == std::string_view::npos || best >= text.size()) return false;
  return loadXML(doc, text.substr(0, best));
}

}  // namespace

namespace {

// The nesting ceiling common JSON decoders keep. Deeper text is no event,
// and rendering such a member recursively would put the stack at risk.
constexpr int kMaxJSONDepth = 10000;

bool jsonDepthWithin(std::string_view s, int limit) {
  int depth = 0;
  bool inString = false;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (inString) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        inString = false;
      }
    } else if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      if (++depth > limit) return false;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return true;
}

// The shortest digits that read back to d, written out without an exponent
// (1e21 as 1000000000000000000000, 1.5e-7 as 0.00000015).
std::string formatShortestFixed(double d) {
  if (!std::isfinite(d)) return {};
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  if (res.ec != std::errc()) return {};
  std::string_view sci(buf, static_cast<size_t>(res.ptr - buf));  // [-]d[.ddd]e(+|-)xx
  std::string out;
  if (sci.front() == '-') {
    out += '-';
    sci.remove_prefix(1);
  }
  size_t e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e)) {
    if (c != '.') digits += c;
  }
  int exp = 0;
  (void)std::from_chars(sci.data() + e + (sci[e + 1] == '+' ? 2 : 1), sci.data() + sci.size(), exp);
  // The decimal point goes after digit number exp+1.
  int point = exp + 1;
  if (point <= 0) {
    out += "0.";
    out.append(static_cast<size_t>(-point), '0');
    out += digits;
  } else if (static_cast<size_t>(point) >= digits.size()) {
    out += digits;
    out.append(static_cast<size_t>(point) - digits.size(), '0');
  } else {
    out += digits.substr(0, static_cast<size_t>(point));
    out += '.';
    out += digits.substr(static_cast<size_t>(point));
  }
  return out;
}

std::string formatNumber(const nlohmann::json& v) {
  if (v.is_number_integer() && !v.is_number_unsigned()) return std::to_string(v.get<int64_t>());
  if (v.is_number_unsigned()) {
    uint64_t u = v.get<uint64_t>();
    if (u <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return std::to_string(u);
    return formatShortestFixed(static_cast<double>(u));
  }
  double d = v.get<double>();
  // -2^63 <= d < 2^63: the integral values an int64 holds.
  if (std::isfinite(d) && d == std::trunc(d) && d >= -9223372036854775808.0 &&
      d < 9223372036854775808.0) {
    return std::to_string(static_cast<int64_t>(d));
  }
  return formatShortestFixed(d);
}

}  // namespace

const RE2& winEventOpenRe() {
  static const RE2 re(R"(<Event(?:\s|>))", base::ReOptions());
  return re;
}

const RE2& winEventIDRe() {
  static const RE2 re(R"(EventID[=:]\s*(\d+))", base::ReOptions());
  return re;
}

namespace {
[[maybe_unused]] const bool kCompiled =
    (winEventIDRe(), winEventOpenRe(), winEventStructureLineRe(), true);
}  // namespace

void WinEventXMLView::clear() {
  ProviderName = EventID = SystemTime = Computer = Channel = {};
  Data.clear();
  scratch_.clear();
  full_.reset();
}

WinEventXML WinEventXMLView::ToOwned() const {
  WinEventXML out;
  out.System.Provider.Name = ProviderName;
  out.System.EventID = EventID;
  out.System.TimeCreated.SystemTime = SystemTime;
  out.System.Computer = Computer;
  out.System.Channel = Channel;
  out.EventData.Data.reserve(Data.size());
  for (const WinDataView& d : Data) {
    out.EventData.Data.push_back({std::string(d.Name), std::string(d.Value)});
  }
  return out;
}

bool decodeWinEventXMLView(std::string_view body, WinEventXMLView& out) {
  out.clear();
  const XMLText kind = ClassifyXMLText(body);
  if (kind == XMLText::kInvalid) return false;
  if (readPlainEventXML(body, kind == XMLText::kMarked, out)) return true;
  out.clear();
  out.full_ = parseWinEventXMLFully(body);
  if (!out.full_) return false;
  const WinEventXML& x = *out.full_;
  out.ProviderName = x.System.Provider.Name;
  out.EventID = x.System.EventID;
  out.SystemTime = x.System.TimeCreated.SystemTime;
  out.Computer = x.System.Computer;
  out.Channel = x.System.Channel;
  out.Data.reserve(x.EventData.Data.size());
  for (const WinEventDataField& f : x.EventData.Data) out.Data.push_back({f.Name, f.Value});
  return true;
}

std::optional<WinEventXML> scanWinEventXML(std::string_view body) {
  const XMLText kind = ClassifyXMLText(body);
  if (kind == XMLText::kInvalid) return std::nullopt;
  WinEventXMLView view;
  if (!readPlainEventXML(body, kind == XMLText::kMarked, view)) return std::nullopt;
  return view.ToOwned();
}

std::optional<WinEventXML> decodeWinEventXML(std::string_view body) {
  WinEventXMLView view;
  if (!decodeWinEventXMLView(body, view)) return std::nullopt;
  return view.ToOwned();
}

std::optional<WinEventXML> decodeWinEventXMLPlain(std::string_view body) {
  if (ClassifyXMLTextScalar(body) == XMLText::kInvalid) return std::nullopt;
  return parseWinEventXMLFully(body);
}

std::optional<WinEventXML> parseWinEventXMLFully(std::string_view body) {
  pugi::xml_document doc;
  if (!loadRootElement(doc, body)) return std::nullopt;
  pugi::xml_node root = doc.document_element();
  if (!root || localName(root.name()) != "Event") return std::nullopt;

  WinEventXML out;
  if (pugi::xml_node sys = childByLocalName(root, "System")) {
    out.System.Provider.Name = attrByLocalName(childByLocalName(sys, "Provider"), "Name");
    out.System.EventID = ownText(childByLocalName(sys, "EventID"));
    out.System.TimeCreated.SystemTime =
        attrByLocalName(childByLocalName(sys, "TimeCreated"), "SystemTime");
    out.System.Computer = ownText(childByLocalName(sys, "Computer"));
    out.System.Channel = ownText(childByLocalName(sys, "Channel"));
  }
  if (pugi::xml_node data = childByLocalName(root, "EventData")) {
    for (pugi::xml_node n : data.children()) {
      if (n.type() != pugi::node_element || localName(n.name()) != "Data") continue;
      out.EventData.Data.push_back({attrByLocalName(n, "Name"), ownText(n)});
    }
  }
  return out;
}

std::map<std::string, std::string> winEventDataMap(const WinEventData& data) {
  std::map<std::string, std::string> out;
  for (const WinEventDataField& f : data.Data) {
    if (!f.Name.empty()) out[f.Name] = f.Value;
  }
  return out;
}

WinFields::WinFields(const WinEventData& data) {
  items_.reserve(data.Data.size());
  for (const WinEventDataField& f : data.Data) Add(f.Name, f.Value);
}

WinFields::WinFields(const std::map<std::string, std::string>& data) {
  items_.reserve(data.size());
  for (const auto& [name, value] : data) Add(name, value);
}

namespace {

// Calls take(element) for every complete event element of a text carrying
// the namespace marker, in text order, until take returns false. An opening
// tag is "<Event" followed by a blank or ">"; the element ends at the first
// "</Event>" after it.
template <typename Take>
void forEachEventElement(std::string_view text, Take take) {
  static constexpr base::Needle kMarker(kWinEventNamespaceMarker);
  static constexpr base::Needle kOpenTag("<Event");
  constexpr std::string_view kOpen = "<Event";
  text = base::TrimSpace(text);
  if (text.empty() || base::Find(text, kMarker) == std::string_view::npos) return;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t start = base::Find(text, kOpenTag, pos);
    if (start == std::string_view::npos) return;
    size_t after = start + kOpen.size();
    if (after >= text.size()) return;
    char c = text[after];
    if (c != '>' && c != ' ' && c != '\t' && c != '\n' && c != '\r' && c != '\f') {
      pos = start + 1;
      continue;
    }
    size_t close = FindEventClose(text, start);
    // Without an end tag here there is none for any later opening either.
    if (close == std::string_view::npos) return;
    size_t end = close + kEventClose.size();
    if (!take(text.substr(start, end - start))) return;
    // An opening tag inside the element just taken would only yield a copy
    // of its tail; with many such tags the copies grow quadratically.
    pos = end;
  }
}

}  // namespace

std::vector<std::string> ExtractWindowsEventXMLBodiesPlain(std::string_view text) {
  std::vector<std::string> out;
  text = base::TrimSpace(text);
  if (text.empty() || text.find(kWinEventNamespaceMarker) == std::string_view::npos) return out;
  const re2::StringPiece input = base::SP(text);
  re2::StringPiece m;
  size_t pos = 0;
  while (pos < text.size() &&
         winEventOpenRe().Match(input, pos, text.size(), RE2::UNANCHORED, &m, 1)) {
    const size_t start = static_cast<size_t>(m.data() - text.data());
    const size_t close = text.find(kEventClose, start);
    if (close == std::string_view::npos) break;
    const size_t end = close + kEventClose.size();
    out.emplace_back(base::TrimSpace(text.substr(start, end - start)));
    pos = end;
  }
  return out;
}

std::vector<std::string> ExtractWindowsEventXMLBodies(std::string_view text) {
  std::vector<std::string> out;
  forEachEventElement(text, [&](std::string_view element) {
    out.emplace_back(element);
    return true;
  });
  return out;
}

std::string_view WindowsEventXMLBodyView(std::string_view text) {
  std::string_view body;
  forEachEventElement(text, [&](std::string_view element) {
    body = element;
    return false;
  });
  return body.empty() ? base::TrimSpace(text) : body;
}

std::string NormalizeWindowsEventXMLBody(std::string_view text) {
  return std::string(WindowsEventXMLBodyView(text));
}

namespace {

// Steps after the events are gone: without its wrapper tags, every line
// of what is left is blank or a single XML tag.
bool onlyStructureLinesLeft(std::string_view rest_in) {
  std::string rest = base::ReplaceAll(base::ReplaceAll(rest_in, "<Events>", ""), "</Events>", "");
  for (std::string_view line : base::Split(rest, "\n")) {
    line = base::TrimSpace(line);
    if (line.empty()) continue;
    if (!RE2::PartialMatch(base::SP(line), winEventStructureLineRe())) return false;
  }
  return true;
}

constexpr std::string_view kEventOpen = "<Event";

// The text as the rule sees it between removals: `front` holds what is left
// of the part already walked (removals made), `back` the rest of the text
// as it stands. Every place in front where "<Event" starts is kept in
// `opens`, since an event text can only occur where one does.
class RemovalWalk {
 public:
  explicit RemovalWalk(std::string_view text) : back_(text) {}

  // Removes the first occurrence of ev in front + back, as the rule does.
  // False when that occurrence starts in front: then the walk gives up and
  // the caller applies the rule itself (it never happens for text whose
  // events are removed in the order they were found).
  bool removeFirst(std::string_view ev) {
    for (size_t at : opens_) {
      if (occursAt(at, ev)) return false;
    }
    // Starts in the last five bytes of front, its "<Event" running on into
    // back (any earlier start has its "<Event" in opens_).
    const size_t tail = kEventOpen.size() - 1;
    for (size_t at = front_.size() > tail ? front_.size() - tail : 0; at < front_.size(); ++at) {
      if (occursAt(at, ev)) return false;
    }
    const size_t q = back_.find(ev);
    if (q == std::string_view::npos) return true;
    append(back_.substr(0, q));
    back_.remove_prefix(q + ev.size());
    return true;
  }

  std::string rest() const { return front_ + std::string(back_); }

 private:
  bool occursAt(size_t at, std::string_view ev) const {
    const std::string_view f = std::string_view(front_).substr(at);
    if (f.size() >= ev.size()) return f.substr(0, ev.size()) == ev;
    return ev.starts_with(f) && back_.starts_with(ev.substr(f.size()));
  }

  void append(std::string_view piece) {
    // An "<Event" may start up to five bytes before the old end.
    const size_t tail = kEventOpen.size() - 1;
    const size_t from = front_.size() > tail ? front_.size() - tail : 0;
    front_.append(piece);
    for (size_t at = front_.find(kEventOpen, from); at != std::string::npos;
         at = front_.find(kEventOpen, at + 1)) {
      if (opens_.empty() || opens_.back() < at) opens_.push_back(at);
    }
  }

  std::string front_;
  std::string_view back_;
  std::vector<size_t> opens_;
};

}  // namespace

bool IsWindowsEventXMLExportOnly(std::string_view text, std::vector<std::string> events) {
  if (events.empty()) events = ExtractWindowsEventXMLBodies(text);
  if (events.empty()) return false;
  RemovalWalk walk(text);
  for (const std::string& ev : events) {
    if (ev.empty()) continue;
    // Only an event text that opens like an event element is known to
    // occur nowhere but where "<Event" starts.
    if (!ev.starts_with(kEventOpen) || !walk.removeFirst(ev)) {
      return IsWindowsEventXMLExportOnlyPlain(text, std::move(events));
    }
  }
  return onlyStructureLinesLeft(walk.rest());
}

bool IsWindowsEventXMLExportOnlyPlain(std::string_view text, std::vector<std::string> events) {
  if (events.empty()) events = ExtractWindowsEventXMLBodies(text);
  if (events.empty()) return false;
  std::string rest(text);
  for (const std::string& ev : events) {
    if (ev.empty()) continue;
    size_t p = rest.find(ev);
    if (p != std::string::npos) rest.erase(p, ev.size());
  }
  return onlyStructureLinesLeft(rest);
}

namespace {

// The tokenizer proper: calls emit(keyStart, keyEnd, valueStart) for every
// key=value item, so the map can be built without first collecting tokens.
template <typename Emit>
void scanWindowsKV(std::string_view text, Emit emit) {
  auto isKeyChar = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
  };
  auto isSep = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  bool inQuote = false;
  size_t i = 0;
  while (i < text.size()) {
    char c = text[i];
    if (c == '"') {
      inQuote = !inQuote;
      ++i;
      continue;
    }
    if (inQuote || (i > 0 && !isSep(text[i - 1])) || !isKeyChar(c)) {
      ++i;
      continue;
    }
    size_t j = i + 1;
    while (j < text.size() && isKeyChar(text[j])) ++j;
    if (j < text.size() && text[j] == '=') {
      emit(i, j, j + 1);
      i = j + 1;
      continue;
    }
    ++i;
  }
}

}  // namespace

std::vector<WindowsKVToken> windowsKVTokens(std::string_view text) {
  std::vector<WindowsKVToken> out;
  scanWindowsKV(text, [&](size_t keyStart, size_t keyEnd, size_t valueStart) {
    out.push_back({std::string(text.substr(keyStart, keyEnd - keyStart)), keyStart, valueStart});
  });
  return out;
}

std::map<std::string, std::string> parseWindowsKeyValues(std::string_view text) {
  std::map<std::string, std::string> out;
  std::string_view key;
  size_t valueStart = std::string_view::npos;
  // Each value ends where the next key starts, so a value is stored once the
  // following key (or the end of the text) is known.
  auto store = [&](size_t end) {
    if (valueStart == std::string_view::npos) return;
    std::string_view v =
        base::Trim(base::TrimSpace(text.substr(valueStart, end - valueStart)), "\"");
    out[std::string(key)].assign(v);
  };
  scanWindowsKV(text, [&](size_t keyStart, size_t keyEnd, size_t nextValueStart) {
    store(keyStart);
    key = text.substr(keyStart, keyEnd - keyStart);
    valueStart = nextValueStart;
  });
  store(text.size());
  return out;
}

base::Time parseWinEventTime(std::string_view text) {
  text = base::TrimSpace(text);
  if (text.empty()) return {};
  std::optional<base::Time> t = base::Time::ParseRFC3339(text);
  return t ? t->UTC() : base::Time{};
}

std::string winAccount(std::string_view domain, std::string_view user) {
  std::string out;
  assignWinAccount(out, domain, user);
  return out;
}

bool assignWinAccount(std::string& out, std::string_view domain, std::string_view user) {
  domain = trimField(domain);
  user = trimField(user);
  if (user.empty() || user == "-") return false;
  if (domain.empty() || domain == "-") {
    out.assign(user);
  } else {
    out.assign(domain).append(1, '\\').append(user);
  }
  return true;
}

int64_t parseWinPID(std::string_view text) {
  text = trimField(text);
  if (text.empty() || text == "-") return 0;
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    std::string_view hex = text.substr(2);
    bool neg = false;
    if (!hex.empty() && (hex[0] == '+' || hex[0] == '-')) {
      neg = hex[0] == '-';
      hex.remove_prefix(1);
    }
    int64_t v = 0;
    auto res = std::from_chars(hex.data(), hex.data() + hex.size(), v, 16);
    // from_chars would take a second sign; a number has at most one.
    if (!hex.empty() && hex[0] != '-' && res.ec == std::errc() &&
        res.ptr == hex.data() + hex.size()) {
      if (neg) v = -v;
      if (v >= std::numeric_limits<int32_t>::min() && v <= std::numeric_limits<int32_t>::max()) {
        return v;
      }
    }
  }
  return parsers::atoi(text);
}

std::string stringValue(const nlohmann::json& obj, std::string_view name) {
  if (!obj.is_object()) return {};
  auto it = obj.find(std::string(name));
  if (it == obj.end()) return {};
  const nlohmann::json& v = *it;
  switch (v.type()) {
    case nlohmann::json::value_t::null:
      return {};
    case nlohmann::json::value_t::string:
      return v.get_ref<const std::string&>();
    case nlohmann::json::value_t::boolean:
      return v.get<bool>() ? "true" : "false";
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
    case nlohmann::json::value_t::number_float:
      return formatNumber(v);
    default: {
      std::string s = v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
      return std::string(base::TrimSpace(base::Trim(s, "\"")));
    }
  }
}

bool scanFlatJSONObject(std::string_view s, WinFields& out) {
  out.Clear();
  return forEachFlatJSONMember(s, [&](std::string_view key, std::string_view value) {
    out.Add(key, value);
  });
}

std::optional<nlohmann::json> decodeJSONObject(std::string_view text) {
  if (!jsonDepthWithin(text, kMaxJSONDepth)) return std::nullopt;
  nlohmann::json j = nlohmann::json::parse(text.begin(), text.end(), nullptr, false);
  if (j.is_discarded() && hasInvalidUTF8(text)) {
    std::string clean = replaceInvalidUTF8(text);
    j = nlohmann::json::parse(clean, nullptr, false);
  }
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  return j;
}

}  // namespace quillmarsh::parsers
