// The window shell on GTK 4 and WebKitGTK 6: one GtkApplication (the
// single-instance lock through its D-Bus name), one window with the menu bar
// and a web view that loads the page from the "quillmarsh" URI scheme. Every
// request of the page is answered by the HTTP API's handler on a worker
// thread; the calls of the page's runtime module arrive over a script
// message handler and are answered through its reply.
//
// Threads: everything that touches GTK or WebKit runs on the thread that
// runs the application (the UI thread). Work that may block (the API's
// handler, file writes) runs on the worker pool and hands its result back
// with onUI().
#include <gtk/gtk.h>
#include <webkit/webkit.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <sstream>
#include <stop_token>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/desktop/desktop.h"
#include "app/desktop/desktop_app.h"
#include "app/export_service.h"
#include "base/log.h"
#include "base/strings.h"
#include "ui/http_server.h"
#include "ui/listener.h"
#include "ui/server.h"

// The application icon, compiled in by glib-compile-resources.
void qm_icons_register_resource(void);

namespace quillmarsh::app {

namespace {

using json = nlohmann::json;

constexpr char kAppID[] = "com.quillmarsh.quillmarsh";
constexpr char kAppName[] = "QuillMarsh";
constexpr char kDescription[] =
    "QuillMarsh normalises syslog from firewalls, servers and endpoints into LEEF, CEF and ECS "
    "for your SIEM.";
constexpr char kScheme[] = "quillmarsh";
constexpr char kOrigin[] = "quillmarsh://app";
// The start page; every address of the page itself begins with it.
constexpr char kStartURL[] = "quillmarsh://app/";
constexpr char kBridgeHandler[] = "quillmarsh";
// Requests of the page run concurrently, as in the browser mode; a push or a
// connection test may take seconds, so the pool is generous.
constexpr int kWorkers = 32;

// Test hooks, off unless the environment names them: a trace of requests,
// events and the shutdown on standard error, and a script file run in the
// page after it loaded, which may print lines on standard output through the
// bridge call "TestReport".
bool traceEnabled() {
  const char* v = std::getenv("QUILLMARSH_DESKTOP_TRACE");
  return v != nullptr && *v != '\0';
}
std::optional<std::string> testScript() {
  const char* path = std::getenv("QUILLMARSH_DESKTOP_TEST_SCRIPT");
  if (path == nullptr || *path == '\0') return std::nullopt;
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Runs fn on the UI thread: at once when called there, else from its loop.
void onUI(std::function<void()> fn) {
  g_main_context_invoke_full(
      nullptr, G_PRIORITY_DEFAULT,
      [](gpointer d) -> gboolean {
        (*static_cast<std::function<void()>*>(d))();
        return G_SOURCE_REMOVE;
      },
      new std::function<void()>(std::move(fn)),
      [](gpointer d) { delete static_cast<std::function<void()>*>(d); });
}

std::string takeError(GError* err) {
  std::string msg = err != nullptr ? err->message : "unknown error";
  if (err != nullptr) g_error_free(err);
  return msg;
}

struct Reply;

class Shell final : public ShellApp {
 public:
  Shell(App& a, ui::Handler handler) : app_(a), handler_(std::move(handler)), trace_(traceEnabled()) {
    pool_ = g_thread_pool_new(
        [](gpointer job, gpointer) {
          auto* fn = static_cast<std::function<void()>*>(job);
          (*fn)();
          delete fn;
        },
        nullptr, kWorkers, FALSE, nullptr);
  }
  // The pool is left running: a worker may still wait on an answer of the
  // UI thread, and the process ends right after the shell.
  ~Shell() override = default;

  base::Status run(const base::Context& ctx);

  // ShellApp, from any thread.
  void Emit(std::string_view event, std::string_view arg) override;
  void Quit() override;
  base::Status OpenURL(std::string_view url) override;
  base::Status RevealPath(std::string_view path) override;

 private:
  void onStartup();
  void onActivate();
  void onShutdown();
  void buildWindow();
  void installMenu();
  void work(std::function<void()> fn) { g_thread_pool_push(pool_, new std::function<void()>(std::move(fn)), nullptr); }

  // The URI scheme: every request of the page.
  static void onSchemeRequest(WebKitURISchemeRequest* req, gpointer self);
  void serve(WebKitURISchemeRequest* req);
  // The bridge: one call of the runtime module.
  static gboolean onBridgeMessage(WebKitUserContentManager*, JSCValue* value,
                                  WebKitScriptMessageReply* reply, gpointer self);
  void call(const std::string& method, const json& args, Reply* reply);
  void saveFileDialog(const json& opts, Reply* reply);
  // Keeps the view on the page's own origin; other addresses open in the
  // system browser.
  static gboolean onDecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision,
                                 WebKitPolicyDecisionType type, gpointer self);
  // Starts opening uri in the system browser; done gets the outcome on the UI
  // thread.
  void launchURI(const std::string& uri, std::function<void(base::Status)> done);

  App& app_;
  const ui::Handler handler_;
  const bool trace_;
  GThreadPool* pool_ = nullptr;
  GtkApplication* gapp_ = nullptr;
  // UI thread only:
  GtkWindow* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  bool activated_ = false;
  bool test_hook_ = false;  // the test script runs: it reports with "TestReport"
  desktopApp desktop_;
  ExportService exports_;
  std::optional<std::stop_callback<std::function<void()>>> watcher_;
};

// A call of the runtime module waiting for its answer: the reply settles
// the call's promise, with a value made in the script context the call came
// from.
struct Reply {
  WebKitScriptMessageReply* reply;
  JSCContext* ctx;
};
Reply* holdReply(WebKitScriptMessageReply* reply, JSCValue* from) {
  return new Reply{webkit_script_message_reply_ref(reply), JSC_CONTEXT(g_object_ref(jsc_value_get_context(from)))};
}
void release(Reply* r) {
  webkit_script_message_reply_unref(r->reply);
  g_object_unref(r->ctx);
  delete r;
}
// A JSON value, or an error message that rejects the promise.
void replyValue(Reply* r, const json& value) {
  std::string text = value.dump(-1, ' ', false, json::error_handler_t::replace);
  JSCValue* v = jsc_value_new_string(r->ctx, text.c_str());
  webkit_script_message_reply_return_value(r->reply, v);
  g_object_unref(v);
  release(r);
}
void replyError(Reply* r, const std::string& message) {
  webkit_script_message_reply_return_error_message(r->reply, message.c_str());
  release(r);
}
void replyStatus(Reply* r, const base::Status& st) {
  if (st) {
    replyValue(r, nullptr);
  } else {
    replyError(r, st.error().message());
  }
}

base::Status Shell::run(const base::Context& ctx) {
  gapp_ = gtk_application_new(kAppID, G_APPLICATION_DEFAULT_FLAGS);
  g_application_set_option_context_summary(G_APPLICATION(gapp_), kDescription);
  g_signal_connect_swapped(gapp_, "startup", G_CALLBACK(+[](Shell* s) { s->onStartup(); }), this);
  g_signal_connect_swapped(gapp_, "activate", G_CALLBACK(+[](Shell* s) { s->onActivate(); }), this);
  g_signal_connect_swapped(gapp_, "shutdown", G_CALLBACK(+[](Shell* s) { s->onShutdown(); }), this);

  // The end of the shutdown context quits the application on its own
  // thread, from whichever thread cancelled it.
  watcher_.emplace(ctx.Token(), std::function<void()>([this] { Quit(); }));
  int status = g_application_run(G_APPLICATION(gapp_), 0, nullptr);
  watcher_.reset();
  // The shutdown signal already stopped it (and cleared the services' shell,
  // which only the startup signal sets); a second start that handed over to
  // the running window never had one.
  stopListener(app_);
  g_object_unref(gapp_);
  if (status != 0) return base::Fail("application ended with status " + std::to_string(status));
  return base::Ok();
}

void Shell::onStartup() {
  desktop_.setApp(this);
  exports_.setApp(this);
  installMenu();
  buildWindow();
}

// The first activation shows the window; a second start of the program
// reaches the running one as another activation, which is ignored.
void Shell::onActivate() {
  if (activated_) {
    if (trace_) base::Logf("desktop: another start was ignored");
    return;
  }
  activated_ = true;
  gtk_window_maximize(window_);
  gtk_window_present(window_);
}

void Shell::onShutdown() {
  desktop_.setApp(nullptr);
  exports_.setApp(nullptr);
  bool running = app_.listenerCtrl && app_.listenerCtrl->Running();
  stopListener(app_);
  if (trace_ && running) {
    base::Logf("desktop: shutdown stopped the listener (running now: {})",
               app_.listenerCtrl->Running());
  }
}

void Shell::installMenu() {
  GActionEntry entries[] = {
      {"quit", +[](GSimpleAction*, GVariant*, gpointer s) {
         static_cast<Shell*>(s)->desktop_.activate({"", "quit", "", ""});
       }, nullptr, nullptr, nullptr, {}},
      {"navigate", +[](GSimpleAction*, GVariant* p, gpointer s) {
         static_cast<Shell*>(s)->desktop_.activate({"", "navigate", g_variant_get_string(p, nullptr), ""});
       }, "s", nullptr, nullptr, {}},
      {"documentation", +[](GSimpleAction*, GVariant*, gpointer s) {
         if (static_cast<Shell*>(s)->trace_) base::Logf("desktop: menu documentation");
         static_cast<Shell*>(s)->desktop_.activate({"", "documentation", "", ""});
       }, nullptr, nullptr, nullptr, {}},
  };
  g_action_map_add_action_entries(G_ACTION_MAP(gapp_), entries, G_N_ELEMENTS(entries), this);

  GMenu* bar = g_menu_new();
  for (const Menu& m : desktop_.buildMenu()) {
    GMenu* sub = g_menu_new();
    // GMenu draws separators between sections.
    GMenu* section = g_menu_new();
    for (const MenuItem& it : m.items) {
      if (it.label.empty()) {
        g_menu_append_section(sub, nullptr, G_MENU_MODEL(section));
        g_object_unref(section);
        section = g_menu_new();
        continue;
      }
      std::string action = "app." + it.action;
      GMenuItem* item = g_menu_item_new(it.label.c_str(), nullptr);
      if (it.target.empty()) {
        g_menu_item_set_action_and_target_value(item, action.c_str(), nullptr);
      } else {
        g_menu_item_set_action_and_target_value(item, action.c_str(), g_variant_new_string(it.target.c_str()));
      }
      if (!it.accel.empty()) {
        const char* accels[] = {it.accel.c_str(), nullptr};
        gtk_application_set_accels_for_action(gapp_, action.c_str(), accels);
      }
      g_menu_append_item(section, item);
      g_object_unref(item);
    }
    g_menu_append_section(sub, nullptr, G_MENU_MODEL(section));
    g_object_unref(section);
    g_menu_append_submenu(bar, m.label.c_str(), G_MENU_MODEL(sub));
    g_object_unref(sub);
  }
  gtk_application_set_menubar(gapp_, G_MENU_MODEL(bar));
  g_object_unref(bar);
}

void Shell::buildWindow() {
  WebKitWebContext* wctx = webkit_web_context_get_default();
  webkit_web_context_register_uri_scheme(wctx, kScheme, &Shell::onSchemeRequest, this, nullptr);
  // The page fetches its API and imports modules from its own origin, which
  // WebKit allows a custom scheme only when told it is secure and
  // CORS-enabled, as http(s) is.
  WebKitSecurityManager* sec = webkit_web_context_get_security_manager(wctx);
  webkit_security_manager_register_uri_scheme_as_secure(sec, kScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(sec, kScheme);

  WebKitUserContentManager* ucm = webkit_user_content_manager_new();
  webkit_user_content_manager_register_script_message_handler_with_reply(ucm, kBridgeHandler, nullptr);
  g_signal_connect(ucm, "script-message-with-reply-received::quillmarsh", G_CALLBACK(&Shell::onBridgeMessage), this);
  std::string bridge(bridgeScript());
  WebKitUserScript* script = webkit_user_script_new(bridge.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(ucm, script);
  webkit_user_script_unref(script);
  std::optional<std::string> test = testScript();
  test_hook_ = test.has_value();
  if (test) {
    WebKitUserScript* t = webkit_user_script_new(test->c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                 WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_END, nullptr, nullptr);
    webkit_user_content_manager_add_script(ucm, t);
    webkit_user_script_unref(t);
  }

  view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", wctx, "user-content-manager", ucm, nullptr));
  g_object_unref(ucm);
  GdkRGBA bg{15 / 255.0f, 20 / 255.0f, 25 / 255.0f, 1.0f};
  webkit_web_view_set_background_color(view_, &bg);
  g_signal_connect(view_, "decide-policy", G_CALLBACK(&Shell::onDecidePolicy), this);

  // The window's own parts (menu bar, dialogs) start in the page's dark
  // default; the page's runtime bridge switches them with its theme.
  g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", TRUE, nullptr);
  GtkWidget* win = gtk_application_window_new(gapp_);
  window_ = GTK_WINDOW(win);
  gtk_window_set_title(window_, kAppName);
  gtk_window_set_default_size(window_, 1200, 800);
  gtk_widget_set_size_request(win, 1024, 720);
  gtk_window_set_icon_name(window_, kAppID);
  gtk_window_set_default_icon_name(kAppID);
  gtk_application_window_set_show_menubar(GTK_APPLICATION_WINDOW(win), TRUE);
  GtkCssProvider* css = gtk_css_provider_new();
  // The menu bar shows the window's background; in the page's light look it
  // takes the colour of the page's side rail instead.
  gtk_css_provider_load_from_data(css,
                                  "window.quillmarsh { background-color: #0F1419; }\n"
                                  "window.quillmarsh.light menubar { background-color: #EEF0F3; }",
                                  -1);
  gtk_style_context_add_provider_for_display(gtk_widget_get_display(win), GTK_STYLE_PROVIDER(css),
                                             GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  g_object_unref(css);
  gtk_widget_add_css_class(win, "quillmarsh");
  gtk_window_set_child(window_, GTK_WIDGET(view_));
  webkit_web_view_load_uri(view_, kStartURL);
}

void Shell::onSchemeRequest(WebKitURISchemeRequest* req, gpointer self) {
  static_cast<Shell*>(self)->serve(req);
}

void Shell::serve(WebKitURISchemeRequest* wreq) {
  ui::Request req;
  const char* method = webkit_uri_scheme_request_get_http_method(wreq);
  req.method = method != nullptr ? method : "GET";
  req.target = targetOfURI(webkit_uri_scheme_request_get_uri(wreq));
  if (SoupMessageHeaders* h = webkit_uri_scheme_request_get_http_headers(wreq)) {
    soup_message_headers_foreach(
        h,
        [](const char* name, const char* value, gpointer out) {
          static_cast<std::vector<ui::HeaderField>*>(out)->push_back({name, value});
        },
        &req.headers);
  }
  // The API reads the request as it would come over the network, where a
  // Host header is always there.
  if (!req.HasHeader("Host")) req.headers.push_back({"Host", "app"});
  GInputStream* body = webkit_uri_scheme_request_get_http_body(wreq);
  g_object_ref(wreq);
  work([this, wreq, body, req = std::move(req)]() mutable {
    // The same body limit as the network server's, with its answer.
    const size_t limit = ui::HTTPServerOptions{}.max_body_bytes;
    bool too_large = false;
    if (body != nullptr) {
      char buf[65536];
      for (;;) {
        gssize n = g_input_stream_read(body, buf, sizeof buf, nullptr, nullptr);
        if (n <= 0) break;
        if (req.body.size() + static_cast<size_t>(n) > limit) {
          too_large = true;
          break;
        }
        req.body.append(buf, static_cast<size_t>(n));
      }
      g_object_unref(body);
    }
    auto resp = std::make_shared<ui::Response>(
        too_large ? ui::PlainError(413, "request body too large (limit " + std::to_string(limit >> 20) + " MiB)")
                  : handler_(req));
    if (req.method == "HEAD") resp->body.clear();
    if (trace_) base::Logf("desktop: {} {} -> {}", req.method, req.target, resp->status);
    onUI([wreq, resp] {
      GBytes* bytes = g_bytes_new(resp->body.data(), resp->body.size());
      GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
      g_bytes_unref(bytes);
      WebKitURISchemeResponse* r = webkit_uri_scheme_response_new(stream, static_cast<gint64>(resp->body.size()));
      g_object_unref(stream);
      webkit_uri_scheme_response_set_status(r, static_cast<guint>(resp->status),
                                            soup_status_get_phrase(static_cast<guint>(resp->status)));
      SoupMessageHeaders* h = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
      for (const ui::HeaderField& f : resp->headers) soup_message_headers_append(h, f.name.c_str(), f.value.c_str());
      std::string ctype(resp->Get("Content-Type"));
      if (!ctype.empty()) webkit_uri_scheme_response_set_content_type(r, ctype.c_str());
      webkit_uri_scheme_response_set_http_headers(r, h);
      webkit_uri_scheme_request_finish_with_response(wreq, r);
      g_object_unref(r);
      g_object_unref(wreq);
    });
  });
}

gboolean Shell::onBridgeMessage(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* wreply,
                                gpointer self) {
  auto* s = static_cast<Shell*>(self);
  Reply* reply = holdReply(wreply, value);
  // The services write files and open programs: only the page of our own
  // origin may call them, never a site the view was led to.
  const char* uri = s->view_ != nullptr ? webkit_web_view_get_uri(s->view_) : nullptr;
  std::string_view at = uri != nullptr ? uri : "";
  if (!at.starts_with(kStartURL)) {
    replyError(reply, "not allowed from this page");
    return TRUE;
  }
  char* text = jsc_value_is_string(value) ? jsc_value_to_string(value) : nullptr;
  json msg = json::parse(text != nullptr ? text : "", nullptr, false);
  g_free(text);
  if (!msg.is_object() || !msg.contains("method") || !msg["method"].is_string()) {
    replyError(reply, "malformed call");
    return TRUE;
  }
  json args = msg.value("args", json::array());
  if (!args.is_array()) args = json::array();
  s->call(msg["method"].get<std::string>(), args, reply);
  return TRUE;
}

// The text argument i of a call, or nullopt when it is missing or no text.
std::optional<std::string> textArg(const json& args, size_t i) {
  if (i >= args.size() || !args[i].is_string()) return std::nullopt;
  return args[i].get<std::string>();
}

void Shell::call(const std::string& method, const json& args, Reply* reply) {
  if (trace_) base::Logf("desktop: call {}", method);
  if (method == "SaveFileDialog") {
    saveFileDialog(!args.empty() && args[0].is_object() ? args[0] : json::object(), reply);
    return;
  }
  if (method == "WriteFile" || method == "RevealPath" || method == "OpenURL") {
    std::optional<std::string> a0 = textArg(args, 0);
    std::optional<std::string> a1 = textArg(args, 1);
    if (!a0 || (method == "WriteFile" && !a1)) {
      replyError(reply, method + ": the arguments must be texts");
      return;
    }
    // File writes and the waits for the file manager or the browser run off
    // the UI thread, so the window keeps drawing meanwhile.
    work([this, method, p = std::move(*a0), c = a1.value_or(""), reply] {
      base::Status st = method == "WriteFile"    ? exports_.WriteFile(p, c)
                        : method == "RevealPath" ? exports_.RevealPath(p)
                                                 : OpenURL(p);
      onUI([reply, st] { replyStatus(reply, st); });
    });
    return;
  }
  if (method == "Theme") {
    // Anything but "light" is the dark look, the page's default.
    bool light = textArg(args, 0) == "light";
    g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme",
                 static_cast<gboolean>(!light), nullptr);
    if (window_ != nullptr) {
      if (light) {
        gtk_widget_add_css_class(GTK_WIDGET(window_), "light");
      } else {
        gtk_widget_remove_css_class(GTK_WIDGET(window_), "light");
      }
    }
    replyValue(reply, nullptr);
    return;
  }
  if (method == "TestReport" && test_hook_) {
    std::optional<std::string> line = textArg(args, 0);
    std::fprintf(stdout, "QMTEST %s\n", line.value_or("").c_str());
    std::fflush(stdout);
    replyValue(reply, nullptr);
    return;
  }
  replyError(reply, "unknown call " + method);
}

void Shell::saveFileDialog(const json& opts, Reply* reply) {
  auto text = [&](const char* key) {
    auto it = opts.find(key);
    return it != opts.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  std::string title = text("title");
  std::string button = text("buttonText");
  GtkFileChooserNative* dlg = gtk_file_chooser_native_new(title.empty() ? "Save" : title.c_str(), window_,
                                                          GTK_FILE_CHOOSER_ACTION_SAVE,
                                                          button.empty() ? "_Save" : button.c_str(), "_Cancel");
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dlg), TRUE);
  GtkFileChooser* fc = GTK_FILE_CHOOSER(dlg);
  auto create = opts.find("canCreateDirectories");
  gtk_file_chooser_set_create_folders(fc, create != opts.end() && create->is_boolean() && create->get<bool>());
  if (std::string dir = text("directory"); !dir.empty()) {
    GFile* d = g_file_new_for_path(dir.c_str());
    // A folder that no longer exists leaves the dialog where it starts.
    (void)gtk_file_chooser_set_current_folder(fc, d, nullptr);
    g_object_unref(d);
  }
  if (std::string name = text("filename"); !name.empty()) gtk_file_chooser_set_current_name(fc, name.c_str());
  if (auto filters = opts.find("filters"); filters != opts.end() && filters->is_array()) {
    for (const json& f : *filters) {
      if (!f.is_object()) continue;
      std::string label = f.value("displayName", std::string());
      std::string pattern = f.value("pattern", std::string());
      GtkFileFilter* filter = gtk_file_filter_new();
      gtk_file_filter_set_name(filter, label.empty() ? pattern.c_str() : label.c_str());
      // "*.txt;*.log": one pattern each.
      for (std::string_view p : base::Split(pattern, ";")) {
        if (p = base::TrimSpace(p); !p.empty())
          gtk_file_filter_add_pattern(filter, std::string(p).c_str());
      }
      gtk_file_chooser_add_filter(fc, filter);
      g_object_unref(filter);
    }
  }
  g_signal_connect(dlg, "response", G_CALLBACK(+[](GtkNativeDialog* d, int response, gpointer r) {
                     std::string path;
                     if (response == GTK_RESPONSE_ACCEPT) {
                       if (GFile* f = gtk_file_chooser_get_file(GTK_FILE_CHOOSER(d))) {
                         if (char* p = g_file_get_path(f)) {
                           path = p;
                           g_free(p);
                         }
                         g_object_unref(f);
                       }
                     }
                     replyValue(static_cast<Reply*>(r), path);
                     gtk_native_dialog_destroy(d);
                     g_object_unref(d);
                   }),
                   reply);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(dlg));
}

gboolean Shell::onDecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                               gpointer self) {
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    return FALSE;
  }
  WebKitNavigationAction* nav =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(nav));
  std::string_view u = uri != nullptr ? uri : "";
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
      (u.starts_with(kStartURL) || u == kOrigin || u == "about:blank")) {
    return FALSE;
  }
  webkit_policy_decision_ignore(decision);
  if (u.starts_with("http://") || u.starts_with("https://") || u.starts_with("mailto:")) {
    static_cast<Shell*>(self)->launchURI(std::string(u), [](base::Status) {});
  }
  return TRUE;
}

