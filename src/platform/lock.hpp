#pragma once
// The system-wide network-configuration lock: at most one connecting client per machine.
#include <functional>

#include "base/error.hpp"

namespace t31 {

// Takes the lock without waiting. Returns the release action, or "已有 T31 客户端正在运行，…" when
// another process holds it, or "无法取得 T31 网络配置锁: %w" for any other failure. The lock also
// ends with the process, however it ends.
Result<std::function<void()>> acquireVPNLock();

// The texts of a lock held elsewhere and of a lock that could not be made.
inline constexpr const char* kLockHeldText =
    "已有 T31 客户端正在运行，请先在原窗口按 Ctrl+C 断开，勿同时启动多个实例";
inline constexpr const char* kLockFailedPrefix = "无法取得 T31 网络配置锁: ";

}  // namespace t31
