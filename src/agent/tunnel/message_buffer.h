// The tunnel's receive buffer for one message at a time. Beast asks it for
// room sized from each frame's announced length; it grows with realloc, so
// a large message (a request body of hundreds of MiB) is moved by the
// kernel's page remapping instead of being copied into a buffer twice its
// size: at its peak a message costs about its own size, not twice that.
#pragma once

#include <boost/asio/buffer.hpp>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <string_view>

namespace orvane::tunnel {

class MessageBuffer {
 public:
  using const_buffers_type = boost::asio::const_buffer;
  using mutable_buffers_type = boost::asio::mutable_buffer;

  explicit MessageBuffer(std::size_t keep) : keep_(keep) {}
  ~MessageBuffer() { std::free(data_); }
  MessageBuffer(MessageBuffer&& o) noexcept
      : keep_(o.keep_), data_(o.data_), in_(o.in_), out_(o.out_), cap_(o.cap_), max_(o.max_) {
    o.data_ = nullptr;
    o.in_ = o.out_ = o.cap_ = 0;
  }
  MessageBuffer(const MessageBuffer&) = delete;
  MessageBuffer& operator=(const MessageBuffer&) = delete;

  std::size_t size() const { return out_ - in_; }
  std::size_t max_size() const { return max_; }
  std::size_t capacity() const { return cap_; }
  void max_size(std::size_t n) { max_ = n; }

  const_buffers_type data() const { return {data_ + in_, size()}; }
  mutable_buffers_type data() { return {data_ + in_, size()}; }
  std::string_view view() const { return {data_ + in_, size()}; }

  mutable_buffers_type prepare(std::size_t n) {
    if (n > max_ - size()) throw std::length_error("message buffer too long");
    if (cap_ - out_ < n) {
      if (in_ > 0) {  // slide the message to the front first
        std::memmove(data_, data_ + in_, size());
        out_ -= in_;
        in_ = 0;
      }
      if (cap_ - out_ < n) grow(out_ + n);
    }
    return {data_ + out_, n};
  }

  void commit(std::size_t n) { out_ += std::min(n, cap_ - out_); }

  void consume(std::size_t n) {
    in_ += std::min(n, size());
    if (in_ == out_) in_ = out_ = 0;
  }

  // Between messages: a buffer a large message grew is handed back.
  void release() {
    consume(size());
    if (cap_ > keep_) {
      std::free(data_);
      data_ = nullptr;
      cap_ = 0;
    }
  }

 private:
  // Exactly what the frame announced when that is more than doubling would
  // give; doubling otherwise, so many small frames do not grow it step by step.
  void grow(std::size_t need) {
    std::size_t want = std::max(need, std::min(max_, cap_ * 2));
    void* p = std::realloc(data_, want);
    if (!p) throw std::bad_alloc();
    data_ = static_cast<char*>(p);
    cap_ = want;
  }

  std::size_t keep_;
  char* data_ = nullptr;
  std::size_t in_ = 0, out_ = 0, cap_ = 0;
  std::size_t max_ = std::numeric_limits<std::size_t>::max();
};

}  // namespace orvane::tunnel
