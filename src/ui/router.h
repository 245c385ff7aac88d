// The API's router and its bearer-token rule.
//
// Patterns are paths: "/api/v1/health" matches that path only, a pattern that
// ends in "/" ("/static/") matches its whole subtree, and a segment "{name}"
// matches any one segment and hands it to the handler as a parameter. The
// request path is cleaned first (a request whose path cleaning changes is
// redirected, 301, query kept), and each segment is percent-decoded on its
// own before it is compared, so "/api/v1/p%61rse" is "/api/v1/parse" while an
// encoded "/" stays inside its segment. A path that only differs from an
// exact pattern by a trailing slash is redirected to the pattern's form.
//
//   ui::Router r;
//   r.Handle("/api/v1/health", health);                          // every method
//   r.HandleMethod("GET", "/api/v1/intake/listeners/{id}", get);  // 405 + Allow otherwise
//   ui::Response resp = r.Serve(req);
//
// Thread-safe: Serve may be called concurrently once registration is done.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "ui/http.h"

namespace quillmarsh::ui {

// The "{name}" segments of the matched pattern, decoded.
using PathParams = std::map<std::string, std::string, std::less<>>;
using RouteHandler = std::function<Response(const Request&, const PathParams&)>;

// Cleans an escaped request path: "" becomes "/", a missing leading "/" is
// added, "." and ".." elements and repeated slashes go, a trailing "/" stays.
std::string muxCleanPath(std::string_view path);

// The cleaned path's segments, each percent-decoded on its own (the root "/"
// has none). A segment that does not decode is kept as written.
std::vector<std::string> pathSegments(std::string_view cleaned_path);

// Whether a request for this escaped path needs the bearer token: the
// subtrees below /api/v1/intake/, /api/v1/listener/ and /api/v1/siem/, and
// /api/v1/parse, /api/v1/parse/file and /api/v1/parse/push, compared as the
// router compares them (cleaned, one trailing slash dropped, decoded per
// segment).
bool pathRequiresAuth(std::string_view escaped_path);

// Whether an Authorization value carries the token: "Bearer " exactly, then
// the token with surrounding white space trimmed. The comparison takes the
// same time wherever the two texts differ.
bool checkBearer(std::string_view authorization, std::string_view token);

class Router {
 public:
  // Registers a pattern for every method; the handler checks the method.
  void Handle(std::string_view pattern, RouteHandler h);
  // Registers a pattern for one method (GET also answers HEAD); other
  // methods get 405 with an "Allow" header naming the registered ones.
  void HandleMethod(std::string_view method, std::string_view pattern, RouteHandler h);

  Response Serve(const Request& req) const;

 private:
  struct Route {
    std::string method;  // empty: every method
    std::vector<std::string> segments;  // literal segments or "{name}"
    bool subtree = false;  // the pattern ended in "/"
    RouteHandler handler;
  };
  void add(std::string_view method, std::string_view pattern, RouteHandler h);
  // The route for these segments and method: exact and wildcard patterns
  // before subtrees, the longest subtree first; nullptr when none. Fills
  // `allowed` with the methods of routes that match the path but not the
  // method.
  const Route* match(const std::vector<std::string>& segs, bool trailing_slash,
                     std::string_view method, PathParams& params,
                     std::vector<std::string>& allowed) const;

  std::vector<Route> routes_;  // in registration order
};

}  // namespace quillmarsh::ui
