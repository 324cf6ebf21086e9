// The one queue every write of a connection goes through: data messages
// (owned or borrowed), and the keep-alive ping. One write is on the wire at
// a time, in queue order. A ring of slots, so that steady traffic allocates
// nothing. The connection's thread only.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "agent/tunnel/link.h"

namespace orvane::tunnel {

class WriteQueue {
 public:
  // Where the writes go; each call is answered by exactly one written().
  class Wire {
   public:
    virtual ~Wire() = default;
    virtual void writeText(std::string_view text) = 0;
    virtual void writePing() = 0;
  };

  struct Item {
    std::string owned;
    std::string_view view;  // into `owned`, or into the writer's buffer
    Link::Done done;
    std::shared_ptr<Link::Writer> writer;
    bool ping = false;

    static Item ofText(std::string message, Link::Done done) {
      Item i;
      i.owned = std::move(message);
      i.done = std::move(done);
      return i;
    }
    static Item ofView(std::string_view message, std::shared_ptr<Link::Writer> writer) {
      Item i;
      i.view = message;
      i.writer = std::move(writer);
      return i;
    }
    static Item ofPing() {
      Item i;
      i.ping = true;
      return i;
    }
  };

  WriteQueue(Wire& wire, boost::asio::io_context& io) : wire_(wire), io_(io) {}

  void push(Item item) {
    if (failed_) return answer(std::move(item), failCode_, /*later=*/true);
    if (count_ == slots_.size()) grow();
    slots_[(head_ + count_) % slots_.size()] = std::move(item);
    ++count_;
    pump();
  }

  // The write on the wire has finished; `ec` clear on success.
  void written(const boost::system::error_code& ec) {
    busy_ = false;
    Item item = std::move(current_);
    current_ = Item{};
    answer(std::move(item), ec, /*later=*/false);
    pump();
  }

  // The connection has ended: what waits is answered with `ec` (later, not
  // inside this call), and so is everything pushed from now on. The write on
  // the wire, if any, is answered by its own written().
  void fail(const boost::system::error_code& ec) {
    failed_ = true;
    failCode_ = ec;
    for (; count_ > 0; --count_, head_ = (head_ + 1) % slots_.size()) answer(std::move(slots_[head_]), ec, true);
  }

 private:
  void pump() {
    if (busy_ || count_ == 0 || failed_) return;
    busy_ = true;
    // Out of the ring: the bytes on the wire must not move when it grows.
    current_ = std::move(slots_[head_]);
    head_ = (head_ + 1) % slots_.size();
    --count_;
    if (current_.ping) return wire_.writePing();
    if (!current_.owned.empty()) current_.view = current_.owned;
    wire_.writeText(current_.view);
  }

  void answer(Item item, const boost::system::error_code& ec, bool later) {
    if (!item.done && !item.writer) return;
    if (later) {
      boost::asio::post(io_, [item = std::move(item), ec]() mutable { deliver(item, ec); });
    } else {
      deliver(item, ec);
    }
  }

  static void deliver(Item& item, const boost::system::error_code& ec) {
    if (item.done) item.done(ec);
    if (item.writer) item.writer->written(ec);
  }

  void grow() {
    std::vector<Item> bigger(slots_.empty() ? 16 : slots_.size() * 2);
    for (std::size_t i = 0; i < count_; ++i) bigger[i] = std::move(slots_[(head_ + i) % slots_.size()]);
    slots_ = std::move(bigger);
    head_ = 0;
  }

  Wire& wire_;
  boost::asio::io_context& io_;
  std::vector<Item> slots_;
  Item current_;  // the write on the wire
  std::size_t head_ = 0, count_ = 0;
  bool busy_ = false;
  bool failed_ = false;
  boost::system::error_code failCode_;
};

}  // namespace orvane::tunnel
