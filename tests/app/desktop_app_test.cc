/*
 * Checks the desktop menu and the routing of page requests without opening a window. The menu
 * tests take the items from buildMenu, pass them to activate, and read what arrived from a
 * FakeShell, which hears nothing until setApp hands it over. The routing tests wrap a recording
 * handler in routeAssets and tell from the status and the recorded requests which side answered. A
 * last table covers targetOfURI, which reduces a page URL to a path and query.
 */
#include "app/desktop/desktop_app.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fake_shell.h"

namespace quillmarsh::app {
namespace {

TEST(DesktopMenuTest, MenuBarItemsActionsAndShortcut) {
  desktopApp d;
  std::vector<Menu> menus = d.buildMenu();
  // One flat row per item, with its menu's label repeated, so a single pass checks grouping, order
  // and content together.
  struct Want {
    std::string menu, label, action, target, accel;
  };
  const Want kWant[] = {
      {"File", "Quit", "quit", "", "<Control>q"},
      {"View", "Capture", "navigate", "capture", ""},
      {"View", "Parser lab", "navigate", "lab", ""},
      {"View", "Destinations", "navigate", "destinations", ""},
      {"View", "", "", "", ""},  // the separator
      {"View", "Settings", "navigate", "settings", ""},
      {"Help", "Documentation", "documentation", "", ""},
  };
  std::vector<Want> got;
  for (const Menu& m : menus) {
    for (const MenuItem& it : m.items) got.push_back({m.label, it.label, it.action, it.target, it.accel});
  }
  // Must stop the test on a mismatch: the loop below indexes kWant by got's size and would run
  // past its end if the menu had grown.
  ASSERT_EQ(got.size(), std::size(kWant));
  for (size_t i = 0; i < got.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(got[i].menu, kWant[i].menu);
    EXPECT_EQ(got[i].label, kWant[i].label);
    EXPECT_EQ(got[i].action, kWant[i].action);
    EXPECT_EQ(got[i].target, kWant[i].target);
    EXPECT_EQ(got[i].accel, kWant[i].accel);
  }
  // A menu without items adds no row to got, so the labels are compared once more on their own.
  std::vector<std::string> order;
  for (const Menu& m : menus) order.push_back(m.label);
  EXPECT_EQ(order, (std::vector<std::string>{"File", "View", "Help"}));
}

TEST(DesktopMenuTest, ItemsReachTheShell) {
  desktopApp d;
  FakeShell shell;
  // Before the shell exists nothing is sent and nothing fails.
  d.emitTab("lab");
  for (const Menu& m : d.buildMenu()) {
    for (const MenuItem& it : m.items) d.activate(it);
  }
  EXPECT_TRUE(shell.events.empty());

  d.setApp(&shell);
  shell.open_result = base::Fail("no browser");  // ignored by the menu
  for (const Menu& m : d.buildMenu()) {
    for (const MenuItem& it : m.items) d.activate(it);
  }
  // Five View items give four events: the separator has an empty action and reaches nothing.
  // FakeShell joins event and argument with a space. Quit and Documentation arrive through Quit
  // and OpenURL, so they are counted separately below.
  EXPECT_EQ(shell.events, (std::vector<std::string>{"navigate capture", "navigate lab",
                                                    "navigate destinations", "navigate settings"}));
  EXPECT_EQ(shell.quits, 1);
  EXPECT_EQ(shell.urls, (std::vector<std::string>{std::string(kDocumentationURL)}));

  // No menu item has the target "siem"; emitTab passes on the name it is given.
  d.emitTab("siem");
  EXPECT_EQ(shell.events.back(), "navigate siem");
  d.setApp(nullptr);
  d.emitTab("lab");
  // Four events from the menu plus "navigate siem" make five; the "lab" sent after the shell was
  // taken away must not add a sixth.
  EXPECT_EQ(shell.events.size(), 5u);
}

// The API's handler as the routing sees it: it records what reaches it.
struct RecordingAPI {
  std::vector<ui::Request> seen;
  ui::Handler handler() {
    // The handler captures this, so the RecordingAPI has to outlive every handler made from it.
    return [this](const ui::Request& r) {
      seen.push_back(r);
      ui::Response resp;
      // A status that the shell's own answers in these tests never use, so 299 proves that the
      // reply came from here.
      resp.status = 299;
      resp.body = "api";
      return resp;
    };
  }
};

ui::Request req(std::string method, std::string target) {
  ui::Request r;
  r.method = std::move(method);
  r.target = std::move(target);
  return r;
}

TEST(AssetRoutingTest, TheShellAnswersItsPrefixAndTheAPIEverythingElse) {
  RecordingAPI api;
  ui::Handler h = routeAssets(api.handler());

  // The query plays no part in finding the script: "?v=1" still gets it.
  ui::Response rt = h(req("GET", "/qm-shell/runtime.js?v=1"));
  EXPECT_EQ(rt.status, 200);
  EXPECT_EQ(rt.Get("Content-Type"), "text/javascript; charset=utf-8");
  EXPECT_EQ(rt.body, runtimeScript());
  EXPECT_NE(rt.body.find("export function SaveFileDialog"), std::string::npos);
  ui::Response head = h(req("HEAD", "/qm-shell/runtime.js"));
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.body, "");
  ui::Response post = h(req("POST", "/qm-shell/runtime.js"));
  EXPECT_EQ(post.status, 405);
  EXPECT_EQ(post.Get("Allow"), "GET, HEAD");
  // An unknown name under the prefix, or the bare prefix, ends in 404 and does not fall through to
  // the API; the check on api.seen below confirms it.
  EXPECT_EQ(h(req("GET", "/qm-shell/other.js")).status, 404);
  EXPECT_EQ(h(req("GET", "/qm-shell/")).status, 404);
  EXPECT_TRUE(api.seen.empty());

