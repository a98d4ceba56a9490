#include "platform/linux/tun_device.hpp"

#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "platform/linux/unique_fd.hpp"

namespace t31::platform {

namespace {

Error sysError(const char* what) {
  auto ec = boost::system::error_code(errno, boost::system::system_category());
  return Error::fromCode(ec, std::string(what) + ": " + ec.message());
}

// Sets the MTU and the up flag through a socket of the current namespace.
Status configure(const std::string& name, std::size_t mtu) {
  UniqueFd sock{::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)};
  if (!sock.valid()) sock.reset(::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!sock.valid()) return fail(sysError("socket"));
  const int s = sock.get();
  struct ifreq ifr {};
  std::memcpy(ifr.ifr_name, name.data(), name.size());
  ifr.ifr_mtu = static_cast<int>(mtu);
  Status st;
  if (::ioctl(s, SIOCSIFMTU, &ifr) < 0) st = fail(sysError("set MTU"));
  if (st && ::ioctl(s, SIOCGIFFLAGS, &ifr) < 0) st = fail(sysError("get interface flags"));
  if (st) {
    ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP | IFF_RUNNING);
    if (::ioctl(s, SIOCSIFFLAGS, &ifr) < 0) st = fail(sysError("bring interface up"));
  }
  return st;
}

}  // namespace

// A read holds the virtio-net header and a super-packet of at most 64 KiB of IPv6 payload plus its
// header; one byte more tells a cut-off read.
constexpr std::size_t kOffloadReadSize = kVnetHdrLen + 40 + 65535 + 1;

TunDevice::TunDevice(boost::asio::any_io_executor ex, int fd, std::string name, std::size_t mtu, bool vnet)
    : fd_(ex, fd), name_(std::move(name)), mtu_(mtu), vnet_(vnet) {
  if (vnet_) read_.resize(kOffloadReadSize);
}

TunDevice::~TunDevice() { Close(); }

Result<std::shared_ptr<TunDevice>> TunDevice::Open(boost::asio::any_io_executor ex, std::string_view name,
                                                   std::size_t mtu, bool offload) {
  // The kernel would expand a "%d" in the name; ours is used exactly as given.
  if (name.empty() || name.size() >= IFNAMSIZ || name.find('%') != std::string_view::npos ||
      name.find('/') != std::string_view::npos) {
    return fail("create tun: invalid interface name \"" + std::string(name) + "\"");
  }
  if (mtu < 1280 || mtu > 65535) return fail("create tun: MTU out of range");
  UniqueFd tun{::open("/dev/net/tun", O_RDWR | O_NONBLOCK | O_CLOEXEC)};
  if (!tun.valid()) return fail(wrap("create tun: ", sysError("open /dev/net/tun")));
  const int fd = tun.get();
  struct ifreq ifr {};
  ifr.ifr_flags = IFF_TUN | IFF_NO_PI | IFF_VNET_HDR;
  std::memcpy(ifr.ifr_name, name.data(), name.size());
  bool vnet = true;
  if (!offload || ::ioctl(fd, TUNSETIFF, &ifr) < 0) {
    // Without virtio-net headers, the device works one packet per read.
    ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
    vnet = false;
    if (::ioctl(fd, TUNSETIFF, &ifr) < 0) {
      return fail(wrap("create tun: ", sysError("TUNSETIFF")));
    }
  }
  if (vnet) {
    int hdrLen = static_cast<int>(kVnetHdrLen);
    if (::ioctl(fd, TUNSETVNETHDRSZ, &hdrLen) < 0) {
      return fail(wrap("create tun: ", sysError("TUNSETVNETHDRSZ")));
    }
    // Offload is an optimisation: a kernel that refuses it still sends plain packets (with the
    // header, which then never asks for anything).
    (void)::ioctl(fd, TUNSETOFFLOAD, TUN_F_CSUM | TUN_F_TSO4 | TUN_F_TSO6);
  }
  std::string actual(ifr.ifr_name, ::strnlen(ifr.ifr_name, IFNAMSIZ));
  if (auto st = configure(actual, mtu); !st) return fail(wrap("create tun: ", st.error()));
  return std::shared_ptr<TunDevice>(new TunDevice(std::move(ex), tun.release(), std::move(actual), mtu, vnet));
}

