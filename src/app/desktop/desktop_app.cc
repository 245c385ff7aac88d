/*
 * Holds the desktop window's logic that needs no GTK: two embedded scripts, the menu, and the
 * routing of page requests. A page call goes from the runtime module through
 * window.__quillmarsh_bridge to the shell as JSON text, and the reply settles a promise. In the
 * other direction, a menu item passes through activate and emitTab to the shell's Emit, which
 * reaches the callbacks registered with EventsOn. Page requests are split by routeAssets between
 * the embedded runtime module and the API handler. The only state changed after construction is
 * the atomic shell pointer, so menu actions before setApp do nothing.
 */
#include "app/desktop/desktop_app.h"

namespace quillmarsh::app {

namespace {

// Defines window.__quillmarsh_bridge before any script of the page runs.
// Calls travel as one JSON text over the "quillmarsh" script message
// handler, whose reply settles the promise that postMessage returns: a JSON
// text on success, an error message on failure. The shell delivers events
// by calling emit(). The object is frozen and not replaceable, so a script
// of the page cannot slip another channel in front of the runtime module.
constexpr std::string_view kBridgeScript = R"JS((() => {
  "use strict";
  const handlers = window.webkit && window.webkit.messageHandlers;
  if (window.__quillmarsh_bridge || !handlers || !handlers.quillmarsh) return;
  const port = handlers.quillmarsh;
  const listeners = new Map();
  const toError = (e) =>
    e instanceof Error ? e : new Error(typeof e === "string" ? e : String((e && e.message) || e));
  const bridge = Object.freeze({
    call(method, args) {
      return port.postMessage(JSON.stringify({ method, args: Array.isArray(args) ? args : [] })).then(
        (text) => (typeof text === "string" && text !== "" ? JSON.parse(text) : null),
        (e) => { throw toError(e); });
    },
    on(name, callback) {
      if (typeof callback !== "function") return () => {};
      if (!listeners.has(name)) listeners.set(name, new Set());
      listeners.get(name).add(callback);
      return () => { listeners.get(name).delete(callback); };
    },
    emit(name, ...args) {
      for (const callback of [...(listeners.get(name) || [])]) {
        try { callback(...args); } catch (e) { console.error(e); }
      }
    },
  });
  Object.defineProperty(window, "__quillmarsh_bridge",
                        { value: bridge, enumerable: false, writable: false, configurable: false });

  // The window's own parts (menu bar, dialogs) take the page's light or dark
  // look: the page keeps it in the root element's data-theme, which exists
  // by the time this script runs.
  const root = document.documentElement;
  const tellTheme = () => {
    port.postMessage(JSON.stringify({ method: "Theme", args: [root.getAttribute("data-theme") || ""] }))
        .catch(() => {});
  };
  if (root) {
    new MutationObserver(tellTheme).observe(root, { attributes: true, attributeFilter: ["data-theme"] });
    tellTheme();
  }