void Shell::launchURI(const std::string& uri, std::function<void(base::Status)> done) {
  auto* cb = new std::function<void(base::Status)>(std::move(done));
  GdkAppLaunchContext* lc =
      window_ != nullptr ? gdk_display_get_app_launch_context(gtk_widget_get_display(GTK_WIDGET(window_))) : nullptr;
  g_app_info_launch_default_for_uri_async(
      uri.c_str(), lc != nullptr ? G_APP_LAUNCH_CONTEXT(lc) : nullptr, nullptr,
      +[](GObject*, GAsyncResult* res, gpointer d) {
        auto* fn = static_cast<std::function<void(base::Status)>*>(d);
        GError* err = nullptr;
        if (g_app_info_launch_default_for_uri_finish(res, &err)) {
          (*fn)(base::Ok());
        } else {
          (*fn)(base::Fail(takeError(err)));
        }
        delete fn;
      },
      cb);
  if (lc != nullptr) g_object_unref(lc);
}

void Shell::Emit(std::string_view event, std::string_view arg) {
  if (trace_) base::Logf("desktop: event {} {}", event, arg);
  onUI([this, event = std::string(event), arg = std::string(arg)] {
    if (view_ == nullptr) return;
    GVariantDict d;
    g_variant_dict_init(&d, nullptr);
    g_variant_dict_insert(&d, "name", "s", event.c_str());
    g_variant_dict_insert(&d, "value", "s", arg.c_str());
    webkit_web_view_call_async_javascript_function(
        view_, "if (window.__quillmarsh_bridge) window.__quillmarsh_bridge.emit(name, value);", -1,
        g_variant_dict_end(&d), nullptr, nullptr, nullptr, nullptr, nullptr);
  });
}