Result<std::size_t> TunDevice::TryRead(std::span<std::uint8_t> buf) {
  if (closed_) return fail("tun device closed");
  if (!vnet_) {
    for (;;) {
      ssize_t n = ::read(fd_.native_handle(), buf.data(), buf.size());
      if (n >= 0) return static_cast<std::size_t>(n);
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
      return fail(wrap("read tun: ", sysError("read")));
    }
  }
  for (;;) {
    if (std::size_t n = reader_.Next(buf); n > 0) return n;
    ssize_t n = ::read(fd_.native_handle(), read_.data(), read_.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
      return fail(wrap("read tun: ", sysError("read")));
    }
    // A cut-off or unusable read is dropped; the sender's TCP sends it again.
    if (static_cast<std::size_t>(n) == read_.size()) continue;
    (void)reader_.Load({read_.data(), static_cast<std::size_t>(n)});
  }
}

boost::asio::awaitable<Status> TunDevice::WaitReadable() {
  if (closed_) co_return fail("tun device closed");
  auto [ec] = co_await fd_.async_wait(boost::asio::posix::stream_descriptor::wait_read,
                                      boost::asio::as_tuple(boost::asio::use_awaitable));
  if (closed_) co_return fail("tun device closed");
  if (ec) co_return fail(fromErrorCode(ec));
  co_return Status{};
}

Status TunDevice::Write(std::span<const std::uint8_t> packet) {
  if (closed_) return fail("tun device closed");
  // Our packets carry complete checksums and are never larger than the MTU: an all-zero header.
  static const std::uint8_t kPlainHeader[kVnetHdrLen] = {};
  iovec iov[2] = {{const_cast<std::uint8_t*>(kPlainHeader), kVnetHdrLen},
                  {const_cast<std::uint8_t*>(packet.data()), packet.size()}};
  for (;;) {
    ssize_t n = vnet_ ? ::writev(fd_.native_handle(), iov, 2)
                      : ::write(fd_.native_handle(), packet.data(), packet.size());
    if (n >= 0) return {};
    if (errno == EINTR) continue;
    // A full queue drops the packet; TCP resends and UDP may lose.
    return fail(wrap("write tun: ", sysError("write")));
  }
}

Status TunDevice::WriteTcpSegments(std::span<const std::uint8_t> packet, std::size_t headerLen, std::size_t mss) {
  if (closed_) return fail("tun device closed");
  if (!vnet_ || !segmentWrites_) return fail("write tun: segmentation offload not in use");
  if (packet.empty() || headerLen > packet.size() || headerLen < 40 || mss == 0 || mss > 65535 ||
      packet.size() > 65535) {
    return fail("write tun: offloaded packet out of range");
  }
  const bool v6 = (packet[0] >> 4) == 6;
  const std::size_t ipLen = v6 ? 40 : std::size_t{packet[0] & 0x0fu} * 4;
  if (ipLen + 20 > headerLen) return fail("write tun: offloaded packet out of range");
  // struct virtio_net_hdr, its fields in the host's byte order (the device was not switched to
  // another one).
  std::uint8_t h[kVnetHdrLen];
  auto put16 = [&h](std::size_t at, std::size_t v) {
    const auto x = static_cast<std::uint16_t>(v);
    std::memcpy(h + at, &x, 2);
  };
  h[0] = kNeedsCsum;
  h[1] = v6 ? kGsoTcpV6 : kGsoTcpV4;
  put16(2, headerLen);
  put16(4, mss);
  put16(6, ipLen);  // where the checksum starts: the TCP header
  put16(8, 16);     // the TCP checksum field within it
  iovec iov[2] = {{h, sizeof h}, {const_cast<std::uint8_t*>(packet.data()), packet.size()}};
  for (;;) {
    if (::writev(fd_.native_handle(), iov, 2) >= 0) return {};
    if (errno == EINTR) continue;
    const int err = errno;
    auto e = sysError("write");
    // A kernel that does not take the packet as offloaded gets plain segments from now on.
    if (err == EINVAL) segmentWrites_ = false;
    return fail(wrap("write tun: ", e));
  }
}

void TunDevice::CancelWait() {
  boost::system::error_code ec;
  fd_.cancel(ec);
}

void TunDevice::Close() {
  if (closed_) return;
  closed_ = true;
  boost::system::error_code ec;
  fd_.close(ec);  // the last close of a non-persistent TUN removes the interface
}

}  // namespace t31::platform
