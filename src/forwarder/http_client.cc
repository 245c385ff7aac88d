#include "forwarder/http_client.h"

#include <arpa/inet.h>
#include <curl/curl.h>

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <optional>

#include "base/strings.h"

namespace quillmarsh::forwarder {

namespace {

void globalInit() {
  // curl_global_init is not thread-safe in every libcurl build; two pushes
  // starting together must not both run it.
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::string envFirst(const char* lower, const char* upper) {
  for (const char* name : {lower, upper}) {
    const char* v = std::getenv(name);
    if (v != nullptr && *v != '\0') return v;
  }
  return {};
}

struct URLParts {
  std::string scheme;  // lower case
  std::string host;    // lower case, IPv6 without brackets
};

std::optional<URLParts> splitURL(const std::string& url) {
  CURLU* u = curl_url();
  if (u == nullptr) return std::nullopt;
  std::optional<URLParts> out;
  // Any scheme is parsed, so that a wrong one can be named in the error.
  if (curl_url_set(u, CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK) {
    char* scheme = nullptr;
    char* host = nullptr;
    if (curl_url_get(u, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK) {
      std::string h;
      if (curl_url_get(u, CURLUPART_HOST, &host, 0) == CURLUE_OK) h = host;
      if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
      out = URLParts{base::ToLower(scheme), base::ToLower(h)};
    }
    curl_free(scheme);
    curl_free(host);
  }
  curl_url_cleanup(u);
  return out;
}

bool isLoopback(const std::string& host) {
  if (host == "localhost" || host.ends_with(".localhost")) return true;
  in_addr v4{};
  if (inet_pton(AF_INET, host.c_str(), &v4) == 1) {
    return (ntohl(v4.s_addr) >> 24) == 127;
  }
  in6_addr v6{};
  if (inet_pton(AF_INET6, host.c_str(), &v6) == 1) {
    if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
    // An IPv4 loopback written as a mapped IPv6 address.
    return IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127;
  }
  return false;
}

bool sameOrSubdomain(const std::string& dest, const std::string& origin) {
  if (dest == origin) return true;
  return dest.size() > origin.size() && dest.ends_with(origin) &&
         dest[dest.size() - origin.size() - 1] == '.';
}

// The URL as it may appear in an error text: without a user name and
// password written into it.
std::string urlForText(std::string_view url) {
  size_t scheme = url.find("://");
  if (scheme == std::string_view::npos) return std::string(url);
  size_t start = scheme + 3;
  size_t end = url.find_first_of("/?#", start);
  if (end == std::string_view::npos) end = url.size();
  size_t at = url.substr(start, end - start).rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  return std::string(url.substr(0, start)) + std::string(url.substr(start + at + 1));
}

// "POST" -> "Post", the way the error texts name the request.
std::string methodForText(std::string_view method) {
  std::string m = base::ToLower(method);
  if (!m.empty()) m[0] = static_cast<char>(m[0] - 'a' + 'A');
  return m;
}

bool isRedirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

size_t appendBody(char* data, size_t size, size_t n, void* userdata) {
  static_cast<std::string*>(userdata)->append(data, size * n);
  return size * n;
}

using SList = std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)>;

}  // namespace

struct HTTPClient::Impl {
  CURL* curl = nullptr;
  bool insecure_skip_tls = false;
  std::chrono::milliseconds timeout;
  std::string http_proxy, https_proxy, no_proxy;
  char errbuf[CURL_ERROR_SIZE] = {};

  // One exchange without following redirects. Fills status, body and, for a
  // redirect, the absolute target.
  base::Status perform(const std::string& method, const std::string& url, const HTTPHeaders& headers,
                       std::string_view body, std::chrono::milliseconds limit, HTTPResponse& resp,
                       std::string& location);
};

HTTPClient::HTTPClient(bool insecure_skip_tls, std::chrono::milliseconds timeout)
    : impl_(std::make_unique<Impl>()) {
  globalInit();
  impl_->curl = curl_easy_init();
  impl_->insecure_skip_tls = insecure_skip_tls;
  impl_->timeout = timeout;
  impl_->http_proxy = envFirst("http_proxy", "HTTP_PROXY");
  impl_->https_proxy = envFirst("https_proxy", "HTTPS_PROXY");
  impl_->no_proxy = envFirst("no_proxy", "NO_PROXY");
}

HTTPClient::~HTTPClient() {
  if (impl_->curl != nullptr) curl_easy_cleanup(impl_->curl);
}

base::Status HTTPClient::Impl::perform(const std::string& method, const std::string& url,
                                       const HTTPHeaders& headers, std::string_view body,
                                       std::chrono::milliseconds limit, HTTPResponse& resp,
                                       std::string& location) {
  std::optional<URLParts> parts = splitURL(url);
  if (!parts) return base::Fail("invalid URL");
  if (parts->scheme != "http" && parts->scheme != "https") {
    return base::Fail("unsupported protocol scheme \"" + parts->scheme + "\"");
  }

  SList list(nullptr, &curl_slist_free_all);
  for (const auto& [name, value] : headers) {
    // A line break in a value would let a stored setting write headers (or
    // a second request) of its own.
    if (value.find_first_of("\r\n") != std::string::npos || value.find('\0') != std::string::npos) {
      return base::Fail("invalid header field value for \"" + name + "\"");
    }
    std::string line = name + ": " + value;
    curl_slist* next = curl_slist_append(list.get(), line.c_str());
    if (next == nullptr) return base::Fail("out of memory");
    (void)list.release();
    list.reset(next);
  }
  // No "Expect: 100-continue" round trip before larger bodies: every
  // server here answers the whole request anyway.
  if (curl_slist* next = curl_slist_append(list.get(), "Expect:")) {
    (void)list.release();
    list.reset(next);
  }

  CURL* c = curl;
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(c, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, insecure_skip_tls ? 0L : 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, insecure_skip_tls ? 0L : 2L);
  const std::string& proxy = isLoopback(parts->host) ? std::string()
                             : parts->scheme == "https" ? https_proxy
                                                        : http_proxy;
  // An empty string switches curl's own proxy lookup off, so the rules
  // above are the only ones.
  curl_easy_setopt(c, CURLOPT_PROXY, proxy.c_str());
  curl_easy_setopt(c, CURLOPT_NOPROXY, no_proxy.empty() ? nullptr : no_proxy.c_str());
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<int64_t>(limit.count(), 1)));
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, list.get());
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &appendBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &resp.body);
  errbuf[0] = '\0';
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);

  curl_easy_setopt(c, CURLOPT_NOBODY, 0L);
  if (method == "GET") {
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, nullptr);
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  } else {
    // Never a null pointer: curl would then read the body from stdin.
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.empty() ? "" : body.data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method == "POST" ? nullptr : method.c_str());
  }

  resp.body.clear();
  CURLcode rc = curl_easy_perform(c);
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, nullptr);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, nullptr);
  if (rc != CURLE_OK) {
    std::string msg = errbuf[0] != '\0' ? std::string(errbuf) : curl_easy_strerror(rc);
    return base::Fail(std::move(msg));
  }
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  resp.status = static_cast<int>(status);
  location.clear();
  if (isRedirect(status)) {
    char* target = nullptr;
    if (curl_easy_getinfo(c, CURLINFO_REDIRECT_URL, &target) == CURLE_OK && target != nullptr) {
      location = target;
    }
  }
  return base::Ok();
}

