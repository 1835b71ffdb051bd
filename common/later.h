// Results that are made later, on another thread.
//
// Work that ends elsewhere (a write waiting for its store's group commit) calls its
// continuation once with an outcome: a function that returns the result or raises the
// failure. Each layer the result passes on its way out wraps the outcome it gets in its
// own step and hands that on, so every step (logging a failure, counting, answering)
// runs in its usual order, where and when the outermost continuation calls the outcome.
#pragma once

#include <exception>
#include <functional>
#include <future>

namespace vlm {

template <class T>
using TOutcome = std::function<T()>;

template <class T>
using TThen = std::function<void(TOutcome<T>)>;

// The outcome that raises aFailure.
template <class T>
TOutcome<T> FailedOutcome(std::exception_ptr aFailure) {
  return [aFailure]() -> T { std::rethrow_exception(aFailure); };
}

// Starts work that ends elsewhere and waits for its outcome: returns the result or
// raises the failure. The outcome is taken where the work completes.
template <class T>
T WaitFor(const std::function<void(TThen<T>)>& aStart) {
  std::promise<T> result;
  std::future<T> outcome = result.get_future();
  aStart([&result](TOutcome<T> aOutcome) {
    try {
      result.set_value(aOutcome());
    } catch (...) {
      result.set_exception(std::current_exception());
    }
  });
  return outcome.get();
}

}  // namespace vlm
