#pragma once
// The TUN driver library. On Windows the executable holds the image of the Wintun API library
// and writes it once into a cache folder named after the image's SHA-256 digest below
// C:\ProgramData\T31 (only administrators may write there), checks the cached file's digest on
// every start and loads it by its full path. On Linux the kernel's
// TUN driver needs nothing but /dev/net/tun.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>

#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>

#include "base/error.hpp"
#include "netstack/link.hpp"

namespace t31::platform {

// A path as UTF-8 text for messages (path::string() may throw on Windows).
std::string pathText(const std::filesystem::path& p);

// Makes the TUN driver usable: on success the adapter can be opened.
Status prepareDriver();

// The cache file of `image` below `base`: base/T31/wintun/<64 lowercase hex digits of the image's
// SHA-256>/wintun.dll.
std::filesystem::path driverCachePath(const std::filesystem::path& base, std::span<const std::uint8_t> image);

// Writes `image` to its cache file below `base` when the file does not exist yet (folder mode
// 0700, file created exclusively with mode 0600, deleted again when the write or close fails),
// then checks the file's digest against the image's and, while the checked file is still held open,
// calls `use` (when given) with its full path; on Windows the open file cannot be written, renamed
// or deleted meanwhile, so `use` loads exactly the bytes that were checked. Returns the file's full
// path. A file whose digest differs fails with "内置 Wintun 缓存校验失败：<path>" and is left as it
// is; an error of `use` is returned as it is.
// `makeFolder`, when given, makes (or checks) each folder below `base` in turn - T31, wintun,
// the digest's folder - instead of the default creation with mode 0700; on Windows it makes them
// for administrators only.
Result<std::filesystem::path> cacheDriverImage(const std::filesystem::path& base, std::span<const std::uint8_t> image,
                                               const std::function<Status(const std::filesystem::path&)>& use = {},
                                               const std::function<Status(const std::filesystem::path&)>& makeFolder = {});

// What the connect session does before it starts the engine: prepareDriver, then the TUN device
// `name` (used verbatim as the adapter's name) with `mtu`, as the stack's link. Errors read
// "无法加载内置 VPN 驱动：%w" and "创建虚拟网卡（请使用管理员权限并安装 Wintun）: %w".
Result<std::shared_ptr<netstack::Link>> openTunDevice(boost::asio::any_io_executor ex, std::string_view name,
                                                 std::size_t mtu);

}  // namespace t31::platform
