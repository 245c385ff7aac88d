/*
 * Turns a request target into a handler call, a redirect or an error reply. Serve cleans the path,
 * splits it into decoded segments and has match compare these with the routes that add stored. The
 * auth check runs the same cleaning and per-segment decoding, so both judge one form of a path; a
 * change to either step has to reach the other too. Matching never changes the route list, but it
 * hands out pointers into it, so registration has to be finished before requests are served.
 */
#include "ui/router.h"

#include <algorithm>

#include <openssl/crypto.h>

#include "base/strings.h"

namespace quillmarsh::ui {

namespace {

// Lexical clean-up of a path that starts with "/": repeated slashes and "."
// elements go, ".." takes back the element before it and stops at the root.
std::string cleanRooted(std::string_view p) {
  // The parts are views into p, so p has to stay alive until the output is built. For
  // "/a//b/../c/." the list goes a, then a b, then a, then a c, giving "/a/c".
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < p.size()) {
    while (i < p.size() && p[i] == '/') ++i;
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view elem = p.substr(i, j - i);
    i = j;
    if (elem.empty() || elem == ".") continue;
    if (elem == "..") {
      if (!parts.empty()) parts.pop_back();
      continue;
    }
    parts.push_back(elem);
  }
  std::string out;
  for (std::string_view e : parts) {
    out += '/';
    out += e;
  }
  return out.empty() ? "/" : out;
}

bool isWildcard(std::string_view seg) {
  return seg.size() >= 2 && seg.front() == '{' && seg.back() == '}';
}

Response redirect(std::string location) {
  Response r;
  r.status = 301;
  r.Set("Content-Type", "text/html; charset=utf-8");
  r.body = "<a href=\"" + location + "\">Moved Permanently</a>.\n";
  // Moves location away, so the body that quotes it has to be built first.
  r.Set("Location", std::move(location));
  return r;
}

}  // namespace

std::string muxCleanPath(std::string_view path) {
  if (path.empty()) return "/";
  std::string p;
  if (path.front() != '/') p = "/";
  p += path;
  std::string np = cleanRooted(p);
  // cleanRooted drops the final slash, yet it decides between a whole path and a subtree, so it is
  // put back: "/a/b/../" gives "/a/". The root already is a slash and gets no second one.
  if (p.back() == '/' && np != "/") np += '/';
  return np;
}

std::vector<std::string> pathSegments(std::string_view cleaned_path) {
  std::vector<std::string> segs;
  for (std::string_view s : base::Split(cleaned_path, "/")) {
    if (s.empty()) continue;  // the leading "/" and a trailing one
    std::string decoded;
    if (!PercentDecode(s, decoded, false)) decoded = std::string(s);
    segs.push_back(std::move(decoded));
  }
  return segs;
}

bool pathRequiresAuth(std::string_view escaped_path) {
  std::string p = muxCleanPath(escaped_path);
  // The root keeps its slash: emptied, p would make the substr(1) below throw.
  if (p.size() > 1 && p.back() == '/') p.pop_back();
  std::vector<std::string> segs;
  // Split keeping empty segments: after cleaning only the leading one is.
  for (std::string_view s : base::Split(std::string_view(p).substr(1), "/")) {
    std::string decoded;
    if (!PercentDecode(s, decoded, false)) decoded = std::string(s);
    segs.push_back(std::move(decoded));
  }
  if (segs.size() < 3 || segs[0] != "api" || segs[1] != "v1") return false;
  const std::string& area = segs[2];
  // The bare area is open and only paths below it are protected: "/api/v1/intake" has three
  // segments and gives false, "/api/v1/intake/listeners" has four and gives true.
  if (area == "intake" || area == "listener" || area == "siem") return segs.size() >= 4;
  if (area == "parse") {
    return segs.size() == 3 || (segs.size() == 4 && (segs[3] == "file" || segs[3] == "push"));
  }
  return false;
}

bool checkBearer(std::string_view authorization, std::string_view token) {
  constexpr std::string_view kScheme = "Bearer ";
  // An empty configured token refuses every request instead of matching an empty credential.
  if (token.empty() || !authorization.starts_with(kScheme)) return false;
  std::string_view got = base::TrimSpace(authorization.substr(kScheme.size()));
  // CRYPTO_memcmp reads the same number of bytes from both texts, so their lengths must agree
  // before it is called.
  if (got.empty() || got.size() != token.size()) return false;
  return CRYPTO_memcmp(got.data(), token.data(), got.size()) == 0;
}

void Router::Handle(std::string_view pattern, RouteHandler h) { add("", pattern, std::move(h)); }

void Router::HandleMethod(std::string_view method, std::string_view pattern, RouteHandler h) {
  add(method, pattern, std::move(h));
}

// Empty pieces are dropped, so "/" is stored as a subtree with no segments, which makes it the
// catch-all. Duplicate patterns are stored side by side, and match settles which one wins.
void Router::add(std::string_view method, std::string_view pattern, RouteHandler h) {
  Route r;
  r.method = std::string(method);
  r.subtree = pattern.ends_with('/');
  for (std::string_view s : base::Split(pattern, "/")) {
    if (!s.empty()) r.segments.emplace_back(s);
  }
  r.handler = std::move(h);
  routes_.push_back(std::move(r));
}

