// The lock is a named kernel mutex in the machine's global namespace. It is created not owned and
// never waited on: its existence is the lock, and it vanishes when the last handle closes.
#include "platform/windows/win.hpp"

#include "platform/lock.hpp"
#include "platform/windows/win_error.hpp"

namespace t31 {

Result<std::function<void()>> acquireVPNLock() {
  HANDLE h = CreateMutexW(nullptr, FALSE, L"Global\\T31VPN.NetworkConfiguration");
  DWORD err = GetLastError();
  if (h != nullptr && err != ERROR_ALREADY_EXISTS) {
    return std::function<void()>([h] { CloseHandle(h); });
  }
  if (h != nullptr) CloseHandle(h);
  // Access denied: the mutex exists but another user's process made it (a service, an elevated
  // session) - another instance is running all the same.
  if (err == ERROR_ALREADY_EXISTS || err == ERROR_ACCESS_DENIED) return fail(kLockHeldText);
  return fail(wrap(kLockFailedPrefix, windowsError(err)));
}

}  // namespace t31
