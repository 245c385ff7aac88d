// The hand reader of event XML and the byte scans it runs on. Measured on
// the benchmark mix, reading events with pugixml alone makes ProcessLine
// about a tenth slower over all and the Windows families nearly twice as
// slow, so the plain shape the event log writes is read here and every
// other document is left to pugixml (parseWinEventXMLFully). Each vector
// scan has a plain byte loop beside it (the *Scalar functions) that the
// tests hold it against.
#include "parsers/windows_xml_fast.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <utility>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "parsers/common.h"

namespace quillmarsh::parsers {
namespace {

constexpr std::string_view kEventClose = "</Event>";

// XML 1.0 allows only these characters; a conforming decoder rejects a
// document holding anything else (NUL and most control bytes) or bytes that
// are not UTF-8. pugixml does not check this itself.
bool isXMLChar(int32_t cp) {
  return cp == 0x09 || cp == 0x0A || cp == 0x0D || (cp >= 0x20 && cp <= 0xD7FF) ||
         (cp >= 0xE000 && cp <= 0xFFFD) || (cp >= 0x10000 && cp <= 0x10FFFF);
}

// The byte-at-a-time check, from i to the end of s or, with stop set, until
// the character that starts at or after stop; i ends where it stopped.
bool checkXMLChars(std::string_view s, size_t& i, size_t stop, bool& marked) {
  while (i < stop) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c < 0x80) {
      marked |= c == '&';
      ++i;
      continue;
    }
    auto [cp, n] = decodeRune(s, i);
    if (!isXMLChar(cp)) return false;
    marked |= c == '\r';
    i += n;
  }
  return true;
}

}  // namespace

XMLText ClassifyXMLText(std::string_view s) {
  bool marked = false;
  size_t i = 0;
#if defined(__SSE2__)
  if (simd::Enabled()) {  // QM_SIMD=off takes the byte loop below
    const __m128i space = _mm_set1_epi8(0x20);
    const __m128i amp = _mm_set1_epi8('&');
    while (i + 16 <= s.size()) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s.data() + i));
      // Signed: bytes from 0x80 on are negative, so they count as below 0x20
      // too and go to the byte-at-a-time check with the control bytes.
      const __m128i low = _mm_cmplt_epi8(v, space);
      const __m128i hit = _mm_or_si128(low, _mm_cmpeq_epi8(v, amp));
      if (_mm_movemask_epi8(hit) == 0) {
        i += 16;
        continue;
      }
      marked |= _mm_movemask_epi8(_mm_cmpeq_epi8(v, amp)) != 0;
      const int odd = _mm_movemask_epi8(low);
      if (odd == 0) {
        i += 16;
        continue;
      }
      // A character may run past the block; the next block starts after it.
      i += static_cast<size_t>(__builtin_ctz(static_cast<unsigned>(odd)));
      if (!checkXMLChars(s, i, std::min(s.size(), i + 16), marked)) return XMLText::kInvalid;
    }
  }
#endif
  if (!checkXMLChars(s, i, s.size(), marked)) return XMLText::kInvalid;
  return marked ? XMLText::kMarked : XMLText::kPlain;
}

XMLText ClassifyXMLTextScalar(std::string_view s) {
  bool marked = false;
  size_t i = 0;
  if (!checkXMLChars(s, i, s.size(), marked)) return XMLText::kInvalid;
  return marked ? XMLText::kMarked : XMLText::kPlain;
}

