#include "app/sign_in.hpp"

#include <chrono>
#include <iostream>
#include <string>

#include "app/account_lines.hpp"
#include "app/format.hpp"
#include "app/session.hpp"
#include "base/cleanse.hpp"
#include "base/context_asio.hpp"
#include "platform/console.hpp"

namespace t31 {

namespace asio = boost::asio;
using namespace std::chrono_literals;

asio::awaitable<Status> signIn(Session& s) {
  std::string name = s.opts.name;
  if (name.empty()) {
    std::cerr << "账号: " << std::flush;
    auto line = co_await s.input.Read(StdinThread::Kind::Line, s.ctx);
    if (!line) co_return fail(promptEnded(line.error()));
    name = TrimSpace(*line);
  }
  std::cerr << "密码: " << std::flush;
  std::string password;
  if (stdinIsConsole()) {
    auto line = co_await s.input.Read(StdinThread::Kind::Password, s.ctx);
    if (!line) co_return fail(promptEnded(line.error()));
    password = std::move(*line);
    std::cout << "\n" << std::flush;
  } else {
    auto line = co_await s.input.Read(StdinThread::Kind::Line, s.ctx);
    if (!line) co_return fail(promptEnded(line.error()));
    password = std::move(*line);
    while (!password.empty() && (password.back() == '\n' || password.back() == '\r')) {
      password.back() = '\0';
      password.pop_back();
    }
  }
  Status login = co_await s.client->Login(s.ctx, name, password);
  Cleanse(password);
  if (!login) co_return fail(login.error());
  co_return Status{};
}

void printSignedIn(const Login& session) {
  std::cout << "登录成功，账号密钥已自动加载。\n"
            << Sprintf("VIP%lld · 并发上限 %lld · 已用 %.3f / %.3f GB\n", (long long)session.VIP,
                      (long long)session.ConcurrencyLimit, double(session.TrafficUsed) / 1e9,
                      double(session.TrafficLimit) / 1e9)
            << std::flush;
  printConcurrency(session);
}

void signOutAtTheEnd(Session& s, Teardown& td) {
  td.addAsync([&s]() -> asio::awaitable<void> {
    // The logout has a context of its own: the run's may already have ended.
    auto [ctx, cancel] = WithTimeout(Context::Background(), 5s, s.ex());
    (void)co_await s.client->Logout(ctx);
    cancel();
  });
}

}  // namespace t31
