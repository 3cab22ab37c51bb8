// Blocking work kept off the event loops: a site that must make a blocking call (a database
// look-up) runs it on a thread pool and awaits its result, while its loop serves the other
// connections.
#pragma once

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <type_traits>
#include <utility>

#include "front/asio.h"

namespace nimbo::front {

/// Runs `work` on one of `pool`'s threads and resumes the awaiting coroutine on its own event
/// loop with what `work` returned. The pool must be joined after the loops have stopped and
/// before they are destroyed: a result still on its way is then queued on a loop that no longer
/// runs, and goes with it.
/// (Awaited as `auto result = co_await OffLoop(pool, std::move(work));` with `work` a named
/// local: GCC 12 destroys a lambda temporary in a co_await expression twice.)
template <class Work>
auto OffLoop(asio::thread_pool& pool, Work work) {
  using Value = std::invoke_result_t<Work&>;
  return asio::async_initiate<const asio::use_awaitable_t<Executor>, void(Value)>(
      [&pool](auto handler, Work work) {
        asio::post(pool, [handler = std::move(handler), work = std::move(work)]() mutable {
          Value value = work();
          const auto loop = asio::get_associated_executor(handler);
          asio::post(loop, [handler = std::move(handler), value = std::move(value)]() mutable {
            std::move(handler)(std::move(value));
          });
        });
      },
      asio::use_awaitable_t<Executor>(), std::move(work));
}

}  // namespace nimbo::front
