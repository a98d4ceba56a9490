// Console control events stand for the interrupt and terminate signals: Ctrl+C and Ctrl+Break,
// and the closing of the console, log-off and shut-down. For the last three Windows ends the
// process once the handler returns, so the handler holds on until the run has released the watch
// (its teardown is done) or the system's grace period runs out. The handler runs on a thread the
// system makes for it; the callback is posted from there to the run's loop.
#include "platform/windows/win.hpp"

#include <atomic>
#include <condition_variable>
#include <mutex>

#include <boost/asio/post.hpp>

#include "platform/signals.hpp"
#include "platform/windows/win_error.hpp"

namespace t31 {
namespace {

std::mutex gMu;
std::condition_variable gReleased;
std::function<void()> gCallback;
bool gFired = false;
bool gActive = false;

BOOL WINAPI onControl(DWORD type) {
  {
    // Posted under the lock: once the watch is released nothing reaches the loop any more.
    std::lock_guard lk(gMu);
    if (!gActive) return FALSE;
    if (!gFired) {
      gFired = true;
      gCallback();
    }
  }
  if (type == CTRL_CLOSE_EVENT || type == CTRL_LOGOFF_EVENT || type == CTRL_SHUTDOWN_EVENT) {
    std::unique_lock lk(gMu);
    gReleased.wait_for(lk, std::chrono::seconds(5), [] { return !gActive; });
  }
  return TRUE;
}

}  // namespace

Result<std::function<void()>> watchSignals(const boost::asio::any_io_executor& ex, std::function<void()> callback) {
  {
    std::lock_guard lk(gMu);
    gCallback = [ex, callback = std::move(callback)] { boost::asio::post(ex, callback); };
    gFired = false;
    gActive = true;
  }
  if (!SetConsoleCtrlHandler(onControl, TRUE)) {
    std::lock_guard lk(gMu);
    gActive = false;
    return fail(windowsError(GetLastError()));
  }
  auto once = std::make_shared<std::once_flag>();
  return std::function<void()>([once] {
    std::call_once(*once, [] {
      SetConsoleCtrlHandler(onControl, FALSE);
      {
        std::lock_guard lk(gMu);
        gActive = false;
        gCallback = nullptr;
      }
      gReleased.notify_all();
    });
  });
}

}  // namespace t31
