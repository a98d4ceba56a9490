#include "client/pipe.hpp"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <vector>

#include <boost/asio/error.hpp>

namespace t31 {

namespace pipe_detail {

// One direction: what one end wrote and the other has not read yet.
struct Direction {
  std::vector<std::uint8_t> data;
  std::size_t head = 0;       // first unread byte of data
  bool writerClosed = false;  // the reader gets the end of stream once data is drained
  bool readerClosed = false;  // writes fail
  boost::asio::mutable_buffer readBuf;
  Completion reader;  // a read waiting for data
  boost::asio::const_buffer writeBuf;
  Completion writer;  // a write waiting for room

  std::size_t unread() const { return data.size() - head; }
};

struct Shared {
  std::mutex mu;
  Direction dir[2];  // dir[i]: written by end i, read by end 1 - i
  bool closed[2] = {false, false};
};

}  // namespace pipe_detail

namespace {
using boost::system::error_code;
using pipe_detail::Completion;
using pipe_detail::Direction;
namespace aerr = boost::asio::error;

std::size_t take(Direction& d, boost::asio::mutable_buffer b) {
  const std::size_t n = std::min(b.size(), d.unread());
  std::memcpy(b.data(), d.data.data() + d.head, n);
  d.head += n;
  if (d.head == d.data.size()) {
    d.data.clear();
    d.head = 0;
  } else if (d.head >= d.data.size() / 2) {
    d.data.erase(d.data.begin(), d.data.begin() + static_cast<std::ptrdiff_t>(d.head));
    d.head = 0;
  }
  return n;
}

std::size_t put(Direction& d, boost::asio::const_buffer b) {
  const std::size_t n = std::min(b.size(), PipeEnd::kCapacity - std::min(PipeEnd::kCapacity, d.unread()));
  const auto* p = static_cast<const std::uint8_t*>(b.data());
  d.data.insert(d.data.end(), p, p + n);
  return n;
}

void fire(Completion& c, error_code ec, std::size_t n) {
  Completion done = std::move(c);
  c = nullptr;
  if (done) done(ec, n);
}

// After data arrived or the writer closed: a waiting reader can finish.
void wakeReader(Direction& d) {
  if (!d.reader) return;
  if (d.unread() > 0) {
    const std::size_t n = take(d, d.readBuf);
    fire(d.reader, {}, n);
  } else if (d.writerClosed) {
    fire(d.reader, aerr::eof, 0);
  }
}

// After room was made or the reader closed: a waiting writer can finish.
void wakeWriter(Direction& d) {
  if (!d.writer) return;
  if (d.readerClosed) {
    fire(d.writer, aerr::broken_pipe, 0);
  } else if (d.unread() < PipeEnd::kCapacity) {
    const std::size_t n = put(d, d.writeBuf);
    fire(d.writer, {}, n);
  }
}
}  // namespace

PipeEnd::PipeEnd(executor_type ex, std::shared_ptr<pipe_detail::Shared> s, int side)
    : ex_(std::move(ex)), s_(std::move(s)), side_(side) {}

PipeEnd::PipeEnd(PipeEnd&& o) noexcept : ex_(o.ex_), s_(std::move(o.s_)), side_(o.side_) {}

PipeEnd& PipeEnd::operator=(PipeEnd&& o) noexcept {
  if (this != &o) {
    close();
    ex_ = o.ex_;
    s_ = std::move(o.s_);
    side_ = o.side_;
  }
  return *this;
}

PipeEnd::~PipeEnd() { close(); }

bool PipeEnd::is_open() const {
  if (!s_) return false;
  std::lock_guard lk(s_->mu);
  return !s_->closed[side_];
}

void PipeEnd::startRead(boost::asio::mutable_buffer b, Completion done) {
  if (!s_) return done(aerr::bad_descriptor, 0);
  std::lock_guard lk(s_->mu);
  Direction& in = s_->dir[1 - side_];
  if (s_->closed[side_]) return done(aerr::bad_descriptor, 0);
  if (in.reader) return done(aerr::in_progress, 0);
  if (b.size() == 0) return done({}, 0);
  if (in.unread() > 0) {
    const std::size_t n = take(in, b);
    done({}, n);
    wakeWriter(in);
    return;
  }
  if (in.writerClosed) return done(aerr::eof, 0);
  in.readBuf = b;
  in.reader = std::move(done);
}

void PipeEnd::startWrite(boost::asio::const_buffer b, Completion done) {
  if (!s_) return done(aerr::bad_descriptor, 0);
  std::lock_guard lk(s_->mu);
  Direction& out = s_->dir[side_];
  if (s_->closed[side_]) return done(aerr::bad_descriptor, 0);
  if (out.writer) return done(aerr::in_progress, 0);
  if (out.readerClosed) return done(aerr::broken_pipe, 0);
  if (b.size() == 0) return done({}, 0);
  if (out.unread() < kCapacity) {
    const std::size_t n = put(out, b);
    done({}, n);
    wakeReader(out);
    return;
  }
  out.writeBuf = b;
  out.writer = std::move(done);
}

void PipeEnd::close(boost::system::error_code& ec) {
  ec = {};
  if (!s_) return;
  std::lock_guard lk(s_->mu);
  if (s_->closed[side_]) return;
  s_->closed[side_] = true;
  Direction& out = s_->dir[side_];
  out.writerClosed = true;
  fire(out.writer, aerr::operation_aborted, 0);
  wakeReader(out);  // the other end drains, then reads the end of stream
  Direction& in = s_->dir[1 - side_];
  in.readerClosed = true;
  in.data.clear();
  in.head = 0;
  fire(in.reader, aerr::operation_aborted, 0);
  wakeWriter(in);  // the other end's waiting write fails
}

void PipeEnd::close() {
  error_code ig;
  close(ig);
}

Result<std::pair<PipeEnd, PipeEnd>> MakePipe(boost::asio::any_io_executor ex) {
  auto s = std::make_shared<pipe_detail::Shared>();
  return std::pair<PipeEnd, PipeEnd>(PipeEnd(ex, s, 0), PipeEnd(ex, s, 1));
}

}  // namespace t31