namespace {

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

size_t nameEndScalar(std::string_view s, size_t i) {
  while (i < s.size() && isNameChar(s[i])) ++i;
  return i;
}

// The end of the name starting at s[i]. Sixteen bytes a step: the names of
// an event make up a good part of its bytes.
[[gnu::always_inline]] inline size_t nameEnd(std::string_view s, size_t i) {
#if defined(__SSE2__)
  if (simd::Enabled()) {  // QM_SIMD=off takes the byte loop below
    // A byte is in [lo, lo + width) when, offset by 128 - lo, it is below
    // width - 128 as a signed byte.
    auto inRange = [](__m128i v, char lo, int width) {
      return _mm_cmplt_epi8(_mm_add_epi8(v, _mm_set1_epi8(static_cast<char>(128 - lo))),
                            _mm_set1_epi8(static_cast<char>(width - 128)));
    };
    while (i + 16 <= s.size()) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s.data() + i));
      // Setting 0x20 folds the capitals onto the small letters and nothing
      // else onto them.
      __m128i ok =
          _mm_or_si128(inRange(_mm_or_si128(v, _mm_set1_epi8(0x20)), 'a', 26), inRange(v, '0', 10));
      ok = _mm_or_si128(ok, _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('_')),
                                         _mm_cmpeq_epi8(v, _mm_set1_epi8('.'))));
      ok = _mm_or_si128(ok, _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8(':')),
                                         _mm_cmpeq_epi8(v, _mm_set1_epi8('-'))));
      const unsigned stop = ~static_cast<unsigned>(_mm_movemask_epi8(ok)) & 0xFFFFu;
      if (stop != 0) return i + static_cast<size_t>(__builtin_ctz(stop));
      i += 16;
    }
  }
#endif
  return nameEndScalar(s, i);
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

// Whether the part of a qualified name after its last colon is local
// (which holds no colon): the name ends in it, right after a colon or
// nothing. Cheaper than cutting the local part off first.
bool hasLocalName(std::string_view name, std::string_view local) {
  return name.size() >= local.size() &&
         scan::SameBytes(name.data() + name.size() - local.size(), local.data(), local.size()) &&
         (name.size() == local.size() || name[name.size() - local.size() - 1] == ':');
}

// hasLocalName with a literal, whose known length lets the compiler compare
// in place.
template <size_t N>
bool isName(std::string_view name, const char (&lit)[N]) {
  constexpr size_t k = N - 1;
  return name.size() >= k && std::memcmp(name.data() + name.size() - k, lit, k) == 0 &&
         (name.size() == k || name[name.size() - k - 1] == ':');
}

// The first position from i on holding quote or '<' (the end of s when
// there is none): the end of an attribute value, or the flaw of a '<' in it.
size_t quoteOrTagEndScalar(std::string_view s, size_t i, char quote) {
  while (i < s.size() && s[i] != quote && s[i] != '<') ++i;
  return i;
}

[[gnu::always_inline]] inline size_t quoteOrTagEnd(std::string_view s, size_t i, char quote) {
#if defined(__SSE2__)
  if (simd::Enabled()) {  // QM_SIMD=off takes the byte loop below
    const __m128i q = _mm_set1_epi8(quote);
    const __m128i lt = _mm_set1_epi8('<');
    while (i + 16 <= s.size()) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s.data() + i));
      const int mask = _mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(v, q), _mm_cmpeq_epi8(v, lt)));
      if (mask != 0) return i + static_cast<size_t>(__builtin_ctz(static_cast<unsigned>(mask)));
      i += 16;
    }
  }
#endif
  return quoteOrTagEndScalar(s, i, quote);
}

// Most of an event is its data fields, written <Data Name="...">: for that
// exact tag, the position of the quote that closes the name (right before
// the '>'); 0 for any other text at s[i], which the general path reads.
constexpr std::string_view kDataOpen = "<Data Name=\"";
constexpr std::string_view kDataClose = "</Data>";

size_t plainDataOpenQuote(std::string_view s, size_t i) {
  if (s.size() - i <= kDataOpen.size() ||
      !scan::SameBytes(s.data() + i, kDataOpen.data(), kDataOpen.size())) {
    return 0;
  }
  const size_t quote = quoteOrTagEnd(s, i + kDataOpen.size(), '"');
  if (quote + 1 >= s.size() || s[quote] != '"' || s[quote + 1] != '>') return 0;
  return quote;
}

// What an element is to the event: the fields live in direct children of
// the first <System> and <EventData> of the root.
enum class XMLRole : uint8_t {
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

}  // namespace

size_t XMLNameEnd(std::string_view s, size_t i) { return nameEnd(s, i); }
size_t XMLNameEndScalar(std::string_view s, size_t i) { return nameEndScalar(s, i); }
size_t QuoteOrTagEnd(std::string_view s, size_t i, char quote) { return quoteOrTagEnd(s, i, quote); }
size_t QuoteOrTagEndScalar(std::string_view s, size_t i, char quote) {
  return quoteOrTagEndScalar(s, i, quote);
}

