/*
 * Holds the value types' header access and the parsing of request targets. Header lookups scan the
 * list and return the first match. SplitTarget only cuts the target and leaves both parts escaped;
 * Query then splits the raw query before decoding it, so an escaped "&" or "=" stays part of its
 * value.
 */
#include "ui/http.h"

#include "base/strings.h"

namespace quillmarsh::ui {

std::string_view Request::Header(std::string_view name) const {
  for (const HeaderField& h : headers) {
    if (base::EqualFold(h.name, name)) return h.value;
  }
  return {};
}

bool Request::HasHeader(std::string_view name) const {
  for (const HeaderField& h : headers) {
    if (base::EqualFold(h.name, name)) return true;
  }
  return false;
}

void Response::Set(std::string_view name, std::string value) {
  // All fields of that name go before the new one is appended, so a replaced header moves to the
  // end of the list.
  std::erase_if(headers, [&](const HeaderField& h) { return base::EqualFold(h.name, name); });
  headers.push_back({std::string(name), std::move(value)});
}

std::string_view Response::Get(std::string_view name) const {
  for (const HeaderField& h : headers) {
    if (base::EqualFold(h.name, name)) return h.value;
  }
  return {};
}

Response PlainError(int status, std::string_view message) {
  Response r;
  r.status = status;
  r.Set("Content-Type", "text/plain; charset=utf-8");
  r.Set("X-Content-Type-Options", "nosniff");
  r.body.reserve(message.size() + 1);
  r.body.append(message);
  r.body.push_back('\n');
  return r;
}

// The returned views point into the caller's string, which must outlive them.
Target SplitTarget(std::string_view target) {
  // Absolute form, as proxies send it: only the path and query matter here.
  for (std::string_view scheme : {"http://", "https://"}) {
    if (base::HasPrefixFold(target, scheme)) {
      target.remove_prefix(scheme.size());
      size_t slash = target.find_first_of("/?");
      target = slash == std::string_view::npos ? std::string_view() : target.substr(slash);
      break;
    }
  }
  // Cut before looking for "?", so "/a#b?c" has the path "/a" and no query.
  size_t frag = target.find('#');
  if (frag != std::string_view::npos) target = target.substr(0, frag);
  Target t;
  size_t q = target.find('?');
  if (q == std::string_view::npos) {
    t.path = target;
  } else {
    t.path = target.substr(0, q);
    t.raw_query = target.substr(q + 1);
  }
  return t;
}

namespace {
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
}  // namespace

bool PercentDecode(std::string_view in, std::string& out, bool plus_is_space) {
  out.clear();
  out.reserve(in.size());
  for (size_t i = 0; i < in.size(); ++i) {
    char c = in[i];
    if (c == '%') {
      // Both digits must exist: "%4" fails as 0 + 2 >= 2, while "%41" passes and gives 4 * 16 + 1
      // = 65, "A". On failure, out keeps what was decoded so far.
      if (i + 2 >= in.size()) return false;
      int hi = hexValue(in[i + 1]);
      int lo = hexValue(in[i + 2]);
      if (hi < 0 || lo < 0) return false;
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else if (c == '+' && plus_is_space) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return true;
}

// Empty pairs are skipped and a pair without "=" gets an empty value: "a=1&&b" stores a as "1" and
// b as "". Only the first "=" separates, so "a=b=c" gives "b=c".
Query::Query(std::string_view raw_query) {
  while (!raw_query.empty()) {
    std::string_view pair;
    size_t amp = raw_query.find('&');
    if (amp == std::string_view::npos) {
      pair = raw_query;
      raw_query = {};
    } else {
      pair = raw_query.substr(0, amp);
      raw_query.remove_prefix(amp + 1);
    }
    if (pair.empty()) continue;
    std::string_view key = pair, value;
    size_t eq = pair.find('=');
    if (eq != std::string_view::npos) {
      key = pair.substr(0, eq);
      value = pair.substr(eq + 1);
    }
    std::string k, v;
    if (!PercentDecode(key, k, true) || !PercentDecode(value, v, true)) continue;
    values_.emplace(std::move(k), std::move(v));
  }
}

std::string Query::Get(std::string_view name) const {
  // Equal keys keep their insertion order, so the lower bound is the first.
  auto it = values_.lower_bound(name);
  // The lower bound may be the next greater key when the name is absent, hence the comparison.
  return it == values_.end() || it->first != name ? std::string() : it->second;
}

bool Query::Has(std::string_view name) const { return values_.find(name) != values_.end(); }

}  // namespace quillmarsh::ui
