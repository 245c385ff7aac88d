#include "encode/ecs/ecs.h"

#include <arpa/inet.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <exception>
#include <utility>

#include "base/json.h"
#include "encode/text.h"

namespace quillmarsh::encode::ecs {
namespace {

using model::Event;

// The text of the last timestamp a member was written with, up to its
// fraction, as YYYY-MM-DDThh:mm:ss. (Time::AppendRFC3339's form). The ingest
// time of a run of documents stays within one second, and so does the event
// time of a busy feed; the date is the costly part to work out, and is kept
// while the day stays the same. It starts out holding the epoch's text, so
// that its second, its day and its text agree from the first document on.
struct DateCache {
  int64_t sec = 0;
  int64_t day = 0;
  char text[20] = {'1', '9', '7', '0', '-', '0', '1', '-', '0', '1', 'T',
                   '0', '0', ':', '0', '0', ':', '0', '0', '.'};
};

// The text ,"name": of a fixed member name, padded to a fixed size.
struct ShortKey {
  char text[32];
  size_t size;

  consteval explicit ShortKey(std::string_view name) : text{}, size(name.size() + 4) {
    if (size > sizeof text) throw "ShortKey: name too long";
    text[0] = ',';
    text[1] = '"';
    for (size_t i = 0; i < name.size(); ++i) text[2 + i] = name[i];
    text[size - 2] = '"';
    text[size - 1] = ':';
  }
  std::string_view name() const { return {text + 2, size - 4}; }
};

// Where a document's write position and the end of its room are after the
// string has grown.
struct Room {
  char* w;
  char* lim;
};

// Sets the string's size to n without filling the new bytes: the writer
// writes every byte up to its end before the string is read.
char* resizeUninit(std::string& out, size_t n) {
  // This library hands the callback the capacity rather than the size
  // asked for, so n is returned as captured.
  out.resize_and_overwrite(n, [n](char*, size_t) { return n; });
  return out.data();
}

// Grows the string so that n more bytes fit after w. Kept out of line and
// given only values, so that the writer's own state never has its address
// taken: the compiler then keeps the write position in a register instead
// of reloading it after every byte stored through a char pointer.
[[gnu::noinline]] Room growDocument(std::string& out, char* w, size_t n) {
  const size_t used = static_cast<size_t>(w - out.data());
  out.resize(used);  // only the written bytes move to a new buffer
  const size_t size = std::max(2 * out.capacity(), used + n);
  char* const base = resizeUninit(out, size);
  return {base + used, base + size};
}

// Writes the document through a raw pointer into a string, checking its
// room once per value or per group of values; the string is given a first
// room, grows when a check falls short, and is cut to the document's end when
// it is done. The document's shape is fixed, so every member
// name is written with its quotes, its colon and the comma before it as one
// literal, and an object's opening brace takes the place of its first
// member's comma.
//
// A writer lives in one function, with every writer below inlined into it
// (see growDocument): it must not be passed to a function that is not.
class DocWriter {
 public:
  DocWriter(std::string& out, size_t room) : out_(out) {
    const size_t start = out.size();
    base_ = resizeUninit(out, start + room);
    w_ = base_ + start;
    lim_ = base_ + start + room;
  }

  [[gnu::always_inline]] size_t size() const { return static_cast<size_t>(w_ - base_); }
  // Cuts the string to the end of what was written.
  [[gnu::always_inline]] void Finish() { out_.resize(size()); }

  // Makes sure n more bytes can be written.
  [[gnu::always_inline]] void Need(size_t n) {
    if (static_cast<size_t>(lim_ - w_) < n) [[unlikely]] {
      const Room r = growDocument(out_, w_, n);
      base_ = out_.data();
      w_ = r.w;
      lim_ = r.lim;
    }
  }