  // Everything else goes to the API exactly as it came.
  ui::Request post_parse = req("POST", "/api/v1/p%61rse?response=ndjson");
  post_parse.headers = {{"Content-Type", "application/json"}, {"Origin", "quillmarsh://app"}};
  post_parse.body = R"({"line":"x"})";
  // The last two targets are near misses. The prefix includes its closing slash, so
  // "/qm-shellx/runtime.js" and "/qm-shell" belong to the API. In the first, "%61" must arrive
  // still escaped and not as "a".
  const ui::Request kPassed[] = {
      post_parse,
      req("GET", "/"),
      req("GET", "/static/scripts/app.js"),
      req("GET", "/qm-shellx/runtime.js"),
      req("GET", "/qm-shell"),
  };
  for (const ui::Request& r : kPassed) {
    SCOPED_TRACE(r.target);
    ui::Response resp = h(r);
    EXPECT_EQ(resp.status, 299);
    // back() on an empty vector is undefined, so the test stops here if nothing was recorded.
    ASSERT_FALSE(api.seen.empty());
    const ui::Request& got = api.seen.back();
    EXPECT_EQ(got.method, r.method);
    EXPECT_EQ(got.target, r.target);
    EXPECT_EQ(got.body, r.body);
    ASSERT_EQ(got.headers.size(), r.headers.size());
    for (size_t i = 0; i < r.headers.size(); ++i) {
      EXPECT_EQ(got.headers[i].name, r.headers[i].name);
      EXPECT_EQ(got.headers[i].value, r.headers[i].value);
    }
  }
  // Comparing only the last entry would not notice a request delivered twice; the total does.
  EXPECT_EQ(api.seen.size(), std::size(kPassed));
}

TEST(AssetRoutingTest, TargetOfAPageURL) {
  struct Case {
    std::string_view uri, want;
  };
  const Case kCases[] = {
      {"quillmarsh://app/", "/"},
      {"quillmarsh://app", "/"},
      {"quillmarsh://app/api/v1/health", "/api/v1/health"},
      {"quillmarsh://app/api/v1/p%61rse?response=ndjson&x=%2F", "/api/v1/p%61rse?response=ndjson&x=%2F"},
      {"quillmarsh://app/#lab", "/"},
      {"quillmarsh://app/?q=1#capture", "/?q=1"},
      {"quillmarsh://app?x=1", "/?x=1"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.uri);
    EXPECT_EQ(targetOfURI(c.uri), c.want);
  }
}

}  // namespace
}  // namespace quillmarsh::app
