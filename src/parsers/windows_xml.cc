#include "parsers/windows_xml.h"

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

namespace quillmarsh::parsers {
namespace {

const RE2& winEventStructureLineRe() {
  static const RE2 re(R"(^</?[A-Za-z_][\w:.-]*(?:\s+[^>]*)?\s*/?>$)", base::ReOptions());
  return re;
}

constexpr std::string_view kEventClose = "</Event>";

// XML 1.0 allows only these characters; a conforming decoder rejects a
// document holding anything else (NUL and most control bytes) or bytes that
// are not UTF-8. pugixml does not check this itself.
bool isXMLChar(int32_t cp) {
  return cp == 0x09 || cp == 0x0A || cp == 0x0D || (cp >= 0x20 && cp <= 0xD7FF) ||
         (cp >= 0xE000 && cp <= 0xFFFD) || (cp >= 0x10000 && cp <= 0x10FFFF);
}

bool isXMLText(std::string_view s) {
  constexpr uint64_t kHigh = 0x8080808080808080ULL;
  constexpr uint64_t kSpace = 0x2020202020202020ULL;
  for (size_t i = 0; i < s.size();) {
    // Eight printable ASCII bytes at once: no byte has its top bit set and
    // none is below 0x20 (subtracting 0x20 then borrows into the top bit).
    if (i + 8 <= s.size()) {
      uint64_t w;
      std::memcpy(&w, s.data() + i, 8);
      if (((w | (w - kSpace)) & kHigh) == 0) {
        i += 8;
        continue;
      }
    }
    auto [cp, n] = decodeRune(s, i);
    if (!isXMLChar(cp)) return false;
    i += n;
  }
  return true;
}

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

bool isXMLSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Names the fast reader takes: ASCII only, which the full parser reads the
// same way; any other byte in a name sends the document to the full parser.
constexpr bool isNameStart(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }

constexpr auto kNameChars = [] {
  std::array<bool, 256> t{};
  for (int c = 0; c < 256; ++c) {
    t[static_cast<size_t>(c)] = isNameStart(static_cast<char>(c)) || (c >= '0' && c <= '9') ||
                                c == '-' || c == '.' || c == ':';
  }
  return t;
}();

bool isNameChar(char c) { return kNameChars[static_cast<unsigned char>(c)]; }

// The end of the name starting at s[i].
size_t nameEnd(std::string_view s, size_t i) {
  while (i < s.size() && isNameChar(s[i])) ++i;
  return i;
}

void appendUTF8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Decodes the reference at s[i] ('&') onto out and moves i past it: one of
// the five named entities, or "&#digits;" / "&#xhex;" naming a character XML
// allows. False for anything else (unknown names, "&#X", overlong or
// forbidden numbers), whose treatment is left to the full parser.
bool decodeReference(std::string_view s, size_t& i, std::string& out) {
  static constexpr std::pair<std::string_view, char> kNamed[] = {
      {"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&apos;", '\''}};
  std::string_view r = s.substr(i);
  for (const auto& [name, ch] : kNamed) {
    if (r.starts_with(name)) {
      out += ch;
      i += name.size();
      return true;
    }
  }
  if (!r.starts_with("&#")) return false;
  size_t k = 2;
  uint32_t base = 10;
  if (k < r.size() && r[k] == 'x') {
    base = 16;
    ++k;
  }
  const size_t first = k;
  uint32_t cp = 0;
  for (; k < r.size() && k - first < 8; ++k) {
    char c = r[k];
    uint32_t d;
    if (c >= '0' && c <= '9') {
      d = static_cast<uint32_t>(c - '0');
    } else if (base == 16 && (c | 0x20) >= 'a' && (c | 0x20) <= 'f') {
      d = static_cast<uint32_t>((c | 0x20) - 'a' + 10);
    } else {
      break;
    }
    cp = cp * base + d;
  }
  if (k == first || k >= r.size() || r[k] != ';' || !isXMLChar(static_cast<int32_t>(cp))) {
    return false;
  }
  appendUTF8(out, cp);
  i += k + 1;
  return true;
}

// Appends character data with its references decoded. A carriage return
// would need line-end normalisation, left to the full parser.
bool appendDecoded(std::string_view raw, std::string& out) {
  if (raw.find('\r') != std::string_view::npos) return false;
  size_t i = 0;
  for (size_t amp = raw.find('&'); amp != std::string_view::npos; amp = raw.find('&', i)) {
    out.append(raw.substr(i, amp - i));
    i = amp;
    if (!decodeReference(raw, i, out)) return false;
  }
  out.append(raw.substr(i));
  return true;
}

// Name equality with the length test first: most names differ in length.
bool sameName(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size()) == 0;
}

// What an element is to the event: the fields live in direct children of
// the first <System> and <EventData> of the root.
enum class xmlRole : uint8_t {
  kOther,
  kRoot,
  kSystem,
  kEventData,
  kProvider,
  kEventID,
  kTimeCreated,
  kComputer,
  kChannel,
  kData,
};

struct xmlFrame {
  std::string_view name;
  xmlRole role;
};

// The fast reader proper; the text is already known to hold only
// characters XML allows.
std::optional<winEventXML> scanValidXML(std::string_view s) {
  const size_t n = s.size();
  if (n < 2 || s[0] != '<') return std::nullopt;
  winEventXML out;
  std::vector<xmlFrame> stack;
  stack.reserve(8);
  // The first element of each name is the one read, as the full parser's
  // lookups take the first match.
  bool seenSystem = false, seenEventData = false, seenProvider = false, seenEventID = false,
       seenTime = false, seenComputer = false, seenChannel = false;
  auto first = [](bool& seen) {
    bool was = seen;
    seen = true;
    return !was;
  };
  auto roleOf = [&](std::string_view name) {
    std::string_view ln = localName(name);
    if (stack.empty()) return sameName(ln, "Event") ? xmlRole::kRoot : xmlRole::kOther;
    switch (stack.back().role) {
      case xmlRole::kRoot:
        if (sameName(ln, "System") && first(seenSystem)) return xmlRole::kSystem;
        if (sameName(ln, "EventData") && first(seenEventData)) {
          out.EventData.Data.reserve(32);  // the size of a typical event, in one allocation
          return xmlRole::kEventData;
        }
        return xmlRole::kOther;
      case xmlRole::kSystem:
        if (sameName(ln, "Provider") && first(seenProvider)) return xmlRole::kProvider;
        if (sameName(ln, "EventID") && first(seenEventID)) return xmlRole::kEventID;
        if (sameName(ln, "TimeCreated") && first(seenTime)) return xmlRole::kTimeCreated;
        if (sameName(ln, "Computer") && first(seenComputer)) return xmlRole::kComputer;
        if (sameName(ln, "Channel") && first(seenChannel)) return xmlRole::kChannel;
        return xmlRole::kOther;
      case xmlRole::kEventData:
        return sameName(ln, "Data") ? xmlRole::kData : xmlRole::kOther;
      default:
        return xmlRole::kOther;
    }
  };
  auto textTarget = [&](xmlRole role) -> std::string* {
    switch (role) {
      case xmlRole::kEventID:
        return &out.System.EventID;
      case xmlRole::kComputer:
        return &out.System.Computer;
      case xmlRole::kChannel:
        return &out.System.Channel;
      case xmlRole::kData:
        return &out.EventData.Data.back().Value;
      default:
        return nullptr;
    }
  };

  size_t i = 0;  // at a '<' on every turn
  for (;;) {
    if (i + 1 >= n) return std::nullopt;
    size_t j = i + 1;
    if (s[j] == '/') {
      size_t start = ++j;
      j = nameEnd(s, j);
      if (stack.empty() || !sameName(s.substr(start, j - start), stack.back().name)) {
        return std::nullopt;
      }
      while (j < n && isXMLSpace(s[j])) ++j;
      if (j >= n || s[j] != '>') return std::nullopt;
      i = j + 1;
      stack.pop_back();
      if (stack.empty()) break;
    } else if (isNameStart(s[j])) {
      size_t start = j;
      j = nameEnd(s, j);
      std::string_view name = s.substr(start, j - start);
      xmlRole role = roleOf(name);
      if (stack.empty() && role != xmlRole::kRoot) return std::nullopt;
      std::string* attrOut = nullptr;
      std::string_view attrWant;
      if (role == xmlRole::kProvider) {
        attrOut = &out.System.Provider.Name, attrWant = "Name";
      } else if (role == xmlRole::kTimeCreated) {
        attrOut = &out.System.TimeCreated.SystemTime, attrWant = "SystemTime";
      } else if (role == xmlRole::kData) {
        out.EventData.Data.emplace_back();
        attrOut = &out.EventData.Data.back().Name, attrWant = "Name";
      }
      bool selfClosing = false;
      for (;;) {
        if (j >= n) return std::nullopt;
        if (s[j] == '>') {
          ++j;
          break;
        }
        if (s[j] == '/') {
          if (j + 1 >= n || s[j + 1] != '>') return std::nullopt;
          j += 2;
          selfClosing = true;
          break;
        }
        // Attributes are set apart by white space.
        if (!isXMLSpace(s[j])) return std::nullopt;
        while (j < n && isXMLSpace(s[j])) ++j;
        if (j >= n) return std::nullopt;
        if (s[j] == '>' || s[j] == '/') continue;
        if (!isNameStart(s[j])) return std::nullopt;
        size_t nameStart = j;
        j = nameEnd(s, j);
        std::string_view attrName = s.substr(nameStart, j - nameStart);
        while (j < n && isXMLSpace(s[j])) ++j;
        if (j >= n || s[j] != '=') return std::nullopt;
        ++j;
        while (j < n && isXMLSpace(s[j])) ++j;
        if (j >= n || (s[j] != '"' && s[j] != '\'')) return std::nullopt;
        const char quote = s[j++];
        size_t valueStart = j;
        j = s.find(quote, j);
        if (j == std::string_view::npos) return std::nullopt;
        std::string_view raw = s.substr(valueStart, j - valueStart);
        if (raw.find('<') != std::string_view::npos) return std::nullopt;
        ++j;
        if (attrOut != nullptr && sameName(localName(attrName), attrWant)) {
          if (!appendDecoded(raw, *attrOut)) return std::nullopt;
          attrOut = nullptr;  // the first such attribute counts
        }
      }
      i = j;
      if (!selfClosing) {
        stack.push_back({name, role});
      } else if (stack.empty()) {
        break;  // a root with no content
      }
    } else {
      // Comments, CDATA, declarations, processing instructions and flaws.
      return std::nullopt;
    }
    // Character data up to the next tag; only the fields' own text is kept.
    size_t lt = s.find('<', i);
    if (lt == std::string_view::npos) return std::nullopt;
    if (std::string* target = textTarget(stack.back().role); target != nullptr && lt > i) {
      if (!appendDecoded(s.substr(i, lt - i), *target)) return std::nullopt;
    }
    i = lt;
  }
  // Blanks may follow the root; anything else is left to the full parser.
  for (; i < n; ++i) {
    if (!isXMLSpace(s[i])) return std::nullopt;
  }
  return out;
}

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

const RE2& winEventIDRe() {
  static const RE2 re(R"(EventID[=:]\s*(\d+))", base::ReOptions());
  return re;
}

namespace {
[[maybe_unused]] const bool kCompiled =
    (winEventIDRe(), winEventStructureLineRe(), true);
}  // namespace

std::optional<winEventXML> scanWinEventXML(std::string_view body) {
  if (!isXMLText(body)) return std::nullopt;
  return scanValidXML(body);
}

std::optional<winEventXML> decodeWinEventXML(std::string_view body) {
  if (!isXMLText(body)) return std::nullopt;
  if (std::optional<winEventXML> x = scanValidXML(body)) return x;
  return parseWinEventXMLFully(body);
}

std::optional<winEventXML> parseWinEventXMLFully(std::string_view body) {
  pugi::xml_document doc;
  if (!loadRootElement(doc, body)) return std::nullopt;
  pugi::xml_node root = doc.document_element();
  if (!root || localName(root.name()) != "Event") return std::nullopt;

  winEventXML out;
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

std::map<std::string, std::string> winEventDataMap(const winEventData& data) {
  std::map<std::string, std::string> out;
  for (const winEventDataField& f : data.Data) {
    if (!f.Name.empty()) out[f.Name] = f.Value;
  }
  return out;
}

winFields::winFields(const winEventData& data) {
  items_.reserve(data.Data.size());
  for (const winEventDataField& f : data.Data) Add(f.Name, f.Value);
}

winFields::winFields(const std::map<std::string, std::string>& data) {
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
  text = base::TrimSpace(text);
  if (text.empty() || text.find(kWinEventNamespaceMarker) == std::string_view::npos) return;
  constexpr std::string_view kOpen = "<Event";
  size_t pos = 0;
  while (pos < text.size()) {
    size_t start = text.find(kOpen, pos);
    if (start == std::string_view::npos) return;
    size_t after = start + kOpen.size();
    if (after >= text.size()) return;
    char c = text[after];
    if (c != '>' && c != ' ' && c != '\t' && c != '\n' && c != '\r' && c != '\f') {
      pos = start + 1;
      continue;
    }
    size_t close = text.find(kEventClose, start);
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

bool IsWindowsEventXMLExportOnly(std::string_view text, std::vector<std::string> events) {
  if (events.empty()) events = ExtractWindowsEventXMLBodies(text);
  if (events.empty()) return false;
  std::string rest(text);
  for (const std::string& ev : events) {
    if (ev.empty()) continue;
    size_t p = rest.find(ev);
    if (p != std::string::npos) rest.erase(p, ev.size());
  }
  rest = base::ReplaceAll(rest, "<Events>", "");
  rest = base::ReplaceAll(rest, "</Events>", "");
  for (std::string_view line : base::Split(rest, "\n")) {
    line = base::TrimSpace(line);
    if (line.empty()) continue;
    if (!RE2::PartialMatch(base::SP(line), winEventStructureLineRe())) return false;
  }
  return true;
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

std::vector<windowsKVToken> windowsKVTokens(std::string_view text) {
  std::vector<windowsKVToken> out;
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
  domain = base::TrimSpace(domain);
  user = base::TrimSpace(user);
  if (user.empty() || user == "-") return {};
  if (domain.empty() || domain == "-") return std::string(user);
  std::string out(domain);
  out += '\\';
  out += user;
  return out;
}

int64_t parseWinPID(std::string_view text) {
  text = base::TrimSpace(text);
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

bool scanFlatJSONObject(std::string_view s, winFields& out) {
  out.Clear();
  jsonScanner js(s);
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
      out.Add(key, value);
      if (js.Eat(',')) continue;
      if (!js.Eat('}')) return false;
      break;
    }
  }
  return js.AtEnd();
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