  // The Put* writers do not check the room: a Need before them covers what
  // they write, which is at most the literal's size (N counts its NUL) plus
  // JsonStringRoom of a string, 20 for an integer (the longest int64_t) or
  // kTimestampRoom for a timestamp. Checking once for a group of members
  // that go together saves a test and a branch per member.
  template <size_t N>
  [[gnu::always_inline]] void PutLit(const char (&text)[N]) {
    std::memcpy(w_, text, N - 1);
    w_ += N - 1;
  }
  template <size_t N>
  [[gnu::always_inline]] void Put(const char (&key)[N], std::string_view v) {
    std::memcpy(w_, key, N - 1);
    w_ = base::PutJsonString(w_ + N - 1, v);
  }
  template <size_t N>
  [[gnu::always_inline]] void OptPut(const char (&key)[N], std::string_view v) {
    if (!v.empty()) Put(key, v);
  }
  template <size_t N>
  [[gnu::always_inline]] void Put(const char (&key)[N], int64_t v) {
    std::memcpy(w_, key, N - 1);
    w_ = WriteInt(w_ + N - 1, v);  // room: kMaxIntSize
  }
  // A member with a timestamp value; cache is the thread's cache for this
  // member.
  template <size_t N>
  [[gnu::always_inline]] void Put(const char (&key)[N], const base::Time& t, DateCache& cache);
  // The end of an object or array opened at `at` (two bytes of room).
  [[gnu::always_inline]] void PutClose(size_t at, char open, char close) {
    if (size() == at) {
      *w_++ = open;
    } else {
      base_[at] = open;
    }
    *w_++ = close;
  }
  // A member whose fixed name is chosen at run time: copied with one
  // fixed-size copy (the bytes past the name are overwritten by the value)
  // rather than a call to memcpy for a size the compiler does not know.
  // Needs sizeof key.text + JsonStringRoom(v.size()) bytes of room.
  [[gnu::always_inline]] void Put(const ShortKey& key, std::string_view v) {
    std::memcpy(w_, key.text, sizeof key.text);
    w_ = base::PutJsonString(w_ + key.size, v);
  }
  // A member with a name that is not fixed: ,"key":"value". Needs
  // JsonStringRoom of both texts and two bytes more.
  [[gnu::always_inline]] void Put(std::string_view key, std::string_view v) {
    *w_++ = ',';
    w_ = base::PutJsonString(w_, key);
    *w_++ = ':';
    w_ = base::PutJsonString(w_, v);
  }

  // The checked forms, for members that stand alone.
  template <size_t N>
  [[gnu::always_inline]] void Lit(const char (&text)[N]) {
    Need(N);
    PutLit(text);
  }
  template <size_t N>
  [[gnu::always_inline]] void Member(const char (&key)[N], std::string_view v) {
    Need(N + base::JsonStringRoom(v.size()));
    Put(key, v);
  }
  template <size_t N>
  [[gnu::always_inline]] void OptMember(const char (&key)[N], std::string_view v) {
    if (!v.empty()) Member(key, v);
  }
  [[gnu::always_inline]] void Member(std::string_view key, std::string_view v) {
    Need(base::JsonStringRoom(key.size()) + base::JsonStringRoom(v.size()) + 2);
    Put(key, v);
  }
  // A value of an array: ,"v".
  [[gnu::always_inline]] void Element(std::string_view v) {
    Need(1 + base::JsonStringRoom(v.size()));
    *w_++ = ',';
    w_ = base::PutJsonString(w_, v);
  }

  // Opening an object or array is remembering where it starts: all its
  // members are written with a leading comma, and Close turns the first one
  // into the opening bracket.
  [[gnu::always_inline]] size_t Open() const { return size(); }
  [[gnu::always_inline]] void Close(size_t at, char open, char close) {
    Need(2);
    PutClose(at, open, close);
  }

