#include "classifier/classifier.h"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif
// Long bodies are scanned 32 bytes at a time where the processor has AVX2
// (simd::HasAVX2); that code is compiled for that target alone.
#if defined(__x86_64__) && defined(__SSE2__) && (defined(__GNUC__) || defined(__clang__))
#define QM_AVX2_AT_RUNTIME 1
#include <immintrin.h>
#endif

#include <re2/re2.h>

#include "base/regex.h"
#include "base/strings.h"
#include "simd/simd.h"

namespace quillmarsh::classifier {
namespace {

// Bodies run to several KiB and most tests fail, so most tests read the
// whole body: base::Find looks for each needle's rarest byte rather than its
// first one, and the needles are prepared while compiling (N).
consteval base::Needle N(std::string_view s) { return base::Needle(s); }

bool has(std::string_view s, const base::Needle& needle) { return base::Contains(s, needle); }

// has(s, head + t) for any t of `tails`, in one pass over s.
bool hasEither(std::string_view s, const base::Needle& head,
               std::initializer_list<std::string_view> tails) {
  for (size_t at = base::Find(s, head); at != std::string_view::npos;
       at = base::Find(s, head, at + 1)) {
    const std::string_view rest = s.substr(at + head.text.size());
    for (std::string_view t : tails) {
      if (rest.starts_with(t)) return true;
    }
  }
  return false;
}

// A substring test that several rules share, run at most once per message.
class Once {
 public:
  Once(std::string_view text, const base::Needle& needle) : text_(text), needle_(needle) {}
  bool operator()() {
    if (state_ < 0) state_ = has(text_, needle_) ? 1 : 0;
    return state_ == 1;
  }

 private:
  std::string_view text_;
  base::Needle needle_;
  int state_ = -1;
};

// A word looked for in the lower-cased body (see Lowered). The checks make a
// word the fold search cannot find as the copy would a compile error.
consteval base::Needle W(std::string_view s) {
  for (char c : s) {
    if (c >= 'A' && c <= 'Z') throw "a lower-cased text holds no capital letter";
    if (c == 'k') throw "the Kelvin sign lowers to 'k', which ASCII folding cannot see";
    if (static_cast<unsigned char>(c) >= 0x80) throw "the words are ASCII";
  }
  return base::Needle(s);
}

// The lower-case words of the OPNsense, VPN and login rules. They hold only
// common letters, and a long body (a Windows event) that none of these rules
// takes pays for each search in full: so they are looked for together, in
// one pass that stops at the few letters they are anchored on.
enum Word : uint8_t {
  kFilterlogColon,
  kFilterlogComma,
  kSuricata,
  kUnbound,
  kOpenvpn,
  kWireguard,
  kCharon,
  kOpnsense,
  kWebgui,
  kLoginColon,
  kLogin,
  kAuthentication,
  kSshd,
  kFailedPassword,
  kAcceptedPassword,
  kInvalidUser,
  kWordCount
};

// Each word with the letter it is anchored on: four letters in all, chosen
// among the rarer ones of each word so that every word has one.
struct WordSpec {
  std::string_view text;
  char anchor;
};
constexpr WordSpec kWordSpecs[kWordCount] = {
    {"filterlog:", 'g'},  {"filterlog,", 'g'},      {"suricata", 'u'},
    {"unbound", 'u'},     {"openvpn", 'p'},         {"wireguard", 'g'},
    {"charon", 'h'},      {"opnsense", 'p'},        {"webgui", 'g'},
    {"login:", 'g'},      {"login", 'g'},           {"authentication", 'h'},
    {"sshd", 'h'},        {"failed password", 'p'}, {"accepted password", 'p'},
    {"invalid user", 'u'},
};
constexpr char kAnchors[] = {'g', 'u', 'h', 'p'};

constexpr size_t kAnchorCount = sizeof(kAnchors);

constexpr bool IsUpper(char c) { return c >= 'A' && c <= 'Z'; }
constexpr char LowerAscii(char c) { return IsUpper(c) ? static_cast<char>(c | 0x20) : c; }

// Where each word's anchor sits, and which words an anchor found in the text
// can start, by the anchor and by the bytes right before and after it. Most
// sightings of these letters are in other words; the two neighbours rule
// nearly all of them out before any word is compared.
struct WordTable {
  size_t at[kWordCount] = {};
  uint8_t anchor_index[26] = {};
  uint32_t of_anchor[kAnchorCount] = {};
  uint32_t by_before[kAnchorCount][256] = {};
  uint32_t by_after[kAnchorCount][256] = {};

