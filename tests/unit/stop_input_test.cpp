#include "record/stop_input.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <unistd.h>

#include <csignal>
#include <future>
#include <string>
#include <thread>

namespace {

// A pipe whose ends close with it.
struct Pipe {
  int read = -1;
  int write = -1;
  Pipe() {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) == 0) {
      read = ends[0];
      write = ends[1];
    }
  }
  ~Pipe() {
    closeRead();
    closeWrite();
  }
  void put(const std::string& bytes) const { ASSERT_EQ(::write(write, bytes.data(), bytes.size()), ssize_t(bytes.size())); }
  void closeRead() {
    if (read >= 0) ::close(read);
    read = -1;
  }
  void closeWrite() {
    if (write >= 0) ::close(write);
    write = -1;
  }
};

}  // namespace

TEST(StopLineTest, OnlyTheWordStopBetweenBlanks) {
  for (const char* line : {"stop", "  stop\t", "stop\r\n", "stop\n", "\xC2\xA0stop\xE3\x80\x80"})
    EXPECT_TRUE(isStopLine(line)) << line;
  for (const char* line : {"STOP", "stop now", "stopped", "", "s top", "\nstop"}) EXPECT_FALSE(isStopLine(line)) << line;
}

TEST(StopLinesTest, SplitsLinesAcrossChunksAndDropsOverlongOnes) {
  const struct {
    std::vector<std::string> chunks;
    bool stops;
  } cases[] = {
      {{"sto", "p\r", "\n"}, true},
      {{"STOP\nstop now\n", "  stop \n"}, true},
      {{"stop"}, false},  // no line end yet
      {{std::string(StopLines::longestKept, ' ') + "stop\n"}, false},
      {{std::string(StopLines::longestKept + 10, 'x'), "\nstop\n"}, true},  // the next line counts again
      {{std::string(StopLines::longestKept - 6, ' '), "stop\n"}, true},
  };
  for (const auto& c : cases) {
    StopLines lines;
    bool stopped = false;
    for (const auto& chunk : c.chunks) stopped = lines.take(chunk) || stopped;
    EXPECT_EQ(stopped, c.stops) << c.chunks.front().substr(0, 20);
  }
}

TEST(StopInputTest, StopsOnAStopLineTheEndOfInputOrAnOutputWithoutReader) {
  {
    Pipe input, output;
    StopInput watch(input.read, output.write);
    EXPECT_EQ(watch.look(), std::nullopt);
    input.put("STOP\nst");
    EXPECT_EQ(watch.look(), std::nullopt);
    input.put("op\r\n");
    EXPECT_EQ(watch.wait(), StopCause::stopLine);
  }
  {
    Pipe input, output;
    StopInput watch(input.read, output.write);
    input.put("stop");  // the end comes mid-line
    input.closeWrite();
    EXPECT_EQ(watch.wait(), StopCause::endOfInput);
  }
  {
    Pipe input, output;
    StopInput watch(input.read, output.write);
    output.closeRead();
    EXPECT_EQ(watch.look(), StopCause::outputGone);
  }
  {
    // A non-blocking input is waited on, not taken as ended.
    Pipe input, output;
    ::fcntl(input.read, F_SETFL, ::fcntl(input.read, F_GETFL) | O_NONBLOCK);
    StopInput watch(input.read, output.write);
    auto stopped = std::async(std::launch::async, [&] { return watch.wait(); });
    EXPECT_EQ(stopped.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
    input.put("stop\n");
    EXPECT_EQ(stopped.get(), StopCause::stopLine);
  }
}

TEST(StopInputTest, ASignalDuringTheWaitIsWaitedOut) {
  // A handler without SA_RESTART makes the blocked call fail with EINTR.
  struct sigaction quiet {};
  quiet.sa_handler = [](int) {};
  sigemptyset(&quiet.sa_mask);
  struct sigaction before {};
  sigaction(SIGUSR1, &quiet, &before);
  Pipe input, output;
  StopInput watch(input.read, output.write);
  std::promise<pthread_t> waiter;
  auto stopped = std::async(std::launch::async, [&] {
    waiter.set_value(pthread_self());
    return watch.wait();
  });
  const pthread_t thread = waiter.get_future().get();
  for (int i = 0; i < 5; ++i) {
    pthread_kill(thread, SIGUSR1);
    EXPECT_EQ(stopped.wait_for(std::chrono::milliseconds(10)), std::future_status::timeout);
  }
  input.put("stop\n");
  EXPECT_EQ(stopped.get(), StopCause::stopLine);
  sigaction(SIGUSR1, &before, nullptr);
}
