#include <gtest/gtest.h>
#include <unistd.h>

#include <thread>
#include <vector>

#include "mcp/transport.h"

namespace {

// What a reader with a limit of 8 bytes makes of `input`.
std::vector<std::pair<mcp::Line::Kind, std::string>> linesOf(const std::string& input) {
  int fds[2];
  EXPECT_EQ(pipe(fds), 0);
  std::thread writer([&] {
    size_t done = 0;
    while (done < input.size()) {
      const ssize_t put = write(fds[1], input.data() + done, input.size() - done);
      if (put <= 0) break;
      done += static_cast<size_t>(put);
    }
    close(fds[1]);
  });
  mcp::LineReader reader(fds[0], 8);
  std::vector<std::pair<mcp::Line::Kind, std::string>> lines;
  for (int i = 0; i < 100; ++i) {
    mcp::Line line = reader.next();
    lines.emplace_back(line.kind, line.text);
    if (line.kind == mcp::Line::Kind::end) break;
  }
  writer.join();
  close(fds[0]);
  return lines;
}

using Kind = mcp::Line::Kind;

TEST(LineReader, FramesLinesAndSkipsTheOnesOverItsLimit) {
  const std::string endless(200000, 'y');
  EXPECT_EQ(linesOf("one\r\n\n\r\n12345678\n123456789\ntwo"),
            (std::vector<std::pair<Kind, std::string>>{
                {Kind::text, "one"}, {Kind::text, "12345678"}, {Kind::tooLong, ""}, {Kind::text, "two"}, {Kind::end, ""}}));
  // A line far longer than the reader's chunk, then one with no end at all.
  EXPECT_EQ(linesOf(endless + "\nok\n" + endless),
            (std::vector<std::pair<Kind, std::string>>{
                {Kind::tooLong, ""}, {Kind::text, "ok"}, {Kind::tooLong, ""}, {Kind::end, ""}}));
}

}  // namespace