  // WebKitGTK (2.50) crashes the window when a custom-scheme request carries
  // a Blob, a File or a FormData with a file in its body, so such bodies are
  // turned into plain bytes here first: a Blob as its content, a FormData as
  // the multipart/form-data text a browser would send. The API sees the same
  // request either way.
  const encoder = new TextEncoder();
  const quote = (s) => String(s).replace(/\r/g, "%0D").replace(/\n/g, "%0A").replace(/"/g, "%22");
  async function encodeForm(form) {
    const hex = Array.from(crypto.getRandomValues(new Uint8Array(12)), (b) => b.toString(16).padStart(2, "0"));
    const boundary = "----QuillMarshFormBoundary" + hex.join("");
    const parts = [];
    for (const [name, value] of form.entries()) {
      let head = "--" + boundary + '\r\nContent-Disposition: form-data; name="' + quote(name) + '"';
      if (typeof value === "string") {
        parts.push(encoder.encode(head + "\r\n\r\n" + value + "\r\n"));
      } else {
        head += '; filename="' + quote(value.name || "blob") + '"\r\nContent-Type: ' +
                (value.type || "application/octet-stream") + "\r\n\r\n";
        parts.push(encoder.encode(head), new Uint8Array(await value.arrayBuffer()), encoder.encode("\r\n"));
      }
    }
    parts.push(encoder.encode("--" + boundary + "--\r\n"));
    const bytes = new Uint8Array(parts.reduce((n, p) => n + p.length, 0));
    let at = 0;
    for (const p of parts) { bytes.set(p, at); at += p.length; }
    return { bytes, type: "multipart/form-data; boundary=" + boundary };
  }
  // The bytes and content type to send instead of body, or null to keep it.
  async function flatten(body) {
    if (typeof FormData !== "undefined" && body instanceof FormData) return encodeForm(body);
    if (typeof Blob !== "undefined" && body instanceof Blob) {
      return { bytes: new Uint8Array(await body.arrayBuffer()), type: body.type };
    }
    return null;
  }
  const nativeFetch = window.fetch;
  window.fetch = async function (input, init) {
    const flat = init ? await flatten(init.body) : null;
    if (!flat) return nativeFetch.call(this, input, init);
    const headers = new Headers(init.headers || {});
    if (flat.type && !headers.has("Content-Type")) headers.set("Content-Type", flat.type);
    return nativeFetch.call(this, input, Object.assign({}, init, { body: flat.bytes, headers }));
  };
  const nativeSend = XMLHttpRequest.prototype.send;
  const nativeSetHeader = XMLHttpRequest.prototype.setRequestHeader;
  XMLHttpRequest.prototype.setRequestHeader = function (name, value) {
    if (String(name).toLowerCase() === "content-type") this.__qmType = true;
    return nativeSetHeader.call(this, name, value);
  };
  XMLHttpRequest.prototype.send = function (body) {
    const isForm = typeof FormData !== "undefined" && body instanceof FormData;
    const isBlob = typeof Blob !== "undefined" && body instanceof Blob;
    if (!isForm && !isBlob) return nativeSend.call(this, body);
    flatten(body).then((flat) => {
      if (flat.type && !this.__qmType) nativeSetHeader.call(this, "Content-Type", flat.type);
      nativeSend.call(this, flat.bytes);
    });
  };
})();
)JS";

// The page's view of the shell: one function per service call, each a
// promise, and the event subscription.
constexpr std::string_view kRuntimeScript = R"JS(// The desktop window's runtime: the native save dialog, the export file
// service, the system browser and the shell's events.
const bridge = window.__quillmarsh_bridge;

function call(method, ...args) {
  if (!bridge) return Promise.reject(new Error("environment not available"));
  return bridge.call(method, args);
}

export const shellName = "GTK 4 / WebKitGTK 6";

// Options: {filename, title, buttonText, canCreateDirectories,
// filters: [{displayName, pattern}], directory}. Resolves to the chosen path,
// or "" when the dialog was cancelled.
export function SaveFileDialog(options = {}) {
  return call("SaveFileDialog", options || {}).then((p) => (typeof p === "string" ? p : ""));
}

// Writes the content, given in standard Base64, to path (mode 0644).
export function WriteFile(path, base64) {
  return call("WriteFile", path, base64).then(() => undefined);
}

// Shows the file selected in the system file manager.
export function RevealPath(path) {
  return call("RevealPath", path).then(() => undefined);
}

// Opens the URL in the system browser.
export function OpenURL(url) {
  return call("OpenURL", url).then(() => undefined);
}

// Calls callback with the event's argument each time the shell sends the
// event ("navigate" carries a screen name). Returns a function that ends
// the subscription.
export function EventsOn(name, callback) {
  if (!bridge) return () => {};
  return bridge.on(name, callback);
}
)JS";

}  // namespace

// Each entry lists label, action, target and accelerator in that order, and the all-empty entry is
// the separator. The action strings must match the ones activate compares against, since an
// unknown action is silently ignored. The targets are the screen names the page receives with
// "navigate", so renaming one here means changing the page too.
std::vector<Menu> desktopApp::buildMenu() const {
  return {
      {"File", {{"Quit", "quit", "", "<Control>q"}}},
      {"View",
       {{"Capture", "navigate", "capture", ""},
        {"Parser lab", "navigate", "lab", ""},
        {"Destinations", "navigate", "destinations", ""},
        {"", "", "", ""},
        {"Settings", "navigate", "settings", ""}}},
      {"Help", {{"Documentation", "documentation", "", ""}}},
  };
}

// The pointer is loaded once into a local, so the null test and the call use the same shell even
// if setApp runs on another thread in between. Without a shell the event is dropped, not queued.
// For example, emitTab("lab") becomes Emit("navigate", "lab").
void desktopApp::emitTab(std::string_view tab) const {
  if (ShellApp* s = shell_.load()) s->Emit("navigate", tab);
}