  consteval WordTable() {
    for (size_t a = 0; a < kAnchorCount; ++a) {
      anchor_index[kAnchors[a] - 'a'] = static_cast<uint8_t>(a);
    }
    for (size_t w = 0; w < kWordCount; ++w) {
      const WordSpec& spec = kWordSpecs[w];
      W(spec.text);
      const size_t pos = spec.text.find(spec.anchor);
      if (pos == std::string_view::npos) throw "a word holds its anchor";
      size_t a = kAnchorCount;
      for (size_t i = 0; i < kAnchorCount; ++i) {
        if (kAnchors[i] == spec.anchor) a = i;
      }
      if (a == kAnchorCount) throw "every anchor is scanned for";
      at[w] = pos;
      const uint32_t bit = uint32_t{1} << w;
      of_anchor[a] |= bit;
      // A neighbour the word does not fix (the anchor at its edge) admits
      // every byte; a letter admits both of its cases.
      auto admit = [&](uint32_t(&table)[256], size_t i) {
        for (size_t b = 0; b < 256; ++b) {
          const char c = static_cast<char>(b);
          if (i >= spec.text.size() || LowerAscii(c) == spec.text[i]) table[b] |= bit;
        }
      };
      admit(by_before[a], pos == 0 ? spec.text.size() : pos - 1);
      admit(by_after[a], pos + 1);
    }
  }
};
constexpr WordTable kWordTable;

// Finds the words in a text at the sightings of their anchors, for
// ScanWords, which hands it the places where a block holds an anchor letter.
class WordScanner {
 public:
  WordScanner(std::string_view h, uint32_t found) : h_(h), found_(found) {}

  uint32_t found() const { return found_; }

  // Byte i folds to an anchor letter: try the words anchored on it that its
  // neighbours allow (a missing neighbour allows all).
  [[gnu::always_inline]] void TryAt(size_t i) {
    const size_t size = h_.size();
    const size_t a = kWordTable.anchor_index[(h_[i] | 0x20) - 'a'];
    uint32_t m = kWordTable.of_anchor[a] & ~found_;
    if (i > 0) m &= kWordTable.by_before[a][static_cast<unsigned char>(h_[i - 1])];
    if (i + 1 < size) m &= kWordTable.by_after[a][static_cast<unsigned char>(h_[i + 1])];
    for (; m != 0; m &= m - 1) {
      const auto w = static_cast<size_t>(__builtin_ctz(m));
      const std::string_view text = kWordSpecs[w].text;
      const size_t at = kWordTable.at[w];
      if (i < at || size - (i - at) < text.size()) continue;
      // Compared here rather than by a call, which would make the compiler
      // save the block loop's vector registers around every sighting.
      const char* const start = h_.data() + (i - at);
      size_t k = 0;
      while (k < text.size() && LowerAscii(start[k]) == text[k]) ++k;
      if (k == text.size()) found_ |= uint32_t{1} << w;
    }
  }

  // TryAt for every bit of mask, bit j standing for byte at + j.
  [[gnu::always_inline]] void Visit(size_t at, uint64_t mask) {
    for (; mask != 0; mask &= mask - 1) TryAt(at + static_cast<size_t>(__builtin_ctzll(mask)));
  }

