#include "base/context.h"

#include <condition_variable>
#include <mutex>

namespace quillmarsh::base {

Context::Context() : state_(std::make_shared<State>()) {}

void Context::Cancel() const { state_->source.request_stop(); }

bool Context::Cancelled() const { return state_->source.stop_requested(); }

Status Context::Err() const {
  if (Cancelled()) return Fail(ErrCanceled);
  return Ok();
}

std::stop_token Context::Token() const { return state_->source.get_token(); }

void Context::Wait() const {
  // condition_variable_any wakes itself through the stop token, so a private
  // mutex and condition per waiter suffice.
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  cv.wait(lock, Token(), [] { return false; });
}

bool Context::WaitFor(std::chrono::nanoseconds timeout) const {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  cv.wait_for(lock, Token(), timeout, [] { return false; });
  return Cancelled();
}

Context Context::Child() const {
  Context child;
  // The callback holds a copy of the child's stop source, not the child's
  // state, so the parent never keeps the child alive.
  std::stop_source target = child.state_->source;
  child.state_->link.emplace(Token(), std::function<void()>([target]() mutable {
                               target.request_stop();
                             }));
  child.state_->parent = state_;
  return child;
}

}  // namespace quillmarsh::base
