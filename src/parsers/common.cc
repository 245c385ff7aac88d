#include "parsers/common.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include <limits>

#include "base/strings.h"

namespace quillmarsh::parsers {
namespace {

// Reads the first record of a CSV text the lenient way described at splitComma.
class LenientCSV {
 public:
  explicit LenientCSV(std::string_view text) : rest_(text) {}

  // Reads the first record. False only when the text holds no record at all
  // (nothing but line breaks, or nothing).
  bool FirstRecord(std::vector<std::string>& fields) {
    std::string_view line;
    // Empty lines in front of the first record are skipped.
    do {
      if (!NextLine(line)) return false;
    } while (line.empty() || line == "\n");

    std::string field;
    while (true) {
      line = SkipLeadingSpace(line);
      if (line.empty() || line.front() != '"') {
        // Unquoted: runs to the next comma; a quote here is an ordinary character.
        size_t comma = line.find(',');
        std::string_view f = line.substr(0, comma);
        if (comma == std::string_view::npos && f.ends_with('\n')) f.remove_suffix(1);
        fields.emplace_back(f);
        if (comma == std::string_view::npos) return true;
        line.remove_prefix(comma + 1);
        continue;
      }
      // Quoted: may hold commas, doubled quotes and line breaks.
      line.remove_prefix(1);
      field.clear();
      while (true) {
        size_t quote = line.find('"');
        if (quote != std::string_view::npos) {
          field.append(line.substr(0, quote));
          line.remove_prefix(quote + 1);
          if (line.starts_with('"')) {
            field.push_back('"');
            line.remove_prefix(1);
          } else if (line.starts_with(',')) {
            line.remove_prefix(1);
            fields.push_back(field);
            break;  // next field
          } else if (line.empty() || line == "\n") {
            fields.push_back(field);
            return true;
          } else {
            field.push_back('"');  // a stray quote stays
          }
        } else if (!line.empty()) {
          field.append(line);
          if (!NextLine(line)) line = {};
        } else {
          // Never closed: the field runs to the end of the text.
          fields.push_back(field);
          return true;
        }
      }
    }
  }

 private:
  // The next line including its "\n"; "\r\n" reads as "\n" and a "\r" right
  // before the end of the text is dropped.
  bool NextLine(std::string_view& line) {
    if (rest_.empty()) return false;
    size_t nl = rest_.find('\n');
    std::string_view raw = nl == std::string_view::npos ? rest_ : rest_.substr(0, nl + 1);
    rest_.remove_prefix(raw.size());
    if (nl == std::string_view::npos) {
      if (raw.ends_with('\r')) raw.remove_suffix(1);
      line = raw;
      return true;
    }
    if (raw.size() >= 2 && raw[raw.size() - 2] == '\r') {
      scratch_.assign(raw.substr(0, raw.size() - 2));
      scratch_.push_back('\n');
      line = scratch_;
      return true;
    }
    line = raw;
    return true;
  }

  // Skips leading white space, Unicode spaces included; an all-space
  // remainder (line break too) leaves nothing.
  static std::string_view SkipLeadingSpace(std::string_view s) { return base::TrimLeftSpace(s); }

  std::string_view rest_;
  std::string scratch_;
};

}  // namespace

EventPtr baseEvent(const syslog::Message& msg, base::Time ingested, std::string_view peerIP) {
  EventPtr ev = model::NewEvent();
  ev->Created = msg.Timestamp;
  ev->Ingested = ingested;
  ev->Message = msg.Message;
  ev->Raw = msg.Raw;
  ev->SyslogPRI = msg.PRI;
  // Assigned, not built as a new text: a reused event has room for it.
  if (msg.Hostname.empty()) {
    ev->Host.Name = peerIP;
  } else {
    ev->Host.Name = msg.Hostname;
  }
  ev->Process.Name = msg.AppName;
  return ev;
}

base::Result<EventPtr> ParseUnknown(const syslog::Message& msg, base::Time ingested,
                                    std::string_view peerIP) {
  EventPtr ev = baseEvent(msg, ingested, peerIP);
  ev->SetSourceIdentity("unknown", "unknown.syslog", "", "Unknown", "syslog", "syslog",
                        "Unclassified syslog");
  ev->Observer.Vendor = "Unknown";
  ev->Observer.Product = "syslog";
  ev->Severity = 30;
  return ev;
}

std::map<std::string, std::string> parseGenericKV(std::string_view body) {
  std::map<std::string, std::string> out;
  scanKeyValues(body, [&out](std::string_view key, std::string_view value) {
    out.insert_or_assign(std::string(key), std::string(genericKVValue(value)));
  });
  return out;
}

std::string_view genericKVValue(std::string_view raw) {
  return base::Trim(base::TrimSpace(raw), "\"");
}

std::pair<std::string, std::string> splitHostPort(std::string_view text) {
  size_t at = text.rfind(':');
  if (at == std::string_view::npos) return {std::string(text), ""};
  return {std::string(text.substr(0, at)), std::string(text.substr(at + 1))};
}

std::vector<std::string> splitComma(std::string_view text) {
  std::vector<std::string> fields;
  if (!LenientCSV(text).FirstRecord(fields)) {
    // No record at all: plain comma split, which gives one field for "".
    fields.clear();
    for (std::string_view f : base::Split(text, ",")) fields.emplace_back(f);
  }
  for (std::string& f : fields) {
    std::string_view t = base::TrimSpace(f);
    if (t.size() != f.size()) f = std::string(t);
  }
  return fields;
}

namespace {

// The bytes splitPlainComma stops at: a comma, a double quote, a carriage
// return or a line feed.
constexpr simd::ByteSet kCsvStops({',', '"', '\r', '\n'});

}  // namespace

bool splitPlainComma(std::string_view text, std::vector<std::string_view>& out,
                     size_t max_fields) {
  out.clear();
  if (max_fields == 0) return true;
  if (text.empty()) {
    out.emplace_back();  // as splitComma: one empty field
    return true;
  }
  // One pass, 16 bytes at a time: every stop is a field's end or, if it is
  // not a comma, the end of the plain shape.
  const char* data = text.data();
  const size_t n = text.size();
  size_t start = 0;
  for (size_t block = 0; block < n; block += 16) {
    uint64_t stops = simd::Mask<kCsvStops>(data + block, std::min<size_t>(16, n - block));
    for (; stops != 0; stops &= stops - 1) {
      const size_t at = block + static_cast<size_t>(std::countr_zero(stops));
      if (data[at] != ',') {
        out.clear();
        return false;
      }
      out.push_back(trimField(text.substr(start, at - start)));
      start = at + 1;
      if (out.size() == max_fields) return true;
    }
  }
  out.push_back(trimField(text.substr(start)));
  return true;
}

int64_t atoi(std::string_view text) {
  // A run of digits too long for 64 bits saturates rather than wrapping into
  // a negative or arbitrary number; every value that fits reads exactly.
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  int64_t v = 0;
  for (char c : text) {
    if (!base::IsDigit(c)) break;
    const int d = c - '0';
    if (v > (kMax - d) / 10) return kMax;
    v = v * 10 + d;
  }
  return v;
}

}  // namespace quillmarsh::parsers