 private:
  std::string_view h_;
  uint32_t found_;
};

// ScanWords from byte i on, with the words in `found` already seen: the
// plain byte loop, which states what the vector forms do.
uint32_t scanScalar(std::string_view h, size_t i, uint32_t found) {
  WordScanner scan(h, found);
  for (; i < h.size(); ++i) {
    const char c = static_cast<char>(h[i] | 0x20);
    for (char a : kAnchors) {
      if (c == a) scan.TryAt(i);
    }
  }
  return scan.found();
}

// scanScalar sixteen bytes a step.
[[gnu::always_inline]] inline uint32_t scanNarrow(std::string_view h, size_t i, uint32_t found) {
  WordScanner scan(h, found);
  const size_t size = h.size();
#if defined(__SSE2__)
  if (simd::Enabled()) {  // QM_SIMD=off takes the byte loop below
    // With bit 0x20 set, exactly the two cases of a letter equal its
    // lower-case form. Blocks of 64 bytes, then of 16, then the rest (single
    // bytes only in a body shorter than a block).
    const __m128i bit = _mm_set1_epi8(0x20);
    auto hits = [&](size_t at) {
      const __m128i v =
          _mm_or_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(h.data() + at)), bit);
      __m128i hit = _mm_setzero_si128();
      for (char c : kAnchors) hit = _mm_or_si128(hit, _mm_cmpeq_epi8(v, _mm_set1_epi8(c)));
      return hit;
    };
    auto bits = [](__m128i m) {
      return static_cast<uint64_t>(static_cast<uint32_t>(_mm_movemask_epi8(m)));
    };
    for (; size - i >= 64; i += 64) {
      const __m128i m0 = hits(i), m1 = hits(i + 16), m2 = hits(i + 32), m3 = hits(i + 48);
      if (_mm_movemask_epi8(_mm_or_si128(_mm_or_si128(m0, m1), _mm_or_si128(m2, m3))) != 0) {
        scan.Visit(i, bits(m0) | bits(m1) << 16 | bits(m2) << 32 | bits(m3) << 48);
      }
    }
    for (; size - i >= 16; i += 16) scan.Visit(i, bits(hits(i)));
    // The last few bytes as the end of a block that overlaps the ones already
    // seen, their bits cleared, rather than one byte at a time.
    if (i < size && size >= 16) {
      const size_t at = size - 16;
      scan.Visit(at, bits(hits(at)) >> (i - at) << (i - at));
      i = size;
    }
  }
#endif
  return scanScalar(h, i, scan.found());
}

#if defined(QM_AVX2_AT_RUNTIME)
// The bytes of the 32 at p that fold to an anchor letter.
[[gnu::target("avx2")]] inline __m256i anchorHits256(const char* p) {
  const __m256i v = _mm256_or_si256(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)),
                                    _mm256_set1_epi8(0x20));
  __m256i hit = _mm256_setzero_si256();
  for (char c : kAnchors) hit = _mm256_or_si256(hit, _mm256_cmpeq_epi8(v, _mm256_set1_epi8(c)));
  return hit;
}

// The 64-byte blocks of ScanWords in two 32-byte halves each; i moves past
// them, and the rest is left to scanNarrow. Windows events run to several
// KiB, nearly all of it blocks without a word in them.
[[gnu::target("avx2"), gnu::noinline]] uint32_t scanWide(std::string_view h, size_t& i) {
  WordScanner scan(h, 0);
  const size_t size = h.size();
  for (; size - i >= 64; i += 64) {
    const __m256i m0 = anchorHits256(h.data() + i), m1 = anchorHits256(h.data() + i + 32);
    if (_mm256_movemask_epi8(_mm256_or_si256(m0, m1)) != 0) {
      scan.Visit(i, static_cast<uint64_t>(static_cast<uint32_t>(_mm256_movemask_epi8(m0))) |
                        static_cast<uint64_t>(static_cast<uint32_t>(_mm256_movemask_epi8(m1)))
                            << 32);
    }
  }
  return scan.found();
}
#endif

// The set of words lowerForMatch(h) holds, as bits by Word, for a text in
// which ASCII folding finds what the lower-cased copy would (see Lowered).
// `wide` takes 32-byte blocks, and must only be set where the processor has
// AVX2.
uint32_t ScanWords(std::string_view h, [[maybe_unused]] bool wide) {
  size_t i = 0;
  uint32_t found = 0;
#if defined(QM_AVX2_AT_RUNTIME)
  if (wide && h.size() >= 64) found = scanWide(h, i);
#endif
  return scanNarrow(h, i, found);
}

// The body as lowerForMatch would give it, for the rules that compare
// lower-case words with it. Copying several KiB per message cost more than
// most searches, so the words are looked for in the body itself with ASCII
// letters folded. That finds a word exactly where the copy would: the copy
// differs from the body only by lower-case ASCII letters, by 'k' for each
// Kelvin sign (no word holds a 'k') and by 'i' for each capital I with dot,
// so only a body holding the last, which is rare, is copied after all.
class Lowered {
 public:
  explicit Lowered(std::string_view body) : body_(body) {}

  // Has(the word) for a word of the set above.
  bool Has(Word w) {
    if (!Folds()) return has(copy_, base::Needle(kWordSpecs[w].text));
    if (!scanned_) {
      words_ = ScanWords(body_, body_.size() >= 64 && simd::Enabled() && simd::HasAVX2());
      scanned_ = true;
    }
    return (words_ >> w & 1) != 0;
  }

 private:
  bool Folds() {
    if (folds_ < 0) {
      folds_ = has(body_, N("\xC4\xB0")) ? 0 : 1;
      if (folds_ == 0) copy_ = lowerForMatch(body_);
    }
    return folds_ == 1;
  }

