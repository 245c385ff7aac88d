// quillmarsh: the program's entry. Reads the command line, checks that the
// options fit together, builds the long-lived objects and runs one mode until
// SIGINT or SIGTERM.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>
#include <sys/resource.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <thread>

#include "app/app.h"
#include "app/flags.h"
#ifdef QM_HAVE_DESKTOP
#include "app/desktop/desktop.h"
#endif
#include "base/context.h"
#include "base/log.h"

using namespace quillmarsh;

namespace {

// Signals are turned into the cancellation on a dedicated thread, so that
// Cancel, which takes locks, never runs inside a signal handler. Our threads
// all block the stop signals, but a library of the window shell starts a
// thread of its own before main runs, out of reach of any mask, and a
// process-wide signal may land there. So the handler does the one safe
// thing wherever it runs, writing a byte to a pipe, and the watcher (the
// only thread of ours that leaves the signals open) waits for that byte.
int stopPipe[2] = {-1, -1};

extern "C" void onStopSignal(int) {
  int saved = errno;
  char b = 1;
  ssize_t n = write(stopPipe[1], &b, 1);
  (void)n;
  errno = saved;
}

// False, errno set, when the pipe cannot be made: without it the watcher
// would read a closed descriptor and stop the program at once.
bool installStopSignals() {
  if (pipe2(stopPipe, O_CLOEXEC) != 0) return false;
  struct sigaction sa {};
  sa.sa_handler = onStopSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  return true;
}

void watchSignals(const base::Context& ctx) {
  std::thread([ctx] {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    char b = 0;
    while (read(stopPipe[0], &b, 1) < 0 && errno == EINTR) {
    }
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
  // The limit first: a low soft limit must not cost the stop pipe.
  raiseDescriptorLimit();
  if (!installStopSignals()) {
    base::Logf("stop signals: pipe: {}", std::strerror(errno));
    return 1;
  }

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
  const bool desktop = !f.noUI && f.uiAddr.empty();
#ifndef QM_HAVE_DESKTOP
  // A build without GTK has no window; say so before anything is loaded
  // rather than half-starting it.
  if (desktop) {
    base::Logf(
        "the desktop mode is not available in this build; use -ui ADDR for the browser "
        "interface or -no-ui for the headless modes");
    return 1;
  }
#endif
  auto a = app::bootstrap(f);
  if (!a) {
    base::Logf("bootstrap: {}", a.error().message());
    return 1;
  }

  base::Context ctx;
  watchSignals(ctx);
  int status = 0;
  if (desktop) {
#ifdef QM_HAVE_DESKTOP
    status = app::runDesktopMode(**a, f, ctx);
#endif
  } else if (!f.noUI) {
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
