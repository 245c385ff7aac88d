// Keeps other web sites away from the interactive API. The browser and
// desktop modes serve state-changing routes without a token on a local port,
// so any page the user opens could otherwise drive them: a cross-site form
// POST needs no preflight, and a DNS-rebinding page can even read the
// answers. This wrapper refuses, with 403,
//  - a request whose Origin names another origin than the server's own, or
//    that the browser marks "Sec-Fetch-Site: cross-site" (top-level
//    navigations excepted, so a link to the page still opens it);
//  - while the server is bound to a loopback address, a request whose Host
//    is not a loopback name or address.
// Requests without these headers (curl, scripts) pass, as do the page's own.
//
//   ui::Handler h = ui::GuardLocalOrigin(server->Handler(), /*loopback_only=*/true);
//
// Thread-safe when the inner handler is.
#pragma once

#include <string_view>

#include "ui/http.h"

namespace quillmarsh::ui {

Handler GuardLocalOrigin(Handler inner, bool loopback_only);

// "localhost", "127.0.0.1", "[::1]", with or without a port; names under
// ".localhost" too.
bool isLoopbackHost(std::string_view host_header);
// Whether a listen address ("127.0.0.1:8080", "[::1]:0", "localhost:80")
// binds to loopback only.
bool isLoopbackListenAddr(std::string_view addr);

}  // namespace quillmarsh::ui
