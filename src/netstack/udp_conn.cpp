#include "netstack/udp_conn.hpp"

#include <cstring>

#include "netstack/checksum.hpp"
#include "netstack/packet.hpp"

namespace t31::netstack {

UdpConn::UdpConn(UdpHost& host, const FlowKey& key, std::size_t queueBytes)
    : host_(&host), out_(host.DatagramBuffer()), key_(key), queue_(queueBytes) {}

std::shared_ptr<UdpConn> UdpConn::Make(UdpHost& host, const FlowKey& key, std::size_t queueBytes) {
  return std::shared_ptr<UdpConn>(new UdpConn(host, key, queueBytes));
}

bool UdpConn::Deliver(std::span<const std::uint8_t> payload) {
  if (queue_.free() < payload.size() + 4) return false;
  std::uint8_t len[4];
  Store32(len, static_cast<std::uint32_t>(payload.size()));
  queue_.Append(len);
  queue_.Append(payload);
  readSignal_.Notify();
  return true;
}

boost::asio::awaitable<Result<std::size_t>> UdpConn::Read(std::span<std::uint8_t> buf) {
  auto self = shared_from_this();
  for (;;) {
    if (err_) co_return fail(*err_);
    if (queue_.size() >= 4) {
      std::uint8_t len[4];
      queue_.Peek(0, len);
      std::size_t n = Load32(len);
      std::size_t copied = queue_.Peek(4, buf.first(std::min(buf.size(), n)));
      queue_.Consume(4 + n);
      if (queue_.size() == 0) queue_.Release();
      co_return copied;
    }
    if (Clock::now() >= readDeadline_) co_return fail(ErrTimeout());
    co_await readSignal_.Wait(readDeadline_);
  }
}

void UdpConn::SetReadDeadline(Clock::time_point t) {
  readDeadline_ = t;
  readSignal_.Notify();
}

Status UdpConn::Write(std::span<const std::uint8_t> datagram) {
  if (err_) return fail(*err_);
  if (!host_) return fail(ErrClosed());
  std::size_t max = key_.src.addr.v6 ? 65535 - 8 : kMaxDatagram;
  if (datagram.size() > max) return fail("message too long");
  std::uint8_t* p = out_;
  std::size_t len = 8 + datagram.size();
  Store16(p, key_.dst.port);
  Store16(p + 2, key_.src.port);
  Store16(p + 4, static_cast<std::uint16_t>(len));
  Store16(p + 6, 0);
  std::memcpy(p + 8, datagram.data(), datagram.size());
  Checksum c;
  c.AddPseudo(key_.dst.addr, key_.src.addr, kProtoUDP, static_cast<std::uint32_t>(len));
  c.Add({p, len});
  std::uint16_t sum = c.Finish();
  Store16(p + 6, sum == 0 ? 0xffff : sum);
  host_->SendDatagram(key_.dst.addr, key_.src.addr, len);
  return {};
}

void UdpConn::Drop(Error why) {
  if (!err_) err_ = std::move(why);
  queue_.Consume(queue_.size());
  queue_.Release();
  readSignal_.Notify();
  host_ = nullptr;
}

void UdpConn::Close() {
  auto self = shared_from_this();
  UdpHost* h = host_;
  Drop(ErrClosed());
  if (h) h->Closed(*this);
}

}  // namespace t31::netstack
