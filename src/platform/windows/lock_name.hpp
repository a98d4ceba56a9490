#pragma once
// The name and the security of the network-configuration lock, and the judgement of a mutex of
// that name found in place.
#include "platform/windows/win.hpp"

namespace t31::platform {

inline constexpr const wchar_t* kLockName = L"Global\\T31VPN.NetworkConfiguration";
// Full access for the administrators and the system only; with the owner set to the
// Administrators group (refused unless the process is elevated) or left to the creator.
inline constexpr const wchar_t* kLockSecurityOwned = L"O:BAD:P(A;;GA;;;BA)(A;;GA;;;SY)";
inline constexpr const wchar_t* kLockSecurity = L"D:P(A;;GA;;;BA)(A;;GA;;;SY)";

// The text when the lock's name is held by a mutex that no instance made.
inline constexpr const char* kLockTakenText =
    "T31 的网络配置锁被一个没有管理员权限的程序占用（Global\\T31VPN.NetworkConfiguration），请结束该程序或重新启动计算机";

// True when the process runs with administrator rights (an elevated token).
inline bool processElevated() {
  HANDLE token = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) return false;
  TOKEN_ELEVATION e{};
  DWORD n = 0;
  const bool ok = ::GetTokenInformation(token, TokenElevation, &e, sizeof e, &n) && e.TokenIsElevated != 0;
  ::CloseHandle(token);
  return ok;
}

// A mutex found under the lock's name belongs to another instance when the Administrators group or
// the system owns it, or - for a process without administrator rights, whose own instances own
// theirs by their user - whatever its owner.
inline bool lockHeldByAnInstance(bool ownedByAdministrators, bool elevated) { return ownedByAdministrators || !elevated; }

}  // namespace t31::platform