  std::string_view body_;
  std::string copy_;
  int folds_ = -1;
  bool scanned_ = false;
  uint32_t words_ = 0;
};

// has(csv, ",pass,") || has(csv, ",block,"), and the same for ",in," or
// ",out," and for ",4," or ",6,": all three together. A needle ",word,"
// with no comma inside occurs exactly where two neighbouring commas enclose
// the word, so one walk over the commas answers all six searches; in a
// filterlog line most bytes near these fields are commas, at each of which
// a search for ",in," or ",4," would stop.
// The fields between neighbouring commas, as filterlogFields reads them.
class FilterlogFieldScan {
 public:
  explicit FilterlogFieldScan(std::string_view csv) : csv_(csv) {}
  void Comma(size_t at) {
    if (prev_ != std::string_view::npos) {
      const std::string_view f = csv_.substr(prev_ + 1, at - prev_ - 1);
      action_ = action_ || f == "pass" || f == "block";
      direction_ = direction_ || f == "in" || f == "out";
      family_ = family_ || f == "4" || f == "6";
    }
    prev_ = at;
  }
  bool All() const { return action_ && direction_ && family_; }

 private:
  std::string_view csv_;
  size_t prev_ = std::string_view::npos;
  bool action_ = false, direction_ = false, family_ = false;
};

bool filterlogFieldsScalar(std::string_view csv, size_t i, FilterlogFieldScan& fields) {
  for (; i < csv.size(); ++i) {
    if (csv[i] == ',') fields.Comma(i);
  }
  return fields.All();
}

// The commas sixteen bytes at a time, stopping at the block that settles it.
bool filterlogFields(std::string_view csv) {
  FilterlogFieldScan fields(csv);
  const size_t size = csv.size();
  size_t i = 0;
  for (; size - i >= 16; i += 16) {
    for (uint64_t mask = simd::ByteMask(csv.data() + i, 16, ','); mask != 0; mask &= mask - 1) {
      fields.Comma(i + static_cast<size_t>(std::countr_zero(mask)));
    }
    if (fields.All()) return true;
  }
  return filterlogFieldsScalar(csv, i, fields);
}

// Whether lowerForMatch(s) holds head + t for a t of `tails` (with no
// tails, the head alone), read in s itself: a letter of the words matches
// either case, and an 'i' also the capital I with dot (bytes C4 B0) that
// lowers to it. Nothing else lowers to a byte of such a word (no 'k'), and
// every C4 B0 in a text is lowered, so this is exact without the look for
// that character which Lowered needs: the tests that run on nearly every
// line, most of which never need it, spare themselves that pass. The search
// visits the sightings of the head's anchor byte in both cases and matches
// outwards from there; `from` is a place before which no anchor can sit.
bool holdsLowered(std::string_view s, const base::Needle& head,
                  std::initializer_list<std::string_view> tails = {}, size_t from = 0) {
  const std::string_view w = head.text;
  const char* const begin = s.data();
  const char* const end = begin + s.size();
  // The letters of t from p on: where they end, or null.
  auto forward = [end](const char* p, std::string_view t) -> const char* {
    for (size_t j = 0; j < t.size() && p != nullptr; ++j) {
      const char c = t[j];
      if (p != end && LowerAscii(*p) == c) {
        p += 1;
      } else if (c == 'i' && end - p >= 2 && p[0] == '\xC4' && p[1] == '\xB0') {
        p += 2;
      } else {
        p = nullptr;
      }
    }
    return p;
  };
  // The letters of t right before p.
  auto backward = [begin](const char* p, std::string_view t) {
    for (size_t j = t.size(); j-- > 0;) {
      const char c = t[j];
      if (p != begin && LowerAscii(p[-1]) == c) {
        p -= 1;
      } else if (c == 'i' && p - begin >= 2 && p[-2] == '\xC4' && p[-1] == '\xB0') {
        p -= 2;
      } else {
        return false;
      }
    }
    return true;
  };
  const std::string_view before = w.substr(0, head.anchor), after = w.substr(head.anchor + 1);
  auto matches_at = [&](const char* p) {
    if (!backward(p, before)) return false;
    const char* const rest = forward(p + 1, after);
    if (rest == nullptr) return false;
    if (tails.size() == 0) return true;
    for (std::string_view t : tails) {
      if (forward(rest, t) != nullptr) return true;
    }
    return false;
  };
  const char* const start = begin + std::min(from, s.size());
  auto sighted = [&](char c) {
    for (const char* p = start; p != end; ++p) {
      p = static_cast<const char*>(std::memchr(p, c, static_cast<size_t>(end - p)));
      if (p == nullptr) return false;
      if (matches_at(p)) return true;
    }
    return false;
  };
  const char anchor = w[head.anchor];
  if (sighted(anchor)) return true;
  return anchor >= 'a' && anchor <= 'z' && sighted(static_cast<char>(anchor - ('a' - 'A')));
}