// The fast reader for the shape the event log writes: one element tree of
// plain tags and quoted attributes, the five named entities and character
// references, nothing after the root but blanks. It declines (Read answers
// false) whenever the text holds anything else (comments, CDATA, processing
// instructions, a declaration, carriage returns in a value it reads, unusual
// references, names outside ASCII, nesting deeper than it keeps track of, or
// a flaw); the full parser then reads the text, so the result never depends
// on which of the two read it. The text must already be known to hold only
// characters XML allows.
class WinXMLReader {
 public:
  WinXMLReader(std::string_view s, bool marked, WinEventXMLView& out)
      : s_(s), marked_(marked), out_(out) {}

  bool Read();

 private:
  static constexpr size_t kMaxDepth = 32;

  // Sets slot to raw's character data, or appends it to what the slot holds.
  bool put(std::string_view& slot, std::string_view raw);
  // Room in the scratch buffer, which never grows: the views into it stay
  // valid. Decoded text is never longer than its source, so a buffer the
  // size of the body always has room; the test only guards that reasoning.
  bool reserve(size_t n) {
    if (out_.scratch_.capacity() < s_.size()) out_.scratch_.reserve(s_.size());
    return out_.scratch_.size() + n <= out_.scratch_.capacity();
  }
  std::string_view* textSlot(XMLRole role) {
    switch (role) {
      case XMLRole::kEventID:
        return &out_.EventID;
      case XMLRole::kComputer:
        return &out_.Computer;
      case XMLRole::kChannel:
        return &out_.Channel;
      case XMLRole::kData:
        return &out_.Data.back().Value;
      default:
        return nullptr;
    }
  }
  // The role of an element of that name at that depth under parent.
  XMLRole roleOf(std::string_view name, size_t depth, XMLRole parent);

  std::string_view s_;
  bool marked_;
  WinEventXMLView& out_;
  // The first element of each name is the one read, as the full parser's
  // lookups take the first match.
  bool seenSystem_ = false, seenEventData_ = false, seenProvider_ = false, seenEventID_ = false,
       seenTime_ = false, seenComputer_ = false, seenChannel_ = false;
};

namespace {

bool first(bool& seen) {
  const bool was = seen;
  seen = true;
  return !was;
}

}  // namespace

XMLRole WinXMLReader::roleOf(std::string_view name, size_t depth, XMLRole parent) {
  if (depth == 0) return isName(name, "Event") ? XMLRole::kRoot : XMLRole::kOther;
  switch (parent) {
    case XMLRole::kRoot:
      if (isName(name, "System") && first(seenSystem_)) return XMLRole::kSystem;
      if (isName(name, "EventData") && first(seenEventData_)) {
        out_.Data.reserve(32);  // the size of a typical event, in one allocation
        return XMLRole::kEventData;
      }
      return XMLRole::kOther;
    case XMLRole::kSystem:
      if (isName(name, "Provider") && first(seenProvider_)) return XMLRole::kProvider;
      if (isName(name, "EventID") && first(seenEventID_)) return XMLRole::kEventID;
      if (isName(name, "TimeCreated") && first(seenTime_)) return XMLRole::kTimeCreated;
      if (isName(name, "Computer") && first(seenComputer_)) return XMLRole::kComputer;
      if (isName(name, "Channel") && first(seenChannel_)) return XMLRole::kChannel;
      return XMLRole::kOther;
    case XMLRole::kEventData:
      return isName(name, "Data") ? XMLRole::kData : XMLRole::kOther;
    default:
      return XMLRole::kOther;
  }
}

bool WinXMLReader::put(std::string_view& slot, std::string_view raw) {
  // A carriage return would need line-end normalisation, left to the full
  // parser; references are decoded into the scratch buffer.
  const bool refs = marked_ && std::memchr(raw.data(), '&', raw.size()) != nullptr;
  if (marked_ && std::memchr(raw.data(), '\r', raw.size()) != nullptr) return false;
  if (slot.empty() && !refs) {
    slot = raw;
    return true;
  }
  std::string& buf = out_.scratch_;
  // The slot's text moves to the end of the buffer unless it already ends
  // there (a value split by child elements grows in place).
  const bool atEnd = !slot.empty() && slot.data() + slot.size() == buf.data() + buf.size();
  if (!reserve(atEnd ? raw.size() : slot.size() + raw.size())) return false;
  if (!atEnd) buf.append(slot);
  const size_t start = buf.size() - slot.size();
  size_t i = 0;
  for (size_t amp = raw.find('&'); amp != std::string_view::npos; amp = raw.find('&', i)) {
    buf.append(raw.substr(i, amp - i));
    i = amp;
    if (!decodeReference(raw, i, buf)) return false;
  }
  buf.append(raw.substr(i));
  slot = std::string_view(buf).substr(start);
  return true;
}

