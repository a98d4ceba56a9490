#pragma once
// A blocking step (a network configuration script, which may take seconds) run beside the loop, so
// that the engine keeps serving meanwhile.
#include <optional>
#include <thread>
#include <type_traits>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace t31 {

// Runs `fn` on a thread of its own and resumes with its result once it has returned; the thread
// is joined before this returns.
template <class F>
boost::asio::awaitable<std::invoke_result_t<F&>> besideTheLoop(F fn) {
  namespace asio = boost::asio;
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer done(ex, asio::steady_timer::time_point::max());
  std::optional<std::invoke_result_t<F&>> out;
  // The result is handed over by the post, which runs on the loop once the wait below is pending.
  std::thread worker([&] {
    out.emplace(fn());
    asio::post(ex, [&done] { done.expires_at(asio::steady_timer::time_point::min()); });
  });
  co_await done.async_wait(asio::as_tuple(asio::use_awaitable));
  worker.join();
  co_return std::move(*out);
}

}  // namespace t31
