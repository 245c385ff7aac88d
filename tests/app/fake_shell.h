// A window shell that records what it is asked to do, for the tests of the
// parts above the GTK shell.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "app/desktop/desktop_app.h"

namespace quillmarsh::app {

class FakeShell : public ShellApp {
 public:
  void Emit(std::string_view event, std::string_view arg) override {
    events.emplace_back(std::string(event) + " " + std::string(arg));
  }
  void Quit() override { ++quits; }
  base::Status OpenURL(std::string_view url) override {
    urls.emplace_back(url);
    return open_result;
  }
  base::Status RevealPath(std::string_view path) override {
    revealed.emplace_back(path);
    return reveal_result;
  }

  std::vector<std::string> events;
  std::vector<std::string> urls;
  std::vector<std::string> revealed;
  int quits = 0;
  base::Status open_result = base::Ok();
  base::Status reveal_result = base::Ok();
};

}  // namespace quillmarsh::app