 private:
  std::string& out_;
  char* base_ = nullptr;  // out_.data(), kept here: stores may alias the string
  char* w_ = nullptr;
  char* lim_ = nullptr;
};

// The room of a timestamp value with its quotes: RFC 3339 text with three
// fraction digits, even for a year of twelve digits with a sign, is well
// within 64 bytes.
constexpr size_t kTimestampRoom = 66;

// "00" to "99", for two digits with one copy instead of two divisions.
constexpr std::array<char, 200> kDigitPairs = [] {
  std::array<char, 200> t{};
  for (int v = 0; v < 100; ++v) {
    t[2 * v] = static_cast<char>('0' + v / 10);
    t[2 * v + 1] = static_cast<char>('0' + v % 10);
  }
  return t;
}();

// Two digits of v (0..99).
char* Put2(char* w, int v) {
  std::memcpy(w, &kDigitPairs[2 * static_cast<size_t>(v)], 2);
  return w + 2;
}

// The timestamp in UTC as "YYYY-MM-DDThh:mm:ss.mmmZ": the same text as
// Time::AppendRFC3339 with three digits, whose text up to the fraction is
// taken from the cache when the second has not changed, and whose date is
// taken from it when the day has not.
template <size_t N>
[[gnu::always_inline]] inline void DocWriter::Put(const char (&key)[N], const base::Time& t,
                                                  DateCache& cache) {
  const int64_t sec = t.Unix();
  if (sec != cache.sec) {
    int64_t day = sec / 86400;
    int64_t rem = sec % 86400;
    if (rem < 0) {
      --day;
      rem += 86400;
    }
    if (day != cache.day) {
      int64_t year;
      int month, mday;
      base::CivilFromDays(day, year, month, mday);
      if (year < 0 || year > 9999) {
        // Not a year this program meets, and one written with a sign or
        // more digits: left to Time, without the cache.
        thread_local std::string scratch;
        scratch.clear();
        t.UTC().AppendRFC3339(scratch, 3);  // within kTimestampRoom - 2 bytes
        std::memcpy(w_, key, N - 1);
        w_ += N - 1;
        *w_++ = '"';
        std::memcpy(w_, scratch.data(), scratch.size());
        w_ += scratch.size();
        *w_++ = '"';
        return;
      }
      // YYYY-MM-DDT, as Time::AppendRFC3339 writes the date.
      char* c = Put2(Put2(cache.text, static_cast<int>(year / 100)), static_cast<int>(year % 100));
      *c++ = '-';
      c = Put2(c, month);
      *c++ = '-';
      Put2(c, mday);
      cache.day = day;
    }
    // hh:mm:ss after the date's T; the "." after them stays.
    const int secs = static_cast<int>(rem);
    char* c = Put2(cache.text + 11, secs / 3600);
    *c++ = ':';
    c = Put2(c, secs / 60 % 60);
    *c++ = ':';
    Put2(c, secs % 60);
    cache.sec = sec;
  }
  const int millis = t.Nanos() / 1000000;
  std::memcpy(w_, key, N - 1);
  w_ += N - 1;
  *w_++ = '"';
  std::memcpy(w_, cache.text, sizeof cache.text);
  char* w = w_ + sizeof cache.text;
  *w++ = static_cast<char>('0' + millis / 100);
  w = Put2(w, millis % 100);
  *w++ = 'Z';
  *w++ = '"';
  w_ = w;
}

// One cache per timestamp member: @timestamp and event.ingested move
// independently of each other.
thread_local DateCache created_dates;
thread_local DateCache ingested_dates;

// validIP, with the empty text (most events lack one address or another)
// settled without a call.
inline std::string_view usableIP(std::string_view text) {
  return text.empty() ? text : validIP(text);
}

// hostFrom: the object exists when any of its three members would be written.
[[gnu::always_inline]] inline void writeHost(DocWriter& d, const model::HostInfo& h) {
  std::string_view ip = usableIP(h.IP);
  if (h.Name.empty() && ip.empty() && h.Labels.empty()) return;
  d.Need(sizeof ",\"host\":,\"name\":,\"ip\":[]" + base::JsonStringRoom(h.Name.size()) +
         base::JsonStringRoom(ip.size()));
  d.PutLit(",\"host\":");
  const size_t host = d.Open();
  d.OptPut(",\"name\":", h.Name);
  if (!ip.empty()) {
    d.Put(",\"ip\":[", ip);
    d.PutLit("]");
  }
  if (!h.Labels.empty()) {
    d.Lit(",\"labels\":");
    const size_t labels = d.Open();
    for (const auto& [k, v] : h.Labels) d.Member(k, v);
    d.Close(labels, '{', '}');
  }
  d.Close(host, '{', '}');
}

// endpointFrom: an address that does not parse is dropped, so an endpoint
// with neither a usable address nor a port leaves no object at all.
template <size_t N>
[[gnu::always_inline]] inline void writeEndpoint(DocWriter& d, const char (&key)[N],
                                                 const model::EndpointInfo& e) {
  std::string_view ip = usableIP(e.IP);
  if (ip.empty() && e.Port <= 0) return;
  d.Need(N + sizeof ",\"ip\":,\"port\":{}" + base::JsonStringRoom(ip.size()) + kMaxIntSize);
  d.PutLit(key);
  const size_t obj = d.Open();
  d.OptPut(",\"ip\":", ip);
  if (e.Port > 0) d.Put(",\"port\":", e.Port);
  d.PutClose(obj, '{', '}');
}

// a against b in byte order, as std::string_view::compare. A parser's label
// keys nearly always differ from "source_event." in the first byte, which
// settles the order without a call to memcmp.
int compareKeys(std::string_view a, std::string_view b) {
  if (!a.empty() && !b.empty() && a[0] != b[0]) {
    return static_cast<unsigned char>(a[0]) < static_cast<unsigned char>(b[0]) ? -1 : 1;
  }
  return a.compare(b);
}

// labelsFrom: the event's labels plus the source identity, the identity
// winning on a shared key. Both inputs are already in byte order, so they
// are merged while writing instead of copying the event's map.
[[gnu::always_inline]] inline void writeLabels(DocWriter& d, const Event& ev) {
  static constexpr ShortKey kAlias("source_event.alias");
  static constexpr ShortKey kName("source_event.name");
  static constexpr ShortKey kNativeID("source_event.native_id");
  static constexpr ShortKey kSourceKey("source_event.source_key");
  struct Extra {
    const ShortKey* key;
    std::string_view value;
  };
  // Kept in ascending byte order of the keys.
  std::array<Extra, 4> extra;
  size_t n_extra = 0;
  if (ev.SourceEvent) {
    const model::SourceEvent& se = *ev.SourceEvent;
    const Extra all[] = {
        {&kAlias, se.Alias},
        {&kName, se.Name},
        {&kNativeID, se.NativeID},
        {&kSourceKey, se.SourceKey},
    };
    for (const Extra& e : all) {
      if (!e.value.empty()) extra[n_extra++] = e;
    }
  }
  const model::LabelMap& labels = ev.Labels;
  if (labels.empty() && n_extra == 0) return;

  d.Lit(",\"labels\":");
  const size_t obj = d.Open();
  auto it = labels.begin();
  const auto end = labels.end();
  for (size_t j = 0; j < n_extra; ++j) {
    const Extra& e = extra[j];
    const std::string_view name = e.key->name();
    // The labels ordered before this member, and one of the same key,
    // which the identity replaces.
    for (; it != end; ++it) {
      const int order = compareKeys(it->first, name);
      if (order >= 0) {
        if (order == 0) ++it;
        break;
      }
      d.Member(it->first, it->second);
    }
    d.Need(sizeof e.key->text + base::JsonStringRoom(e.value.size()));
    d.Put(*e.key, e.value);
  }
  for (; it != end; ++it) d.Member(it->first, it->second);
  d.Close(obj, '{', '}');
}

[[gnu::always_inline]] inline void writeStringArray(DocWriter& d,
                                                    const std::vector<std::string>& v) {
  const size_t arr = d.Open();
  for (const std::string& s : v) d.Element(s);
  d.Close(arr, '[', ']');
}

// The timestamp and the event object: the members every document has, its
// category and those of the identity, with one room check.
[[gnu::always_inline]] inline void writeHead(DocWriter& d, const Event& ev) {
  const model::SourceEvent* se = ev.SourceEvent ? &*ev.SourceEvent : nullptr;
  std::string_view provider, module, dataset;
  if (se != nullptr) {
    provider = se->Provider;
    module = se->Module;
    dataset = se->Dataset;
  }
  size_t category_room = 0;  // each with its comma
  for (const std::string& c : ev.Category) category_room += 1 + base::JsonStringRoom(c.size());
  d.Need(sizeof "{\"@timestamp\":,\"event\":{\"id\":,\"code\":,\"category\":[]" +
         sizeof ",\"action\":,\"outcome\":,\"severity\":,\"ingested\":" +
         sizeof ",\"provider\":,\"module\":,\"dataset\":}" + 2 * kTimestampRoom + kMaxIntSize +
         base::JsonStringRoom(ev.ID.size()) + base::JsonStringRoom(ev.Code.size()) + category_room +
         base::JsonStringRoom(ev.Action.size()) + base::JsonStringRoom(ev.Outcome.size()) +
         base::JsonStringRoom(provider.size()) + base::JsonStringRoom(module.size()) +
         base::JsonStringRoom(dataset.size()));
  d.Put("{\"@timestamp\":", ev.Created, created_dates);
  d.Put(",\"event\":{\"id\":", ev.ID);
  d.Put(",\"code\":", ev.Code);
  if (!ev.Category.empty()) {
    d.Put(",\"category\":[", ev.Category.front());
    for (size_t i = 1; i < ev.Category.size(); ++i) d.Put(",", ev.Category[i]);
    d.PutLit("]");
  }
  d.OptPut(",\"action\":", ev.Action);
  d.OptPut(",\"outcome\":", ev.Outcome);
  d.Put(",\"severity\":", ev.Severity);
  d.Put(",\"ingested\":", ev.Ingested, ingested_dates);
  d.OptPut(",\"provider\":", provider);
  d.OptPut(",\"module\":", module);
  d.OptPut(",\"dataset\":", dataset);
  d.PutLit("}");
}

// Writes the document after the string's end with a first room of room bytes.
void writeDocument(std::string& out, size_t room, const Event& ev) {
  DocWriter d(out, room);
  writeHead(d, ev);
  d.OptMember(",\"message\":", ev.Message);
  writeHost(d, ev.Host);
  writeEndpoint(d, ",\"source\":", ev.Source);
  writeEndpoint(d, ",\"destination\":", ev.Destination);
  if (!ev.User.Name.empty()) {
    d.Need(sizeof ",\"user\":{\"name\":}" + base::JsonStringRoom(ev.User.Name.size()));
    d.Put(",\"user\":{\"name\":", ev.User.Name);
    d.PutLit("}");
  }
  const model::NetworkInfo& net = ev.Network;
  if (!net.Transport.empty() || !net.Direction.empty()) {
    d.Need(sizeof ",\"network\":,\"transport\":,\"direction\":{}" +
           base::JsonStringRoom(net.Transport.size()) + base::JsonStringRoom(net.Direction.size()));
    d.PutLit(",\"network\":");
    const size_t obj = d.Open();
    d.OptPut(",\"transport\":", net.Transport);
    d.OptPut(",\"direction\":", net.Direction);
    d.PutClose(obj, '{', '}');
  }
  const model::ObserverInfo& obs = ev.Observer;
  if (!obs.Vendor.empty()) {
    d.Need(sizeof ",\"observer\":{\"vendor\":,\"product\":,\"type\":}" +
           base::JsonStringRoom(obs.Vendor.size()) + base::JsonStringRoom(obs.Product.size()) +
           base::JsonStringRoom(obs.Type.size()));
    d.Put(",\"observer\":{\"vendor\":", obs.Vendor);
    d.OptPut(",\"product\":", obs.Product);
    d.OptPut(",\"type\":", obs.Type);
    d.PutLit("}");
  }
  const model::RuleInfo& rule = ev.Rule;
  if (!rule.ID.empty() || !rule.Name.empty()) {
    d.Need(sizeof ",\"rule\":,\"id\":,\"name\":{}" + base::JsonStringRoom(rule.ID.size()) +
           base::JsonStringRoom(rule.Name.size()));
    d.PutLit(",\"rule\":");
    const size_t obj = d.Open();
    d.OptPut(",\"id\":", rule.ID);
    d.OptPut(",\"name\":", rule.Name);
    d.PutClose(obj, '{', '}');
  }
  if (!ev.Threat.TechniqueID.empty()) {
    d.Lit(",\"threat\":{\"technique\":{\"id\":");
    writeStringArray(d, ev.Threat.TechniqueID);
    d.Lit("}}");
  }
  writeLabels(d, ev);
  d.Lit("}");
  d.Finish();
}

// Dotted-decimal IPv4 exactly as glibc's inet_pton(AF_INET) takes it: four
// parts of one to three decimal digits, each at most 255 and without a
// leading zero. Read part by part rather than byte by byte with a state: the
// encoder tests up to three addresses per document.
bool isIPv4(std::string_view text) {
  const size_t n = text.size();
  if (n < 7 || n > 15) return false;
  // A copy that ends in a NUL, so that the parts are read without a test
  // for the end: a NUL is neither a digit nor a dot. Two overlapping loads
  // copy the text. A digit is read only after a digit, so nothing past the
  // NUL is read; a NUL inside the text stops the reading short of the end.
  char buf[16];
  if (n >= 8) {
    uint64_t head, tail;
    std::memcpy(&head, text.data(), 8);
    std::memcpy(&tail, text.data() + n - 8, 8);
    std::memcpy(buf, &head, 8);
    std::memcpy(buf + n - 8, &tail, 8);
  } else {
    uint32_t head, tail;
    std::memcpy(&head, text.data(), 4);
    std::memcpy(&tail, text.data() + n - 4, 4);
    std::memcpy(buf, &head, 4);
    std::memcpy(buf + n - 4, &tail, 4);
  }
  buf[n] = '\0';
  auto digit = [](char c) { return static_cast<unsigned>(c - '0'); };  // > 9: not a digit
  const char* p = buf;
  for (int part = 0; part < 4; ++part) {
    if (part > 0) {
      if (*p != '.') return false;
      ++p;
    }
    const unsigned first = digit(p[0]);
    if (first > 9) return false;
    const unsigned second = digit(p[1]);
    if (second > 9) {
      p += 1;
      continue;
    }
    if (first == 0) return false;  // leading zero
    const unsigned third = digit(p[2]);
    if (third > 9) {
      p += 2;
      continue;
    }
    if (first * 100 + second * 10 + third > 255) return false;
    p += 3;
  }
  return p == buf + n;
}

}  // namespace

std::string_view validIP(std::string_view text) {
  if (isIPv4(text)) return text;
  // Only IPv6 is left, and every IPv6 text has a colon. inet_pton wants a
  // terminated string; the longest IPv6 text is 45 bytes, and an embedded
  // NUL must not cut a longer text down to a valid one.
  if (text.size() > 45 || text.find(':') == std::string_view::npos ||
      text.find('\0') != std::string_view::npos) {
    return {};
  }
  char buf[46];
  text.copy(buf, text.size());
  buf[text.size()] = '\0';
  unsigned char addr[16];
  // glibc's inet_pton takes IPv6 without a zone suffix.
  if (inet_pton(AF_INET6, buf, addr) == 1) return text;
  return {};
}

void AppendTimestamp(std::string& out, const base::Time& t) { t.UTC().AppendRFC3339(out, 3); }

namespace {

// Writes the document into the thread's working buffer and hands it to use,
// which copies it out: the buffer keeps its room from one document to the
// next, so a document is written without growing a string.
template <typename Use>
void withDocument(const Event& ev, Use&& use) {
  // Documents are a few kilobytes at most, save for a huge message; a buffer
  // grown past this is let go after use instead of being kept by the thread.
  constexpr size_t kKeptBuffer = 64 * 1024;
  thread_local std::string buf;
  buf.clear();
  writeDocument(buf, std::max<size_t>(buf.capacity(), 4096), ev);
  use(std::string_view(buf));
  if (buf.capacity() > kKeptBuffer) std::string().swap(buf);
}

}  // namespace

void Encode(const Event& ev, std::string& out) {
  withDocument(ev, [&out](std::string_view doc) { out.append(doc); });
}

base::Result<std::string> Encode(const Event& ev) {
  try {
    std::string out;
    // Made at its exact size from the document, not appended to.
    withDocument(ev, [&out](std::string_view doc) { out.assign(doc.data(), doc.size()); });
    return out;
  } catch (const std::exception& e) {
    return base::Fail(std::string("encode ecs document: ") + e.what());
  }
}

}  // namespace quillmarsh::encode::ecs