bool WinXMLReader::Read() {
  const std::string_view s = s_;
  const size_t n = s.size();
  if (n < 2 || s[0] != '<') return false;
  struct Frame {
    std::string_view name;
    XMLRole role;
  };
  std::array<Frame, kMaxDepth> stack;
  size_t depth = 0;

  size_t i = 0;  // at a '<' on every turn
  for (;;) {
    if (i + 1 >= n) return false;
    size_t j = i + 1;
    size_t nameClose = 0;
    if (depth != 0 && stack[depth - 1].role == XMLRole::kEventData &&
        (nameClose = plainDataOpenQuote(s, i)) != 0) {
      // What the general path below makes of such a tag, without its
      // name and attribute scans: a field with its name.
      out_.Data.emplace_back();
      const size_t tagStart = i;
      const size_t nameStart = i + kDataOpen.size();
      const std::string_view raw(s.data() + nameStart, nameClose - nameStart);
      if (!marked_) {
        out_.Data.back().Name = raw;
      } else if (!put(out_.Data.back().Name, raw)) {
        return false;
      }
      i = nameClose + 2;
      // A value right up to "</Data>" is the field's whole text, and the
      // element ends there; anything else is read by the general path.
      const size_t end = i < n ? scan::FindByte(s, i, '<') : std::string_view::npos;
      if (end != std::string_view::npos && n - end >= kDataClose.size() &&
          scan::SameBytes(s.data() + end, kDataClose.data(), kDataClose.size())) {
        if (end != i) {
          std::string_view& value = out_.Data.back().Value;
          const std::string_view text(s.data() + i, end - i);
          if (!marked_) {
            value = text;
          } else if (!put(value, text)) {
            return false;
          }
        }
        i = end + kDataClose.size();
      } else {
        // The text is read again below, as for any other open element.
        if (depth == kMaxDepth) return false;
        stack[depth++] = {std::string_view(s.data() + tagStart + 1, 4), XMLRole::kData};
      }
    } else if (s[j] == '/') {
      // The end tag has to repeat the open element's name, and the name
      // has to end there.
      if (depth == 0) return false;
      const std::string_view open = stack[depth - 1].name;
      ++j;
      if (n - j < open.size() || !scan::SameBytes(s.data() + j, open.data(), open.size())) {
        return false;
      }
      j += open.size();
      if (j < n && isNameChar(s[j])) return false;
      while (j < n && isXMLSpace(s[j])) ++j;
      if (j >= n || s[j] != '>') return false;
      i = j + 1;
      if (--depth == 0) break;
    } else if (isNameStart(s[j])) {
      const size_t start = j;
      j = nameEnd(s, j);
      const std::string_view name(s.data() + start, j - start);
      const XMLRole parent = depth == 0 ? XMLRole::kOther : stack[depth - 1].role;
      // Only the root and the children of three elements can matter.
      const bool mayMatter = depth == 0 || parent == XMLRole::kRoot ||
                             parent == XMLRole::kSystem || parent == XMLRole::kEventData;
      const XMLRole role = mayMatter ? roleOf(name, depth, parent) : XMLRole::kOther;
      if (depth == 0 && role != XMLRole::kRoot) return false;
      std::string_view* attrOut = nullptr;
      std::string_view attrWant;
      if (role == XMLRole::kProvider) {
        attrOut = &out_.ProviderName, attrWant = "Name";
      } else if (role == XMLRole::kTimeCreated) {
        attrOut = &out_.SystemTime, attrWant = "SystemTime";
      } else if (role == XMLRole::kData) {
        out_.Data.emplace_back();
        attrOut = &out_.Data.back().Name, attrWant = "Name";
      }
      bool selfClosing = false;
      for (;;) {
        if (j >= n) return false;
        if (s[j] == '>') {
          ++j;
          break;
        }
        if (s[j] == '/') {
          if (j + 1 >= n || s[j + 1] != '>') return false;
          j += 2;
          selfClosing = true;
          break;
        }
        // Attributes are set apart by white space.
        if (!isXMLSpace(s[j])) return false;
        while (j < n && isXMLSpace(s[j])) ++j;
        if (j >= n) return false;
        if (s[j] == '>' || s[j] == '/') continue;
        if (!isNameStart(s[j])) return false;
        const size_t attrStart = j;
        j = nameEnd(s, j);
        const std::string_view attrName(s.data() + attrStart, j - attrStart);
        while (j < n && isXMLSpace(s[j])) ++j;
        if (j >= n || s[j] != '=') return false;
        ++j;
        while (j < n && isXMLSpace(s[j])) ++j;
        if (j >= n || (s[j] != '"' && s[j] != '\'')) return false;
        const char quote = s[j++];
        const size_t valueStart = j;
        j = quoteOrTagEnd(s, j, quote);
        if (j >= n || s[j] != quote) return false;
        const std::string_view raw(s.data() + valueStart, j - valueStart);
        ++j;
        if (attrOut != nullptr && hasLocalName(attrName, attrWant)) {
          if (!marked_ && attrOut->empty()) {
            *attrOut = raw;  // put's answer for plain text and an empty slot
          } else if (!put(*attrOut, raw)) {
            return false;
          }
          attrOut = nullptr;  // the first such attribute counts
        }
      }
      i = j;
      if (!selfClosing) {
        if (depth == kMaxDepth) return false;
        stack[depth++] = {name, role};
      } else if (depth == 0) {
        break;  // a root with no content
      }
    } else {
      // Comments, CDATA, declarations, processing instructions and flaws.
      return false;
    }
    // Character data up to the next tag; only the fields' own text is kept.
    if (i < n && s[i] == '<') continue;
    // Most text is a short value: the first probe usually finds its end.
    const size_t end = i < n ? scan::FindByte(s, i, '<') : std::string_view::npos;
    if (end == std::string_view::npos) return false;
    if (std::string_view* slot = textSlot(stack[depth - 1].role); slot != nullptr) {
      const std::string_view raw(s.data() + i, end - i);
      if (!marked_ && slot->empty()) {
        *slot = raw;  // put's answer for plain text and an empty slot
      } else if (!put(*slot, raw)) {
        return false;
      }
    }
    i = end;
  }
  // Blanks may follow the root; anything else is left to the full parser.
  for (; i < n; ++i) {
    if (!isXMLSpace(s[i])) return false;
  }
  return true;
}

