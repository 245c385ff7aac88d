/*
 * Routes every line through one spdlog logger, built on first use.
 */
#include "base/log.h"

#include <memory>

#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

namespace quillmarsh::base {
namespace {

spdlog::logger& Logger() {
  static std::shared_ptr<spdlog::logger> logger = [] {
    auto l = std::make_shared<spdlog::logger>("quillmarsh",
                                              std::make_shared<spdlog::sinks::stderr_sink_mt>());
    l->set_pattern("%Y/%m/%d %H:%M:%S %v");
    l->set_level(spdlog::level::info);
    l->flush_on(spdlog::level::info);
    return l;
  }();
  return *logger;
}

}  // namespace

// The text is passed as an argument, not as the format, so braces in it print unchanged.
void LogLine(std::string_view text) { Logger().info("{}", text); }

}  // namespace quillmarsh::base
