// The lock is a named kernel mutex in the machine's global namespace. It is created not owned and
// never waited on: its existence is the lock, and it vanishes when the last handle closes.
// Only administrators and the system may open it (its access list), and it is owned by the
// Administrators group when an elevated instance makes it. A mutex of that name that someone else
// made first - any user may create names in the global namespace - is not another instance: it is
// reported as a taken name, not as "already running".
#include "platform/windows/win.hpp"

#include <aclapi.h>
#include <sddl.h>

#include "platform/lock.hpp"
#include "platform/windows/lock_name.hpp"
#include "platform/windows/win_error.hpp"

namespace t31 {

namespace {

bool trustedOwner(HANDLE h) {
  PSID owner = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (::GetSecurityInfo(h, SE_KERNEL_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr, nullptr, nullptr, &sd) !=
      ERROR_SUCCESS) {
    return false;
  }
  const bool ok = owner != nullptr &&
                  (::IsWellKnownSid(owner, WinBuiltinAdministratorsSid) || ::IsWellKnownSid(owner, WinLocalSystemSid));
  ::LocalFree(sd);
  return ok;
}

HANDLE createLock(const wchar_t* sddl) {
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl, SDDL_REVISION_1, &sd, nullptr)) return nullptr;
  SECURITY_ATTRIBUTES sa{sizeof sa, sd, FALSE};
  HANDLE h = ::CreateMutexW(&sa, FALSE, platform::kLockName);
  const DWORD err = ::GetLastError();
  ::LocalFree(sd);
  ::SetLastError(err);
  return h;
}

}  // namespace

Result<std::function<void()>> acquireVPNLock() {
  // Owned by the Administrators group where this process may say so (elevated); otherwise by its
  // user, as before.
  HANDLE h = createLock(platform::kLockSecurityOwned);
  DWORD err = ::GetLastError();
  if (h == nullptr && err == ERROR_INVALID_OWNER) {
    h = createLock(platform::kLockSecurity);
    err = ::GetLastError();
  }
  if (h != nullptr && err != ERROR_ALREADY_EXISTS) {
    return std::function<void()>([h] { CloseHandle(h); });
  }
  if (h != nullptr) {
    const bool ours = platform::lockHeldByAnInstance(trustedOwner(h), platform::processElevated());
    CloseHandle(h);
    if (!ours) return fail(platform::kLockTakenText);
    return fail(kLockHeldText);
  }
  // Access denied: the mutex exists and its access list keeps this process out. An instance
  // without administrator rights meets an elevated one that way; an elevated one only a name that
  // someone else took.
  if (err == ERROR_ACCESS_DENIED) {
    if (platform::processElevated()) return fail(platform::kLockTakenText);
    return fail(kLockHeldText);
  }
  return fail(wrap(kLockFailedPrefix, windowsError(err)));
}

}  // namespace t31