// A head for holdsLowered: a word of the lower-cased body (see W) whose
// anchor is not an 'i', which a capital I with dot could stand for.
consteval base::Needle Lw(std::string_view s) {
  const base::Needle n = W(s);
  if (s.empty() || s[n.anchor] == 'i') throw "a head anchored on a byte only it can be";
  return n;
}

bool amavisScan(std::string_view body) {
  // The two substring tests reject nearly every line before any expression runs.
  if (!holdsLowered(body, Lw("queue-id:")) || !holdsLowered(body, Lw("hits:"))) return false;
  if (!RE2::PartialMatch(base::SP(body), amavisDispositionRe())) return false;
  return RE2::PartialMatch(base::SP(body), amavisClientRe()) ||
         RE2::PartialMatch(base::SP(body), amavisMailPathRe());
}

// `alone`: the words of this rule are the only ones the message will be
// asked for (see Classify), so they are looked for by themselves.
bool opnsenseFilterlog(std::string_view body, Lowered& lower, bool alone = false) {
  // The CSV test first: it decides a filterlog line at once, where the
  // words would cost a pass over the whole body, and a line without
  // ",match," pays one search.
  // A relay may put an RFC 5424 structured-data block in front of the CSV.
  std::string_view csv = body;
  if (body.starts_with("[meta ")) {
    if (size_t at = body.find(']'); at != std::string_view::npos) {
      csv = base::TrimSpace(body.substr(at + 1));
    }
  }
  if (has(csv, N(",match,")) && filterlogFields(csv)) return true;
  if (alone) {
    return holdsLowered(body, Lw("filterlog"), {":", ","});
  }
  return lower.Has(kFilterlogColon) || lower.Has(kFilterlogComma);
}

constexpr base::Needle kEventSchema{"schemas.microsoft.com/win/2004/08/events/event"};

// lowerForMatch of a header field. Application, host and message id are
// short and lowered on every message, so the common case (a field of ASCII
// and other bytes that cannot start one of the two special characters) is
// lowered into a buffer of its own rather than a new string.
class LoweredField {
 public:
  explicit LoweredField(std::string_view s) {
    if (s.size() <= sizeof(buf_)) {
      // Without branches in the loop: fields are short and nearly always plain.
      bool special = false;
      for (size_t i = 0; i < s.size(); ++i) {
        const char c = s[i];
        special |= (c == '\xC4') | (c == '\xE2');
        buf_[i] = LowerAscii(c);
      }
      if (!special) {
        view_ = std::string_view(buf_, s.size());
        return;
      }
    }
    copy_ = lowerForMatch(s);
    view_ = copy_;
  }
  LoweredField(const LoweredField&) = delete;
  LoweredField& operator=(const LoweredField&) = delete;

  std::string_view view() const { return view_; }

 private:
  char buf_[64];
  std::string copy_;
  std::string_view view_;
};

// has(body, "EventID=") || has(body, "Event ID:"), in one pass over the
// sightings of the "ID" both hold. The rare 'I' the search stops at is
// common in Windows bodies, so one pass instead of two saves half the stops.
bool hasEventId(std::string_view body) {
  for (size_t at = base::Find(body, N("ID")); at != std::string_view::npos;
       at = base::Find(body, N("ID"), at + 1)) {
    const std::string_view before = body.substr(0, at), after = body.substr(at + 2);
    if ((after.starts_with('=') && before.ends_with("Event")) ||
        (after.starts_with(':') && before.ends_with("Event "))) {
      return true;
    }
  }
  return false;
}

// A search for a needle holding an underscore, started at the first place
// it can start: no needle holding the body's first underscore `first` at its
// offset `at` begins before first - at, and without any underscore in the
// body there is no match at all. Three rules look for such needles; the one
// lookup of the underscore spares the others their pass over bodies without.
class Underscore {
 public:
  explicit Underscore(std::string_view body) : body_(body) {}
  // Where a search for a needle with its first underscore at `at` can start,
  // or npos when the body holds no underscore.
  size_t From(size_t at) {
    if (!looked_) {
      first_ = body_.find('_');
      looked_ = true;
    }
    if (first_ == std::string_view::npos) return first_;
    return first_ >= at ? first_ - at : 0;
  }

