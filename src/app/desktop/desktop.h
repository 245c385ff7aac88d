// The desktop mode: the web interface in a native window (GTK 4 with a
// WebKitGTK 6 view), its requests served by the HTTP API's handler without
// any network listener. Built only with QM_DESKTOP (the program then
// defines QM_HAVE_DESKTOP).
//
//   int status = app::runDesktopMode(*a, flags, ctx);
#pragma once

#include "app/app.h"
#include "base/context.h"
#include "base/error.h"

namespace quillmarsh::app {

// Runs the window application until it ends: the Quit item, the window
// closed, or ctx ending (then it quits on its own thread). Fails when the
// shell cannot start, such as without a display.
[[nodiscard]] base::Status runDesktop(const base::Context& ctx, App& a);

// The mode around it: logs the start line, runs the metrics task and the
// window, logs "desktop: %v" on failure (status 1), else closes the app
// (status 0). Returns the process exit status.
int runDesktopMode(App& a, const flags& f, const base::Context& ctx);

}  // namespace quillmarsh::app
