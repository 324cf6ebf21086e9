// The connection's write queue against a wire that only records: order, one
// write at a time, growth under a write in progress, and the end.
#include "agent/tunnel/write_queue.h"

#include <gtest/gtest.h>

#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <string>
#include <vector>

namespace orvane::tunnel {
namespace {

// Records what reaches the wire; the test answers each write itself.
struct RecordingWire : WriteQueue::Wire {
  std::vector<std::string> log;  // "text:<bytes>" or "ping"
  std::string_view onWire;       // the bytes of the text write in progress
  void writeText(std::string_view text) override {
    onWire = text;
    log.push_back("text:" + std::string(text));
  }
  void writePing() override { log.push_back("ping"); }
};

// A short name for the outcome: "" for success, else which error it was.
std::string text(const boost::system::error_code& ec) {
  if (!ec) return "";
  if (ec == boost::asio::error::broken_pipe) return "broken_pipe";
  if (ec == boost::asio::error::not_connected) return "not_connected";
  if (ec == boost::asio::error::operation_aborted) return "operation_aborted";
  return ec.message();
}

struct RecordingWriter : Link::Writer {
  std::vector<std::string>* answers;
  std::string name;
  RecordingWriter(std::vector<std::string>* a, std::string n) : answers(a), name(std::move(n)) {}
  void written(const boost::system::error_code& ec) override { answers->push_back(name + "=" + text(ec)); }
};

struct QueueTest : ::testing::Test {
  boost::asio::io_context io;
  RecordingWire wire;
  WriteQueue q{wire, io};
  std::vector<std::string> answers;  // "<name>=<err>" in the order answered

  Link::Done done(std::string name) {
    return [this, name](const boost::system::error_code& ec) { answers.push_back(name + "=" + text(ec)); };
  }
  void pushText(const std::string& text) { q.push(WriteQueue::Item::ofText(text, done(text))); }
  // Runs what was posted; answers that come "later" arrive here.
  void drain() {
    io.restart();
    io.run();
  }
};

TEST_F(QueueTest, OneWriteAtATimeInQueueOrder) {
  auto writer = std::make_shared<RecordingWriter>(&answers, "view");
  std::string borrowed = "borrowed bytes";
  pushText("a");
  q.push(WriteQueue::Item::ofPing());
  q.push(WriteQueue::Item::ofView(borrowed, writer));
  pushText("b");
  EXPECT_EQ(wire.log, (std::vector<std::string>{"text:a"}));
  EXPECT_TRUE(answers.empty());

  q.written({});
  EXPECT_EQ(wire.log, (std::vector<std::string>{"text:a", "ping"}));
  q.written({});  // the ping: nobody to answer
  EXPECT_EQ(wire.log.back(), "text:borrowed bytes");
  EXPECT_EQ(wire.onWire.data(), borrowed.data()) << "a borrowed message is written in place, not copied";
  q.written(boost::asio::error::broken_pipe);
  q.written({});
  EXPECT_EQ(wire.log.back(), "text:b");
  EXPECT_EQ(answers, (std::vector<std::string>{"a=", "view=broken_pipe", "b="}));
  // Nothing left: no further write starts.
  EXPECT_EQ(wire.log.size(), 4u);
}

// The ring grows while one write is on the wire and its head sits mid-ring:
// the bytes on the wire stay where they were and the order holds across the
// wrap-around.
TEST_F(QueueTest, GrowingKeepsTheWriteOnTheWireAndTheOrder) {
  std::vector<std::string> want;
  for (int i = 0; i < 10; ++i) pushText("warm" + std::to_string(i));
  for (int i = 0; i < 9; ++i) q.written({});  // head moved into the ring
  const std::string_view inFlight = wire.onWire;
  ASSERT_EQ(inFlight, "warm9");
  for (int i = 0; i < 100; ++i) pushText("m" + std::to_string(i));  // grows the ring twice
  EXPECT_EQ(std::string(inFlight), "warm9");
  EXPECT_EQ(wire.onWire.data(), inFlight.data());
  for (int i = 0; i < 101; ++i) q.written({});
  for (int i = 0; i < 10; ++i) want.push_back("text:warm" + std::to_string(i));
  for (int i = 0; i < 100; ++i) want.push_back("text:m" + std::to_string(i));
  EXPECT_EQ(wire.log, want);
  ASSERT_EQ(answers.size(), 110u);
  EXPECT_EQ(answers.back(), "m99=");
}

// At the end every waiting message fails, later and not inside fail(); the
// write on the wire is answered by its own completion; nothing reaches the
// wire any more, and what is pushed afterwards fails too.
TEST_F(QueueTest, FailAnswersWaitersLaterAndRefusesNewWrites) {
  auto writer = std::make_shared<RecordingWriter>(&answers, "view");
  pushText("on-wire");
  pushText("waiting");
  q.push(WriteQueue::Item::ofPing());
  q.push(WriteQueue::Item::ofView("chunk", writer));

  q.fail(boost::asio::error::not_connected);
  EXPECT_TRUE(answers.empty()) << "fail() must not call back into its caller";
  drain();
  EXPECT_EQ(answers, (std::vector<std::string>{"waiting=not_connected", "view=not_connected"}));

  q.written(boost::asio::error::operation_aborted);
  EXPECT_EQ(answers.back(), "on-wire=operation_aborted");

  pushText("late");
  EXPECT_EQ(answers.size(), 3u) << "a push after the end is answered later, not inside push()";
  drain();
  EXPECT_EQ(answers.back(), "late=not_connected");
  EXPECT_EQ(wire.log, (std::vector<std::string>{"text:on-wire"}));
}

// A writer that queues its next message from inside its answer (how a relay
// streams a body) keeps the order and never has two writes on the wire.
TEST_F(QueueTest, PushFromInsideAnAnswer) {
  int left = 3;
  Link::Done next = [&](const boost::system::error_code&) {
    if (left-- > 0) q.push(WriteQueue::Item::ofText("chunk" + std::to_string(left), next));
  };
  q.push(WriteQueue::Item::ofText("head", next));
  pushText("other");
  for (int i = 0; i < 5; ++i) q.written({});
  EXPECT_EQ(wire.log, (std::vector<std::string>{"text:head", "text:other", "text:chunk2", "text:chunk1", "text:chunk0"}));
}

}  // namespace
}  // namespace orvane::tunnel