 private:
  std::string_view body_;
  size_t first_ = 0;
  bool looked_ = false;
};

// Has(body, needle) for a needle that holds an underscore (see Underscore).
bool hasWithUnderscore(std::string_view body, Underscore& underscore, const base::Needle& needle) {
  const size_t from = underscore.From(needle.text.find('_'));
  return from != std::string_view::npos && base::Find(body, needle, from) != std::string_view::npos;
}

using parsers::ParserId;

Result make(std::string_view family, ParserId parser) {
  return Result{std::string(family), parser};
}

}  // namespace

// The disposition words are matched case-insensitively. Under Unicode case
// folding "k" and "s" also match KELVIN SIGN and LATIN SMALL LETTER LONG S,
// which byte mode cannot see; every other element of the pattern matches
// ASCII only, so UTF-8 mode loses nothing on invalid bytes here.
const RE2& amavisDispositionRe() {
  static const RE2 re(R"((?i)\(\d+-\d+\)\s+(passed|blocked|discarded|bounced)\s+[-A-Z0-9_]+)",
                      [] {
                        RE2::Options o = base::ReOptions();
                        o.set_encoding(RE2::Options::EncodingUTF8);
                        return o;
                      }());
  return re;
}

const RE2& amavisClientRe() {
  static const RE2 re(R"(\[\d{1,3}(?:\.\d{1,3}){3}\]:\d+)", base::ReOptions());
  return re;
}

const RE2& amavisMailPathRe() {
  static const RE2 re(R"(<[^>]+>\s*->\s*<[^>]+>)", base::ReOptions());
  return re;
}

namespace {
[[maybe_unused]] const bool kCompiled =
    (amavisDispositionRe(), amavisClientRe(), amavisMailPathRe(), true);
}  // namespace

// Every word the decision table looks for is ASCII. Lower-casing a non-ASCII
// character yields another non-ASCII character, which cannot take part in an
// ASCII match, except for the two characters whose lower-case form is ASCII:
// U+0130 (capital I with dot, lower "i") and U+212A (Kelvin sign, lower "k").
// So mapping ASCII letters and those two, and keeping every other byte, gives
// the same answers as a full Unicode mapping, also on invalid UTF-8 (neither
// lead byte can be a continuation byte, so both sequences decode the same
// wherever they occur).
namespace {

std::string lowerCopy(std::string_view s, [[maybe_unused]] bool vector) {
  std::string out;
  // Both special sequences only shrink, so the input size bounds the output.
  out.resize_and_overwrite(s.size(), [s, vector](char* const begin, size_t) {
    char* w = begin;
    const char* r = s.data();
    const char* const end = r + s.size();
    // One byte, or one of the two special sequences, at r.
    auto step = [&] {
      const char c = *r;
      if (c >= 'A' && c <= 'Z') {
        *w++ = static_cast<char>(c + ('a' - 'A'));
        ++r;
      } else if (c == '\xC4' && end - r >= 2 && r[1] == '\xB0') {
        *w++ = 'i';
        r += 2;
      } else if (c == '\xE2' && end - r >= 3 && r[1] == '\x84' && r[2] == '\xAA') {
        *w++ = 'k';
        r += 3;
      } else {
        *w++ = c;
        ++r;
      }
    };
#if defined(__SSE2__)
    // Sixteen bytes at a time while none of them can start a special
    // sequence: 'A'..'Z' get 0x20 added, every other byte stays (bytes from
    // 0x80 up are negative in the signed compares and so never in range).
    const __m128i before_a = _mm_set1_epi8('A' - 1);
    const __m128i after_z = _mm_set1_epi8('Z' + 1);
    const __m128i lead_i = _mm_set1_epi8(static_cast<char>(0xC4));
    const __m128i lead_k = _mm_set1_epi8(static_cast<char>(0xE2));
    const __m128i case_bit = _mm_set1_epi8(0x20);
    while (vector && end - r >= 16) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(r));
      const __m128i lead = _mm_or_si128(_mm_cmpeq_epi8(v, lead_i), _mm_cmpeq_epi8(v, lead_k));
      if (_mm_movemask_epi8(lead) != 0) {
        // A sequence may run past these sixteen bytes; step consumes it whole.
        const char* const stop = r + 16;
        while (r < stop) step();
        continue;
      }
      const __m128i upper = _mm_and_si128(_mm_cmpgt_epi8(v, before_a), _mm_cmplt_epi8(v, after_z));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(w),
                       _mm_add_epi8(v, _mm_and_si128(upper, case_bit)));
      w += 16;
      r += 16;
    }
#endif
    while (r < end) step();
    return static_cast<size_t>(w - begin);
  });
  return out;
}

}  // namespace

