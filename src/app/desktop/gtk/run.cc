// The desktop mode's run around the window shell.
#include <thread>

#include "app/desktop/desktop.h"
#include "base/log.h"

namespace quillmarsh::app {

int runDesktopMode(App& a, const flags& f, const base::Context& ctx) {
  base::Logf("QuillMarsh starting (formats={})", f.formats);
  std::thread metrics([ctx, m = a.metrics] { metricsTask(ctx, m); });
  base::Status st = runDesktop(ctx, a);
  // The counter line belongs to a stop by signal; when the user closed the
  // window the context is still live and the task is left waiting.
  if (ctx.Cancelled()) {
    metrics.join();
  } else {
    metrics.detach();
  }
  if (!st) {
    base::Logf("desktop: {}", st.error().message());
    return 1;
  }
  a.close();
  return 0;
}

}  // namespace quillmarsh::app
