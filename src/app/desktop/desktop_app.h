// The parts of the desktop window that need no GTK: what the shell must
// offer (ShellApp), the menu bar as data, the View menu's navigation events,
// and the routing of the page's requests between the shell's own runtime
// script and the HTTP API's handler. The GTK shell (desktop/gtk/) turns
// these into widgets and web view callbacks; tests drive them with a fake
// shell.
//
//   app::desktopApp d;
//   d.setApp(&shell);
//   for (const app::Menu& m : d.buildMenu()) { ... }
//   d.emitTab("lab");                    // the page switches to the lab
//   ui::Handler h = app::routeAssets(server->Handler());
#pragma once

#include <atomic>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "ui/http.h"

namespace quillmarsh::app {

// What the program asks of the window shell once it runs. Every member may
// be called from any thread: the shell dispatches work that touches its
// widgets onto its own thread, and the calls that report an outcome wait
// for it (OpenURL called on the shell's own thread, as a menu item does,
// only starts the launch and reports Ok).
class ShellApp {
 public:
  virtual ~ShellApp() = default;
  // Sends the named event with one text argument to the page.
  virtual void Emit(std::string_view event, std::string_view arg) = 0;
  // Ends the application's run.
  virtual void Quit() = 0;
  // Opens the URL in the system browser.
  virtual base::Status OpenURL(std::string_view url) = 0;
  // Opens the system file manager with the file selected.
  virtual base::Status RevealPath(std::string_view path) = 0;
};

// Where Help, Documentation leads.
inline constexpr std::string_view kDocumentationURL = "https://quillmarsh.dev/docs/";

// One entry of a menu. An empty label is a separator. `action` names what
// the item does ("quit", "navigate", "documentation"); `target` is the
// argument of "navigate"; `accel` a shortcut in GTK's notation.
struct MenuItem {
  std::string label;
  std::string action;
  std::string target;
  std::string accel;
};
struct Menu {
  std::string label;
  std::vector<MenuItem> items;
};

class desktopApp {
 public:
  void setApp(ShellApp* shell) { shell_.store(shell); }

  // File (Quit, Control+Q), View (Capture, Parser lab, Destinations, a
  // separator, Settings), Help (Documentation).
  std::vector<Menu> buildMenu() const;
  // Sends "navigate" with the tab name to the page, when the shell exists.
  void emitTab(std::string_view tab) const;
  // What a menu item's action does: quit, navigate, or open the
  // documentation (a failure to open it is ignored).
  void activate(const MenuItem& item) const;

 private:
  std::atomic<ShellApp*> shell_{nullptr};
};

// The path prefix the shell keeps for itself; the page loads the shell's
// runtime module from under it.
inline constexpr std::string_view kShellPrefix = "/qm-shell/";

// The shell's own answers: "runtime.js" under the prefix (GET or HEAD),
// 404 for any other name, 405 for other methods.
ui::Response shellAssets(const ui::Request& req);

// Requests under kShellPrefix go to shellAssets, every other one to api,
// unchanged. Thread-safe when api is.
ui::Handler routeAssets(ui::Handler api);

// The request target of a page URL: "quillmarsh://app/api/v1/x?y#z" ->
// "/api/v1/x?y". Escapes are kept as sent; a URL without a path gives "/".
std::string targetOfURI(std::string_view uri);

// The script the shell runs in the page before the page's own scripts: it
// defines window.__quillmarsh_bridge, the low-level call and event channel
// the runtime module is built on, and tells the shell the page's light or
// dark look (the call "Theme") whenever it changes.
std::string_view bridgeScript();
// The runtime module served at kShellPrefix + "runtime.js".
std::string_view runtimeScript();

}  // namespace quillmarsh::app