std::string lowerForMatch(std::string_view s) { return lowerCopy(s, simd::Enabled()); }

bool looksLikeAmavisScan(std::string_view body) { return amavisScan(body); }

bool looksLikeFortigateTrafficFields(std::string_view body) {
  return has(body, N("srcip=")) && has(body, N("dstip=")) &&
         (has(body, N("action=")) || has(body, N("proto=")) || has(body, N("policyid=")) ||
          has(body, N("subtype=")));
}

bool looksLikeFortigateTraffic(std::string_view body) {
  if (!has(body, N("devname=")) || !has(body, N("devid="))) return false;
  return has(body, N(R"(type="traffic")")) || has(body, N("type=traffic")) ||
         looksLikeFortigateTrafficFields(body);
}

bool looksLikeOPNsenseFilterlog(std::string_view body) {
  Lowered lower(body);
  return opnsenseFilterlog(body, lower);
}

bool looksLikeWindowsEventXMLStart(std::string_view s) {
  if (s.size() < 7) return false;
  const std::string_view p = s.substr(0, 7);
  return p == "<Events" || p == "<Event " || p == "<Event>" || p == "<Event\n" || p == "<Event\r" ||
         p == "<Event\t";
}

bool looksLikeWindowsSecurityXML(std::string_view body) {
  return looksLikeWindowsEventXMLStart(base::TrimSpace(body)) && has(body, kEventSchema) &&
         (has(body, N("Microsoft-Windows-Security-Auditing")) ||
          has(body, N("<Channel>Security</Channel>")));
}

bool looksLikeWindowsSecurityJSON(std::string_view body) {
  const std::string_view t = base::TrimSpace(body);
  return t.starts_with('{') && has(t, N(R"("event.provider")")) &&
         has(t, N("Microsoft-Windows-Security-Auditing"));
}

bool looksLikeWindowsSysmonXML(std::string_view body) {
  return looksLikeWindowsEventXMLStart(base::TrimSpace(body)) && has(body, kEventSchema) &&
         has(body, N("Microsoft-Windows-Sysmon"));
}

bool looksLikeWindowsSysmonFlat(std::string_view body) {
  return has(body, N("Microsoft-Windows-Sysmon")) && hasEventId(body);
}