// Dispatches on the action text alone; the label plays no part. A separator, whose action is
// empty, matches no branch and does nothing.
void desktopApp::activate(const MenuItem& item) const {
  ShellApp* s = shell_.load();
  // Navigation is tested before the null check because emitTab loads and checks the pointer
  // itself.
  if (item.action == "navigate") {
    emitTab(item.target);
  } else if (s == nullptr) {
    // The branches after this one dereference s, so an action that uses the shell directly belongs
    // below this test.
    return;
  } else if (item.action == "quit") {
    s->Quit();
  } else if (item.action == "documentation") {
    // Without a browser the menu item simply does nothing.
    (void)s->OpenURL(kDocumentationURL);
  }
}

// The name is checked before the method, so a POST to an unknown name gets 404, and only a wrong
// method on runtime.js gets 405.
ui::Response shellAssets(const ui::Request& req) {
  ui::Target t = ui::SplitTarget(req.target);
  // substr throws when its start lies past the end, so the start is clamped to the path length.
  // "/qm-shell/runtime.js" leaves "runtime.js", while a path shorter than the 10-character prefix
  // leaves an empty name and ends in the 404 below. The prefix itself is not verified here;
  // routeAssets does that before calling.
  std::string_view name = t.path.substr(std::min(t.path.size(), kShellPrefix.size()));
  if (name != "runtime.js") return ui::PlainError(404, "404 page not found");
  if (req.method != "GET" && req.method != "HEAD") {
    ui::Response resp = ui::PlainError(405, "Method Not Allowed");
    // HTTP requires a 405 answer to name the methods that are allowed, so this list must follow
    // the condition above.
    resp.Set("Allow", "GET, HEAD");
    return resp;
  }
  ui::Response resp;
  resp.Set("Content-Type", "text/javascript; charset=utf-8");
  // Keeps the web view from storing the module, so a page load gets the script built into the
  // running program.
  resp.Set("Cache-Control", "no-store");
  // HEAD gets the same status and headers as set here, with the body left empty.
  if (req.method == "GET") resp.body = std::string(kRuntimeScript);
  return resp;
}

// The returned handler owns api, which is moved into the closure, so the caller need not keep its
// own copy alive. The closure changes nothing after it is built, so concurrent calls depend only
// on api.
ui::Handler routeAssets(ui::Handler api) {
  return [api = std::move(api)](const ui::Request& req) -> ui::Response {
    // The test looks at the split path, not the raw target, so the prefix appearing in a query
    // does not divert a request. The prefix ends in a slash, so "/qm-shell" and "/qm-shellx" still
    // go to the API.
    if (ui::SplitTarget(req.target).path.starts_with(kShellPrefix)) return shellAssets(req);
    return api(req);
  };
}

std::string targetOfURI(std::string_view uri) {
  if (size_t hash = uri.find('#'); hash != std::string_view::npos) uri = uri.substr(0, hash);
  if (size_t scheme = uri.find("://"); scheme != std::string_view::npos) {
    uri = uri.substr(scheme + 3);
    size_t start = uri.find_first_of("/?");
    uri = start == std::string_view::npos ? std::string_view() : uri.substr(start);
  }
  // Built by appending: GCC 12 at -O3 misreads "/" + std::string(uri) as
  // an overlapping copy and fails the build.
  std::string target;
  // Guarantees a leading slash, which the prefix test in routeAssets relies on; an empty remainder
  // becomes "/".
  if (uri.empty() || uri.front() != '/') target.push_back('/');
  target.append(uri);
  return target;
}

// The view points at static text and stays valid for the whole run. Running the script twice is
// harmless, since it returns early when the bridge is already defined, and also when the
// "quillmarsh" message handler is absent. Its emit walks a copy of the callback set, so a callback
// may unsubscribe while an event is delivered, and one that throws is logged without stopping the
// rest.
std::string_view bridgeScript() { return kBridgeScript; }
// Without the bridge the module still loads: its calls reject with "environment not available" and
// EventsOn returns a function that does nothing. It therefore depends on bridgeScript having run
// first, because it reads the bridge once, on loading.
std::string_view runtimeScript() { return kRuntimeScript; }

}  // namespace quillmarsh::app