const Router::Route* Router::match(const std::vector<std::string>& segs, bool trailing_slash,
                                   std::string_view method, PathParams& params,
                                   std::vector<std::string>& allowed) const {
  auto methodOK = [&](const Route& r) {
    return r.method.empty() || r.method == method || (r.method == "GET" && method == "HEAD");
  };
  // Whole-path patterns first: a literal segment beats a wildcard, so of the
  // matching routes the one with the most literal segments wins.
  const Route* best = nullptr;
  // Starts below zero so that a route made of wildcards alone, with no literals, can still be
  // chosen.
  int best_literals = -1;
  for (const Route& r : routes_) {
    if (r.subtree || trailing_slash || r.segments.size() != segs.size()) continue;
    int literals = 0;
    bool ok = true;
    for (size_t i = 0; i < segs.size() && ok; ++i) {
      if (isWildcard(r.segments[i])) {
        ok = !segs[i].empty();
      } else {
        ok = r.segments[i] == segs[i];
        ++literals;
      }
    }
    if (!ok) continue;
    if (!methodOK(r)) {
      allowed.push_back(r.method);
      if (r.method == "GET") allowed.push_back("HEAD");
      continue;
    }
    // Strictly greater, so on a tie the route registered first stays. For "/a/b", the pattern
    // "/a/b" scores 2 and beats "/a/{id}" with 1.
    if (literals > best_literals) {
      best = &r;
      best_literals = literals;
    }
  }
  if (best != nullptr) {
    params.clear();
    for (size_t i = 0; i < segs.size(); ++i) {
      const std::string& s = best->segments[i];
      if (isWildcard(s)) params[s.substr(1, s.size() - 2)] = segs[i];
    }
    return best;
  }
  // A path that exists under another method stops here; otherwise a catch-all "/" would answer it
  // and the 405 would be lost.
  if (!allowed.empty()) return nullptr;
  // Then subtrees, the deepest first. A subtree's root itself ("/static/")
  // needs the trailing slash; "/static" is redirected by Serve.
  const Route* sub = nullptr;
  for (const Route& r : routes_) {
    if (!r.subtree || !methodOK(r) || r.segments.size() > segs.size()) continue;
    if (r.segments.size() == segs.size() && !trailing_slash) continue;
    // Subtree segments are compared as plain text, so "{name}" is no wildcard here, and params
    // stays as the caller passed it.
    if (!std::equal(r.segments.begin(), r.segments.end(), segs.begin())) continue;
    if (sub == nullptr || r.segments.size() > sub->segments.size()) sub = &r;
  }
  return sub;
}

Response Router::Serve(const Request& req) const {
  Target t = SplitTarget(req.target);
  std::string clean = muxCleanPath(t.path);
  std::vector<std::string> segs = pathSegments(clean);
  bool trailing = clean.back() == '/';  // the root "/" counts
  std::string query;
  if (!t.raw_query.empty()) {
    query.reserve(t.raw_query.size() + 1);
    query.push_back('?');
    query.append(t.raw_query);
  }

  PathParams params;
  std::vector<std::string> allowed;
  const Route* r = match(segs, trailing, req.method, params, allowed);

  // "/static" when only the subtree "/static/" exists: send the client to
  // the subtree's root.
  bool exact = r != nullptr && (!r->subtree || r->segments.size() == segs.size());
  if (!exact && !trailing && allowed.empty()) {
    for (const Route& sub : routes_) {
      // This also applies when a shallower subtree such as "/" has already matched, and it ignores
      // the method.
      if (sub.subtree && !sub.segments.empty() && sub.segments == segs) {
        return redirect(clean + "/" + query);
      }
    }
  }
  // "/api/v1/parse/" for the exact route "/api/v1/parse": send the client to
  // the route rather than answer 404 for a slash.
  if (!exact && trailing && clean.size() > 1 && allowed.empty()) {
    PathParams ignored;
    std::vector<std::string> ignored_allowed;
    // A trailing slash rules out whole-path routes in the first lookup, hence this second one
    // without it. It fills its own containers because the first result may still be served.
    const Route* bare = match(segs, false, req.method, ignored, ignored_allowed);
    if (bare != nullptr && !bare->subtree) {
      return redirect(clean.substr(0, clean.size() - 1) + query);
    }
  }
  // Comes after the slash checks so that one redirect settles both: "//static" goes straight to
  // "/static/" where that subtree exists.
  if (clean != t.path) return redirect(clean + query);

  if (r == nullptr) {
    if (!allowed.empty()) {
      // std::unique removes only neighbouring duplicates, so sorting comes first. Routes for POST
      // and GET yield "GET, HEAD, POST".
      std::sort(allowed.begin(), allowed.end());
      allowed.erase(std::unique(allowed.begin(), allowed.end()), allowed.end());
      Response resp = PlainError(405, "Method Not Allowed");
      resp.Set("Allow", base::Join(allowed, ", "));
      return resp;
    }
    return PlainError(404, "404 page not found");
  }
  return r->handler(req, params);
}

}  // namespace quillmarsh::ui
