// Requests and responses as plain values, so the API handler knows nothing of
// sockets: the network server and the desktop window's web view each turn
// their own requests into a Request and write back the Response.
//
//   ui::Request req{.method = "GET", .target = "/api/v1/health?x=1"};
//   ui::Response resp = server.Handler()(req);
//   resp.status;                      // 200
//   resp.Get("Content-Type");         // "application/json"
//
// Header names are compared without regard to ASCII case, as HTTP asks.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quillmarsh::ui {

struct HeaderField {
  std::string name;
  std::string value;
};

struct Request {
  std::string method;  // as sent: "GET", "POST", ...
  // The request target exactly as sent, still percent-encoded, with its
  // query: "/api/v1/p%61rse?response=ndjson".
  std::string target;
  std::vector<HeaderField> headers;
  std::string body;

  // The first value of a header, or "" when absent.
  std::string_view Header(std::string_view name) const;
  bool HasHeader(std::string_view name) const;
};

struct Response {
  int status = 200;
  std::vector<HeaderField> headers;
  std::string body;

  // Replaces every field of that name with one field.
  void Set(std::string_view name, std::string value);
  std::string_view Get(std::string_view name) const;
};

// Thread-safe when the function behind it is; the API's handler is.
using Handler = std::function<Response(const Request&)>;

// The plain error shape of the API: the status, "Content-Type" set to
// "text/plain; charset=utf-8", the message followed by a newline.
Response PlainError(int status, std::string_view message);

// The request target split into its escaped path and its raw query (without
// "?"). An absolute-form target ("http://host/x?y") keeps only its path.
struct Target {
  std::string_view path;
  std::string_view raw_query;
};
Target SplitTarget(std::string_view target);

// "%41b+c" -> "Ab c" when plus_is_space, "Ab+c" otherwise. A malformed escape
// ("%zz", a cut-off "%4") fails.
bool PercentDecode(std::string_view in, std::string& out, bool plus_is_space);

// The query parameters of a raw query, in the form-encoding browsers and
// curl use: pairs separated by "&", "+" standing for a space. Pairs that do
// not decode are skipped.
class Query {
 public:
  explicit Query(std::string_view raw_query);
  // The first value of the parameter, or "" when absent.
  std::string Get(std::string_view name) const;
  bool Has(std::string_view name) const;

 private:
  std::multimap<std::string, std::string, std::less<>> values_;
};

}  // namespace quillmarsh::ui