Result Classify(const syslog::Message& msg, std::string_view /*peerIP*/) {
  const std::string_view body = msg.Message;
  const LoweredField app_field(msg.AppName);
  const std::string_view app = app_field.view();

  // The order is the contract: application names decide before content, the
  // OPNsense rules come before the Windows and Linux ones, Sysmon before
  // Windows Security.
  if (app.starts_with("postfix/") || app == "postfix") return make("postfix", ParserId::kPostfix);
  Lowered lower(body);
  // The host name counts only in two rare combinations: lowered on demand.
  auto host_says_opnsense = [&msg] {
    const LoweredField host(msg.Hostname);
    return has(host.view(), N("opnsense"));
  };
  if (app == "amavis" || app == "amavisd" || amavisScan(body)) {
    return make("amavis", ParserId::kAmavis);
  }
  if (app == "dhcpd" || has(body, N("DHCPACK on "))) return make("dhcp", ParserId::kDHCP);
  // Lowering never lengthens a text, and only a capital I with dot (two
  // bytes for the 'i' of "dnsfail") shortens one of these: a message id of
  // any other length cannot lower to either word.
  auto msgid_says_dns = [&msg] {
    if (msg.MsgID.size() != 7 && msg.MsgID.size() != 8) return false;
    const LoweredField msgid(msg.MsgID);
    return msgid.view() == "dnsquery" || msgid.view() == "dnsfail";
  };
  if (app == "named" || msgid_says_dns()) {
    return make("bind_dns", ParserId::kBindDNS);
  }
  Underscore underscore(body);
  if (app == "squid" || hasWithUnderscore(body, underscore, N("TCP_DENIED/"))) {
    return make("squid", ParserId::kSquid);
  }
  if (app == "pan_log" || has(body, N(",TRAFFIC,"))) {
    return make("paloalto_traffic", ParserId::kPaloAltoTraffic);
  }
  // The head's anchor is its underscore, so the search starts at the body's
  // first one, and a body without any has no match.
  static constexpr base::Needle kEventType = Lw("event_type=");
  static_assert(kEventType.text[kEventType.anchor] == '_');
  const size_t first_underscore = underscore.From(0);
  if (has(app, N("sentinelone")) ||
      (first_underscore != std::string_view::npos &&
       holdsLowered(body, kEventType,
                    {W("behavioralindicator").text, W("clouddetection").text},
                    first_underscore))) {
    return make("sentinelone", ParserId::kSentinelOne);
  }
  if (looksLikeFortigateTraffic(body)) {
    return make("fortigate_traffic", ParserId::kFortigateTraffic);
  }
  // A Suricata application name decides the next rule, so on its lines the
  // filterlog words are the only ones asked for: one search for them then
  // costs less than the pass that looks for all the words.
  const bool suricata_app = has(app, N("suricata"));
  if (opnsenseFilterlog(body, lower, suricata_app) ||
      (host_says_opnsense() && has(body, N(",match,")))) {
    return make("opnsense_filter", ParserId::kOPNsenseFilter);
  }
  if (suricata_app || lower.Has(kSuricata) ||
      hasWithUnderscore(body, underscore, N(R"("event_type":"alert")"))) {
    return make("opnsense_suricata", ParserId::kOPNsenseSuricata);
  }
  if (has(app, N("unbound")) || lower.Has(kUnbound))
    return make("opnsense_dns", ParserId::kOPNsenseDNS);
  if (lower.Has(kOpenvpn) || lower.Has(kWireguard) || lower.Has(kCharon)) {
    return make("opnsense_vpn", ParserId::kOPNsenseVPN);
  }
  const bool management = lower.Has(kOpnsense) || has(app, N("configd")) ||
                          lower.Has(kWebgui) ||
                          (lower.Has(kLoginColon) && host_says_opnsense());
  if (management) {
    if (lower.Has(kLogin) || lower.Has(kAuthentication)) {
      return make("opnsense_auth", ParserId::kOPNsenseAuth);
    }
    return make("opnsense_system", ParserId::kOPNsenseSystem);
  }

  // The Sysmon and Security rules are the public detectors spelt out, so
  // that the searches they share run once.
  const std::string_view trimmed = base::TrimSpace(body);
  const bool xml_start = looksLikeWindowsEventXMLStart(trimmed);
  Once schema(body, kEventSchema), sysmon(body, N("Microsoft-Windows-Sysmon")),
      auditing(body, N("Microsoft-Windows-Security-Auditing"));
  int event_id_state = -1;
  auto event_id = [&] {
    if (event_id_state < 0) event_id_state = hasEventId(body) ? 1 : 0;
    return event_id_state == 1;
  };
  if ((xml_start && schema() && sysmon()) || (sysmon() && event_id())) {
    return make("windows_sysmon", ParserId::kWindowsSysmon);
  }
  if ((xml_start && schema() && (auditing() || has(body, N("<Channel>Security</Channel>")))) ||
      (trimmed.starts_with('{') && has(trimmed, N(R"("event.provider")")) && auditing()) ||
      event_id() || hasEither(body, N("46"), {"24", "25", "88"})) {
    return make("windows_security", ParserId::kWindowsSecurity);
  }
  if ((app == "sshd" || lower.Has(kSshd)) &&
      (lower.Has(kFailedPassword) || lower.Has(kAcceptedPassword) ||
       lower.Has(kInvalidUser))) {
    return make("linux_auth", ParserId::kOpenSSH);
  }
  if (app == "sudo" || has(body, N("sudo:"))) return make("linux_auth", ParserId::kSudo);
  if (app == "audit" || has(body, N("type=SYSCALL"))) return make("linux_audit", ParserId::kAuditd);
  return make("unknown", ParserId::kUnknown);
}

namespace detail {

uint32_t WordsIn(std::string_view body, bool wide) {
  // Only a text without a capital I with dot is scanned (see Lowered).
  return ScanWords(body, wide);
}

uint32_t WordsInScalar(std::string_view body) { return scanScalar(body, 0, 0); }

bool FilterlogFields(std::string_view csv) { return filterlogFields(csv); }

bool FilterlogFieldsScalar(std::string_view csv) {
  FilterlogFieldScan fields(csv);
  return filterlogFieldsScalar(csv, 0, fields);
}

std::string LowerForMatchScalar(std::string_view s) { return lowerCopy(s, false); }

}  // namespace detail

}  // namespace quillmarsh::classifier
