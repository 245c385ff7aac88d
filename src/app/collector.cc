// The headless collector: the receivers named on the command line feeding
// the application pipeline, until SIGINT or SIGTERM.
#include <cstdio>
#include <thread>

#include "app/app.h"
#include "base/log.h"
#include "pipeline/pipeline.h"

namespace quillmarsh::app {

int runCollector(App& a, const flags& f, const base::Context& ctx) {
  std::thread metrics([ctx, m = a.metrics] { metricsTask(ctx, m); });
  const receiver::Config& rc = a.defaultRecv;
  if (rc.UDPAddr.empty() && rc.TCPAddr.empty() && rc.TLSAddr.empty()) {
    base::Logf(
        "headless collector requires at least one of -udp, -tcp, or -tls (or use -http for "
        "API-only mode)");
    metrics.detach();
    return 1;
  }
  base::Logf("QuillMarsh collector starting (formats={})", f.formats);
  int status = 0;
  {
    receiver::Server server(rc, a.pipe->BatchHandler());
    base::Status st = server.Run(ctx);
    if (!st && !ctx.Cancelled()) {
      base::Logf("server: {}", st.error().message());
      status = 1;
    }
  }
  if (status != 0) {
    // A failed start ends the program without the counter line.
    metrics.detach();
    return status;
  }
  metrics.join();
  a.close();
  return 0;
}

}  // namespace quillmarsh::app
