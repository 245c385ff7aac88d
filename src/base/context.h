// Context: a shared, thread-safe cancellation signal.
//
// One Context ends many things at once: the application cancels its root
// context on SIGINT or SIGTERM and every receiver, listener and background
// task watching it (or a child of it) winds down. A Context is a cheap handle;
// copies share the same state, so it can be passed by value or by const
// reference and stored freely.
//
//   base::Context ctx;
//   std::thread t([ctx] { ctx.Wait(); /* tidy up */ });
//   ctx.Cancel();                       // from any thread, any number of times
//   t.join();
//
// To react to cancellation without a waiting thread, register a
// std::stop_callback on Token(); it runs on the thread that calls Cancel (or
// at once, on the registering thread, when the context is already cancelled),
// and its destructor waits for a callback that is running on another thread,
// so an object may safely own a callback that refers to itself.
//
// Cancel takes locks, so it must not be called from a signal handler: deliver
// signals to a thread (sigwait) and cancel from there.
//
// Thread-safe: every member may be called concurrently.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>

#include "base/error.h"

namespace quillmarsh::base {

// The error of a context that has been cancelled.
inline const Error ErrCanceled = Error::Sentinel("context canceled");

class Context {
 public:
  // A fresh, live context.
  Context();

  // Ends the context and everything derived from it. Idempotent.
  void Cancel() const;
  bool Cancelled() const;
  // Ok while live; ErrCanceled once cancelled.
  [[nodiscard]] Status Err() const;

  // Blocks until the context is cancelled.
  void Wait() const;
  // Blocks until the context is cancelled or `timeout` passes; true when
  // cancelled.
  bool WaitFor(std::chrono::nanoseconds timeout) const;

  // For std::stop_callback registration and for condition_variable_any waits.
  // A child's token hears its parent only while a copy of the child lives,
  // so keep the Context, not just its token.
  std::stop_token Token() const;

  // A new context that ends when this one ends or when its own Cancel is
  // called; cancelling the child leaves this one live. The child keeps the
  // link (and this context's state) alive for as long as any copy of it lives.
  Context Child() const;

 private:
  struct State {
    std::stop_source source;
    // Set on children: the parent's state, kept so that its own link to a
    // grandparent stays in place while this child lives.
    std::shared_ptr<State> parent;
    // Set on children: forwards the parent's cancellation.
    std::optional<std::stop_callback<std::function<void()>>> link;
  };
  std::shared_ptr<State> state_;
};

}  // namespace quillmarsh::base