size_t FindEventCloseScalar(std::string_view text, size_t from) {
  return text.find(kEventClose, from);
}

// The first "</Event>" from `from` on. Only spots with a '<' and a '>' seven
// bytes on are compared in full; in event XML those are few, while '<' and
// every other byte of the tag are common.
size_t FindEventClose(std::string_view text, size_t from) {
  constexpr size_t kLen = kEventClose.size();
  size_t i = from;
#if defined(__SSE2__)
  if (simd::Enabled()) {  // QM_SIMD=off takes the byte loop below
    const __m128i lt = _mm_set1_epi8('<');
    const __m128i gt = _mm_set1_epi8('>');
    while (text.size() >= kLen + 15 && i <= text.size() - kLen - 15) {
      const __m128i head = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text.data() + i));
      const __m128i tail =
          _mm_loadu_si128(reinterpret_cast<const __m128i*>(text.data() + i + kLen - 1));
      unsigned mask = static_cast<unsigned>(
          _mm_movemask_epi8(_mm_and_si128(_mm_cmpeq_epi8(head, lt), _mm_cmpeq_epi8(tail, gt))));
      while (mask != 0) {
        const size_t at = i + static_cast<size_t>(__builtin_ctz(mask));
        if (std::memcmp(text.data() + at, kEventClose.data(), kLen) == 0) return at;
        mask &= mask - 1;
      }
      i += 16;
    }
  }
#endif
  return FindEventCloseScalar(text, i);
}

bool readPlainEventXML(std::string_view body, bool marked, WinEventXMLView& out) {
  return WinXMLReader(body, marked, out).Read();
}

}  // namespace quillmarsh::parsers
