// quillmarsh: the program's entry. Reads the command line, checks that the
// options fit together, builds the long-lived objects and runs one mode until
// SIGINT or SIGTERM.
#include <signal.h>
#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <thread>

#include "app/app.h"
#include "app/flags.h"
#include "base/context.h"
#include "base/log.h"

using namespace quillmarsh;

namespace {

// Signals are taken by a dedicated thread (sigwait) so that the cancellation,
// which takes locks, never runs inside a signal handler.
void watchSignals(const base::Context& ctx) {
  std::thread([ctx] {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    int sig = 0;
    sigwait(&set, &sig);
    ctx.Cancel();
  }).detach();
}

// Every HTTP client and syslog sender holds a descriptor. The soft limit
// (often 1024) is a default for programs that never expected that many; a
// server takes what the hard limit allows, as most do.
void raiseDescriptorLimit() {
  rlimit lim{};
  if (getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < lim.rlim_max) {
    lim.rlim_cur = lim.rlim_max;
    (void)setrlimit(RLIMIT_NOFILE, &lim);
  }
}

}  // namespace

int main(int argc, char** argv) {
  // Block the stop signals before any thread exists, so every thread
  // inherits the mask and only the watcher receives them. SIGPIPE from a
  // peer that went away must not end the collector either.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  signal(SIGPIPE, SIG_IGN);
  raiseDescriptorLimit();

  std::vector<std::string> args(argv + 1, argv + argc);
  app::ParseOutcome parsed = app::ParseFlags(args, argc > 0 ? argv[0] : "quillmarsh");
  if (parsed.exit_code >= 0) {
    std::cerr << parsed.message;
    return parsed.exit_code;
  }
  const app::flags& f = parsed.values;

  if (!f.uiAddr.empty() && !f.httpAddr.empty()) {
    base::Logf("cannot use -ui with -http");
    return 1;
  }
  if (f.noUI && !f.uiAddr.empty()) {
    base::Logf("cannot use -ui with -no-ui");
    return 1;
  }
  if (!f.httpAddr.empty() && !f.noUI) {
    base::Logf("-http requires -no-ui");
    return 1;
  }
  // The desktop window is not part of this build yet; say so before
  // anything is loaded rather than half-starting it.
  if (!f.noUI && f.uiAddr.empty()) {
    base::Logf(
        "the desktop mode is not available in this build; use -ui ADDR for the browser "
        "interface or -no-ui for the headless modes");
    return 1;
  }
  auto a = app::bootstrap(f);
  if (!a) {
    base::Logf("bootstrap: {}", a.error().message());
    return 1;
  }

  base::Context ctx;
  watchSignals(ctx);
  int status = 0;
  if (!f.noUI) {
    status = app::runBrowser(**a, f, ctx);
  } else if (!f.httpAddr.empty()) {
    status = app::runHeadlessAPI(**a, f, ctx);
  } else {
    status = app::runCollector(**a, f, ctx);
  }
  std::fflush(stderr);
  // Receivers and tasks have finished; skip destructors of objects that
  // detached threads may still reference on a failure path.
  std::_Exit(status);
}