void Shell::Quit() {
  onUI([this] { g_application_quit(G_APPLICATION(gapp_)); });
}

base::Status Shell::OpenURL(std::string_view url) {
  if (url.empty()) return base::Fail("empty url");
  // On the UI thread itself (a menu item) waiting would stop the very loop
  // that completes the launch: start it and let it report nowhere.
  if (g_main_context_is_owner(nullptr)) {
    launchURI(std::string(url), [](base::Status) {});
    return base::Ok();
  }
  auto done = std::make_shared<std::promise<base::Status>>();
  std::future<base::Status> result = done->get_future();
  onUI([this, u = std::string(url), done] {
    launchURI(u, [done](base::Status st) { done->set_value(std::move(st)); });
  });
  return result.get();
}

base::Status Shell::RevealPath(std::string_view path) {
  // The bridge calls this from a worker; the UI thread must never wait here.
  if (g_main_context_is_owner(nullptr)) return base::Fail("RevealPath called on the UI thread");
  auto done = std::make_shared<std::promise<base::Status>>();
  std::future<base::Status> result = done->get_future();
  onUI([this, p = std::string(path), done] {
    GDBusConnection* bus = g_application_get_dbus_connection(G_APPLICATION(gapp_));
    if (bus == nullptr) {
      done->set_value(base::Fail(ErrNoEnvironment));
      return;
    }
    GFile* f = g_file_new_for_path(p.c_str());
    char* uri = g_file_get_uri(f);
    GFile* parent = g_file_get_parent(f);
    std::string folder;
    if (parent != nullptr) {
      char* u = g_file_get_uri(parent);
      folder = u;
      g_free(u);
      g_object_unref(parent);
    }
    g_object_unref(f);
    const char* uris[] = {uri, nullptr};
    struct Pending {
      Shell* shell;
      std::string folder;
      std::shared_ptr<std::promise<base::Status>> done;
    };
    // The file manager's D-Bus interface selects the file; without one, the
    // folder opens in whatever handles folders.
    g_dbus_connection_call(
        bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1",
        "ShowItems", g_variant_new("(^ass)", uris, ""), nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr,
        +[](GObject* src, GAsyncResult* res, gpointer d) {
          std::unique_ptr<Pending> pending(static_cast<Pending*>(d));
          GError* err = nullptr;
          GVariant* out = g_dbus_connection_call_finish(G_DBUS_CONNECTION(src), res, &err);
          if (out != nullptr) {
            g_variant_unref(out);
            pending->done->set_value(base::Ok());
            return;
          }
          std::string why = takeError(err);
          if (pending->folder.empty()) {
            pending->done->set_value(base::Fail(why));
            return;
          }
          auto done = pending->done;
          pending->shell->launchURI(pending->folder, [done, why](base::Status st) {
            done->set_value(st ? base::Ok() : base::Status(base::Fail(why)));
          });
        },
        new Pending{this, folder, done});
    g_free(uri);
  });
  return result.get();
}

}  // namespace

base::Status runDesktop(const base::Context& ctx, App& a) {
  if (!a.uiSrv) return base::Fail("no API server");
  g_set_prgname(kAppName);
  qm_icons_register_resource();
  g_set_application_name(kAppName);
  if (!gtk_init_check()) {
    const char* display = std::getenv("DISPLAY");
    return base::Fail(std::string("cannot open display") + (display != nullptr ? std::string(": ") + display : ""));
  }
  // Left alive on purpose: worker threads may still hold it while the
  // process winds down, and the process ends right after this mode.
  auto* shell = new Shell(a, routeAssets(a.uiSrv->Handler()));
  return shell->run(ctx);
}

}  // namespace quillmarsh::app
