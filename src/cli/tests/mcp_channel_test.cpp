// The channel between the MCP request reader and the request loop holds a
// bounded number of lines: a reader that outruns a busy loop waits.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "cli/mcp/incoming.h"

namespace qv::cli::mcp {
namespace {

// Sends `count` lines of `bytes` bytes on a thread of its own and counts those sent.
struct Sender {
  Sender(Channel& channel, std::size_t count, std::size_t bytes) {
    thread = std::thread([&channel, count, bytes, this] {
      for (std::size_t i = 0; i < count; ++i) {
        if (!channel.send(Incoming{Incoming::Kind::Line, std::string(bytes, 'x')})) return;
        sent.fetch_add(1);
      }
      channel.close_sending();
    });
  }
  ~Sender() { thread.join(); }
  std::atomic<std::size_t> sent{0};
  std::thread thread;
};

// How many sends went through once the sender had time to fill the channel.
std::size_t settled(const Sender& sender) {
  std::size_t seen = 0;
  for (int round = 0; round < 50; ++round) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const std::size_t now = sender.sent.load();
    if (now == seen && round > 5) break;
    seen = now;
  }
  return seen;
}

TEST(McpChannel, AFullChannelHoldsTheSenderBackUntilLinesAreTaken) {
  struct Case {
    std::size_t bytes;
    std::size_t held;  // the lines the channel takes before the sender waits
  };
  const Case cases[] = {{10, kQueuedLineLimit}, {kQueuedByteLimit / 4, 4}, {kQueuedByteLimit * 2, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bytes);
    Channel channel;
    Sender sender(channel, c.held + 3, c.bytes);
    EXPECT_EQ(settled(sender), c.held);
    // Every line still arrives, in order, once the loop takes them.
    std::size_t received = 0;
    while (std::optional<Incoming> line = channel.receive()) {
      EXPECT_EQ(line->text.size(), c.bytes);
      ++received;
    }
    EXPECT_EQ(received, c.held + 3);
  }
}

TEST(McpChannel, AGoneReceiverReleasesAWaitingSender) {
  Channel channel;
  Sender sender(channel, kQueuedLineLimit + 5, 1);
  EXPECT_EQ(settled(sender), kQueuedLineLimit);
  channel.close_receiving();
  sender.thread.join();
  sender.thread = std::thread([] {});
  EXPECT_EQ(sender.sent.load(), kQueuedLineLimit);
}

}  // namespace
}  // namespace qv::cli::mcp