base::Result<HTTPResponse> HTTPClient::Do(std::string_view method, const std::string& url,
                                          const HTTPHeaders& headers, std::string_view body) {
  std::string cur_method(method);
  std::string cur_url = url;
  // Named after the request that failed, which after a redirect is not the
  // first one.
  auto fail = [&](const std::string& cause) {
    return base::Fail(methodForText(cur_method) + " \"" + urlForText(cur_url) + "\": " + cause);
  };
  if (impl_->curl == nullptr) return fail("cannot create a curl handle");

  using Clock = std::chrono::steady_clock;
  const Clock::time_point deadline = Clock::now() + impl_->timeout;
  HTTPHeaders cur_headers = headers;
  std::string_view cur_body = body;

  for (int followed = 0;; ++followed) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) {
      return fail("request time limit of " + std::to_string(impl_->timeout.count()) +
                  " ms exceeded");
    }
    HTTPResponse resp;
    std::string location;
    if (base::Status st = impl_->perform(cur_method, cur_url, cur_headers, cur_body, left, resp, location);
        !st) {
      return fail(st.error().message());
    }
    if (location.empty() || followed == kMaxRedirects) return resp;

    std::optional<URLParts> from = splitURL(cur_url);
    std::optional<URLParts> to = splitURL(location);
    if (!from || !to) return resp;
    bool keep_auth = sameOrSubdomain(to->host, from->host) &&
                     !(from->scheme == "https" && to->scheme == "http");
    bool drop_body = resp.status == 301 || resp.status == 302 || resp.status == 303;
    if (drop_body && cur_method != "GET" && cur_method != "HEAD") cur_method = "GET";
    std::erase_if(cur_headers, [&](const auto& h) {
      return (!keep_auth && base::EqualFold(h.first, "Authorization")) ||
             (drop_body && base::EqualFold(h.first, "Content-Type"));
    });
    if (drop_body) cur_body = {};
    cur_url = std::move(location);
  }
}

std::unique_ptr<HTTPClient> newHTTPClient(bool insecure_skip_tls, std::chrono::milliseconds timeout) {
  return std::make_unique<HTTPClient>(insecure_skip_tls, timeout);
}

std::string redactSecret(std::string text, std::string_view secret) {
  // Below this length a "secret" is a common word or a fragment of one;
  // blotting it out would wreck the message and protect nothing.
  if (secret.size() < kMinRedactedSecret) return text;
  return base::ReplaceAll(text, secret, "***");
}

std::string_view trimTrailingSlashes(std::string_view base) {
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  return base;
}

}  // namespace quillmarsh::forwarder
