#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "mcp/protocol.h"

namespace {

// What the scanner finds in `line`, fed whole and byte by byte (the reader hands it over in pieces that split
// anywhere).
std::pair<json, json> idsOf(const std::string& line) {
  mcp::IdScanner scanner;
  scanner.feed(line);
  json whole = scanner.finish();
  for (const char c : line) scanner.feed(std::string_view(&c, 1));
  return {whole, scanner.finish()};
}

TEST(IdScanner, FindsTheTopLevelIdWhereverItIs) {
  const std::vector<std::pair<std::string, json>> cases = {
      {R"({"jsonrpc":"2.0","id":7,"method":"ping","params":{"t":"aaa"}})", 7},
      {R"({"method":"tools/call","params":{"arguments":{"id":99,"text":"a\"id\":5,"}},"jsonrpc":"2.0","id":"r-1"})",
       "r-1"},
      {R"({ "id" : 12 , "method":"m"})", 12},
      {R"({"id":-3})", -3},
      {R"({"id":"a\"b},"})", "a\"b},"},
      {R"({"method":"id","x":"\"id\":8","idx":1,"i":2,"id":9})", 9},
      {R"({"x":[{"id":1}],"y":{"z":{"id":2}}})", nullptr},
      {R"({"jsonrpc":"2.0","method":"notifications/x","params":{"id":3}})", nullptr},
      {R"({"id":{"n":1},"method":"m"})", nullptr},
      {R"({"id":1.5})", nullptr},
      {R"({"id":null})", nullptr},
      {R"([{"id":1}])", nullptr},
      {R"("id")", nullptr},
      {R"({"id":")" + std::string(5000, 'a') + R"("})", nullptr},
      // Cut off (the rest dropped as it came): the id read before the cut still counts.
      {R"({"id":3,"params":{"text":"aaaa)", 3},
  };
  for (const auto& [line, id] : cases) {
    SCOPED_TRACE(line.substr(0, 120));
    const auto [whole, bytewise] = idsOf(line);
    EXPECT_EQ(whole, id);
    EXPECT_EQ(bytewise, id);
  }
}

}  // namespace
