/*
 * Drives the MCP server from outside, as a client would: JSON lines go into one pipe and answers
 * are read from another, while the server runs on its own thread. Its tools are fakes; the one
 * named wait blocks on a shared Gate, which lets a test hold a call open, release it, or learn
 * that it was cancelled. Tests mostly start with the initialize handshake, since without it only
 * ping and requests that carry their own version are served. Silence is proved by order: a later
 * request is sent, and its answer must be the next line.
 */
#include "mcp/server.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <csignal>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include "mcp/protocol.h"

using namespace std::chrono_literals;

namespace {

// Lets the test decide when the waiting tool ends, and tells the test when it saw its stop.
struct Gate {
  // Guards the three fields below, which the server's tool and the test thread share. One
  // condition variable serves both directions, so waiters recheck their own flag after each
  // wake-up. It is the `_any` kind because only that one has waits that take a stop token.
  std::mutex lock;
  std::condition_variable_any changed;
  bool open = false;
  bool stopped = false;
  std::chrono::steady_clock::time_point stoppedAt;

  void release() {
    const std::lock_guard<std::mutex> hold(lock);
    open = true;
    changed.notify_all();
  }
  // False when no stop was seen within 10 seconds. The flag is tested before sleeping, so a stop
  // that came earlier is not missed.
  bool waitStopped() {
    std::unique_lock<std::mutex> hold(lock);
    return changed.wait_for(hold, 10s, [&] { return stopped; });
  }
};

// Accepts an object without any members, for tools that take no arguments.
json objectSchema() { return {{"type", "object"}, {"additionalProperties", false}}; }

// The tools keep a reference to `gate`, so it must outlive the server that holds them. The three
// booleans of an entry are listed to clients as readOnlyHint, destructiveHint and idempotentHint,
// in that order.
mcp::ToolTable fakeTools(Gate& gate) {
  mcp::Tool echo{"echo", "Echo", "Answers its arguments at once.",
                 {{"type", "object"}, {"properties", {{"text", {{"type", "string"}}}}}},
                 {{"type", "object"}}, {true, false, true},
                 [](const json& arguments, mcp::CallContext&) -> mcp::ToolOutcome {
                   return json{{"echoed", arguments}, {"path", "/tmp/a"}};
                 }};
  mcp::Tool wait{"wait", "Wait", "Runs until cancelled or released.", objectSchema(), {{"type", "object"}},
                 {true, false, false},
                 [&gate](const json&, mcp::CallContext& context) -> mcp::ToolOutcome {
                   // Reported before blocking, so a test that has read this line knows the call is
                   // running and can then cancel it or queue something behind it.
                   context.progress(0, 2, "waiting");
                   std::unique_lock<std::mutex> hold(gate.lock);
                   // Ends on release, on a stop request or after 30 seconds, and yields whether
                   // the gate is open at that moment. A cancelled call therefore gets false unless
                   // the gate was opened as well, and the stop itself has to be asked for
                   // separately below.
                   const bool released =
                       gate.changed.wait_for(hold, context.stop, 30s, [&] { return gate.open; });
                   if (context.stop.stop_requested()) {
                     gate.stopped = true;
                     gate.stoppedAt = std::chrono::steady_clock::now();
                     gate.changed.notify_all();
                   }
                   // The later reports run without the lock, which the test thread needs for
                   // release and waitStopped. They are made after a cancellation too, so tests can
                   // check that the server suppresses them.
                   hold.unlock();
                   context.progress(0, 2, "not more than before");
                   context.progress(2, 2, "done");
                   return json{{"released", released}};
                 }};
  mcp::Tool fail{"fail", "Fail", "Always fails.", objectSchema(), {{"type", "object"}}, {false, true, false},
                 [](const json&, mcp::CallContext&) -> mcp::ToolOutcome {
                   return mcp::ToolFailure{"no element matches the role AXButton"};
                 }};
  mcp::Tool picture{"picture", "Picture", "Answers a picture.", objectSchema(), {{"type", "object"}}, {true, false, true},
                    [](const json&, mcp::CallContext&) -> mcp::ToolOutcome {
                      return mcp::ToolAnswer{{{"width", 1}}, {mcp::imageBlock("foo", "image/png")}};
                    }};
  return {echo, wait, fail, picture};
}

json request(int id, const std::string& method, json params = json::object()) {
  return {{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", std::move(params)}};
}

// A request without a handshake needs both of these entries: the version alone is answered with
// invalidParams. Another `version` serves to provoke the refusal of an unsupported one.
json statelessMeta(const std::string& version = "2026-07-28") {
  return {{"io.modelcontextprotocol/protocolVersion", version},
          {"io.modelcontextprotocol/clientCapabilities", json::object()}};
}

// A server on its own thread behind two pipes; the test writes lines and reads what the server writes.
class McpServer : public ::testing::Test {
 protected:
  // With SIGPIPE ignored, a write to a pipe that has no reader returns an error instead of killing
  // the test process. The server thread closes its own end of the output once run returns, and
  // that is what lets next see the end of the output.
  McpServer() {
    std::signal(SIGPIPE, SIG_IGN);
    EXPECT_EQ(pipe(input_), 0);
    EXPECT_EQ(pipe(output_), 0);
    EXPECT_EQ(pipe(stop_), 0);
    server_ = std::make_unique<mcp::Server>(fakeTools(gate_), mcp::ServerInfo{"zelk-screen-mcp", "1.0.0", ""});
    finished_ = std::async(std::launch::async, [this] {
      server_->run(input_[0], output_[1], stop_[0]);
      close(output_[1]);
    });
  }

  // The order matters. Closing the input makes the server end, and opening the gate lets a waiting
  // tool finish; only then can draining reach the end of the output and the thread be joined. The
  // descriptors are closed last, when the server no longer uses them. Two are not closed here: the
  // input's write end is already gone, and the output's belongs to the server thread.
  ~McpServer() override {
    closeInput();
    gate_.release();
    // Drain, so that a server still writing is never stuck on a full pipe.
    while (next(10s)) {
    }
    finished_.wait();
    close(input_[0]);
    close(output_[0]);
    close(stop_[0]);
    close(stop_[1]);
  }

  // A pipe holds far less than the longest lines sent here, so a write blocks until the server has
  // read enough and may take only part of the line. This works because the server reads on another
  // thread.
  void sendRaw(const std::string& line) {
    const std::string whole = line + "\n";
    size_t done = 0;
    while (done < whole.size()) {
      const ssize_t put = write(input_[1], whole.data() + done, whole.size() - done);
      ASSERT_GT(put, 0);
      done += static_cast<size_t>(put);
    }
  }
  void send(const json& message) { sendRaw(message.dump()); }

  // Called by tests and again by the destructor. The -1 keeps the second call from closing a
  // descriptor number that may have been reused.
  void closeInput() {
    if (input_[1] >= 0) close(input_[1]);
    input_[1] = -1;
  }

  // The next line the server writes, or nothing when it ends its output or writes nothing in time.
  std::optional<json> next(std::chrono::milliseconds timeout = 10s) {
    // The deadline is fixed once, so a line that arrives in many pieces cannot stretch the
    // timeout: each poll gets only the time left. One read may bring several lines; what follows
    // the first newline stays in `buffered_` and is returned by later calls without reading again.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      const size_t newline = buffered_.find('\n');
      if (newline != std::string::npos) {
        const std::string line = buffered_.substr(0, newline);
        buffered_.erase(0, newline + 1);
        return json::parse(line);
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd ready{output_[0], POLLIN, 0};
      if (left.count() <= 0 || poll(&ready, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
      char chunk[65536];
      const ssize_t got = read(output_[0], chunk, sizeof chunk);
      if (got <= 0) return std::nullopt;
      buffered_.append(chunk, static_cast<size_t>(got));
    }
  }

  // The answer to request `id`, checking that nothing else comes before it.
  json answer(const json& id) {
    const std::optional<json> line = next();
    EXPECT_TRUE(line.has_value()) << "no answer to " << id;
    // An empty object lets the caller's lookups fall back to their defaults, so the test goes on
    // to report failures instead of throwing.
    if (!line) return json::object();
    EXPECT_EQ(line->value("id", json()), id) << line->dump();
    return *line;
  }

  // Uses id 0, leaving the ids from 1 up to the tests. The notification that completes the
  // handshake gets no answer, so nothing is read after it.
  void initialize(const std::string& version = "2025-11-25") {
    send(request(0, "initialize",
                 {{"protocolVersion", version},
                  {"capabilities", json::object()},
                  {"clientInfo", {{"name", "test"}, {"version", "1"}}}}));
    ASSERT_TRUE(answer(0).contains("result"));
    send({{"jsonrpc", "2.0"}, {"method", "notifications/initialized"}});
  }

  // The progress line proves that the wait call is running, so the echo sent next queues behind
  // it. The gate is never opened here: only a cancellation can end the call within the 10 seconds
  // allowed, since the tool alone would wait 30.
  void expectEndCancelsTheCall(const std::function<void()>& endIt) {
    initialize();
    send(request(1, "tools/call", {{"name", "wait"}, {"_meta", {{"progressToken", 1}}}}));
    ASSERT_EQ(next().value_or(json()).value("method", ""), "notifications/progress");
    send(request(2, "tools/call", {{"name", "echo"}}));
    endIt();
    ASSERT_TRUE(gate_.waitStopped());
    EXPECT_EQ(finished_.wait_for(10s), std::future_status::ready);
    EXPECT_FALSE(next().has_value());  // neither request is answered, nor the cancelled call's later progress
  }

  // Doubles as a check for silence, because an unexpected line written earlier would be read in
  // place of the pong and fail the id comparison.
  void expectStillServing(int id) {
    send(request(id, "ping"));
    const json pong = answer(id);
    EXPECT_EQ(pong.value("result", json()), json::object()) << pong.dump();
  }

  // Declared first and so destroyed last, after the server whose tools refer to it.
  Gate gate_;
  int input_[2] = {-1, -1};
  int output_[2] = {-1, -1};
  int stop_[2] = {-1, -1};
  std::unique_ptr<mcp::Server> server_;
  std::future<void> finished_;
  std::string buffered_;
};

TEST_F(McpServer, EachMalformedLineIsAnsweredWithItsErrorAndServingGoesOn) {
  initialize();
  struct Case {
    std::string name;
    std::string line;
    int code;
    json id;
  };
  // Joined from pieces because a raw string does not interpret escapes. C3 must be followed by a
  // byte from 80 to BF, but 28 comes, and FF never occurs in UTF-8.
  std::string invalidUtf8 = R"({"jsonrpc":"2.0","id":20,"method":"ping","params":{"x":"a)";
  invalidUtf8 += "\xC3\x28\xFF";
  invalidUtf8 += R"("}})";
  // The id is echoed only when it is a usable one at the top level. Lines that do not parse get
  // null, even the one cut short after its id 1. Lines of 5 MB and more are refused although they
  // are valid JSON, yet their id is still found, last in the line or not, and an id inside the
  // arguments or params is not mistaken for it.
  const std::vector<Case> cases = {
      {"not JSON", "hello", mcp::code::parseError, nullptr},
      {"cut short", R"({"jsonrpc":"2.0","id":1,"method":"ping")", mcp::code::parseError, nullptr},
      {"invalid UTF-8", invalidUtf8, mcp::code::parseError, nullptr},
      {"a batch", R"([{"jsonrpc":"2.0","id":2,"method":"ping"}])", mcp::code::invalidRequest, nullptr},
      {"not an object", R"("ping")", mcp::code::invalidRequest, nullptr},
      {"wrong version", R"({"jsonrpc":"1.0","id":3,"method":"ping"})", mcp::code::invalidRequest, 3},
      {"no version", R"({"id":"four","method":"ping"})", mcp::code::invalidRequest, "four"},
      {"method not a string", R"({"jsonrpc":"2.0","id":5,"method":7})", mcp::code::invalidRequest, 5},
      {"no method", R"({"jsonrpc":"2.0","id":6})", mcp::code::invalidRequest, 6},
      {"null id", R"({"jsonrpc":"2.0","id":null,"method":"ping"})", mcp::code::invalidRequest, nullptr},
      {"fractional id", R"({"jsonrpc":"2.0","id":1.5,"method":"ping"})", mcp::code::invalidRequest, nullptr},
      {"unknown method", R"({"jsonrpc":"2.0","id":7,"method":"tools/destroy"})", mcp::code::methodNotFound, 7},
      {"params not an object", R"({"jsonrpc":"2.0","id":8,"method":"ping","params":[1]})", mcp::code::invalidParams, 8},
      {"call without params", R"({"jsonrpc":"2.0","id":9,"method":"tools/call"})", mcp::code::invalidParams, 9},
      {"unknown tool", R"({"jsonrpc":"2.0","id":10,"method":"tools/call","params":{"name":"nope"}})",
       mcp::code::invalidParams, 10},
      {"arguments not an object",
       R"({"jsonrpc":"2.0","id":11,"method":"tools/call","params":{"name":"echo","arguments":"x"}})",
       mcp::code::invalidParams, 11},
      {"initialize without a version", R"({"jsonrpc":"2.0","id":12,"method":"initialize","params":{}})",
       mcp::code::invalidParams, 12},
      {"a 10 MB line",
       R"({"jsonrpc":"2.0","id":13,"method":"tools/call","params":{"name":"echo","arguments":{"text":")" +
           std::string(10 << 20, 'a') + R"("}}})",
       mcp::code::invalidRequest, 13},
      // The order a client that spreads the request into a new object writes it in: the id comes last.
      {"a 5 MB line with its id last",
       R"({"method":"tools/call","params":{"name":"echo","arguments":{"id":1,"text":")" + std::string(5 << 20, 'a') +
           R"("}},"jsonrpc":"2.0","id":"call-14"})",
       mcp::code::invalidRequest, "call-14"},
      {"a 5 MB line without an id",
       R"({"jsonrpc":"2.0","method":"x","params":{"id":15,"text":")" + std::string(5 << 20, 'a') + R"("}})",
       mcp::code::invalidRequest, nullptr},
  };
  // Starts above the ids used in the cases, so a late answer to a case cannot pass for a pong.
  int ping = 100;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sendRaw(c.line);
    const std::optional<json> line = next();
    ASSERT_TRUE(line.has_value());
    EXPECT_EQ(line->value("jsonrpc", ""), "2.0");
    // The fallback text tells a missing id from one that is present and null, which several cases
    // expect.
    EXPECT_EQ(line->value("id", json("absent")), c.id) << line->dump();
    EXPECT_EQ(line->value("/error/code"_json_pointer, 0), c.code) << line->dump();
    EXPECT_FALSE(line->value("/error/message"_json_pointer, std::string()).empty());
    expectStillServing(ping++);
  }
}

// An unknown notification, a cancellation of a request that does not exist, a response nobody
// asked for and an empty line: the pong must be the first line to come back.
TEST_F(McpServer, NotificationsAndClientResponsesAreNeverAnswered) {
  initialize();
  sendRaw(R"({"jsonrpc":"2.0","method":"notifications/unknown"})");
  sendRaw(R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":999}})");
  sendRaw(R"({"jsonrpc":"2.0","id":77,"result":{}})");
  sendRaw("");
  expectStillServing(1);
}

// 2026-07-28 is supported, but only for requests that carry their version themselves, so asking
// for it in a handshake yields 2025-11-25 like any unknown version. Answers after a handshake
// carry no resultType.
TEST_F(McpServer, InitializeAnswersTheClientsVersionWhenSupportedElseTheLatest) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"2025-06-18", "2025-06-18"},
      {"2025-11-25", "2025-11-25"},
      {"2024-11-05", "2025-11-25"},
      {"2026-07-28", "2025-11-25"},
      {"someday", "2025-11-25"},
  };
  int id = 1;
  for (const auto& [asked, answered] : cases) {
    SCOPED_TRACE(asked);
    send(request(id, "initialize", {{"protocolVersion", asked}, {"capabilities", json::object()}}));
    const json reply = answer(id++);
    EXPECT_EQ(reply.value("/result/protocolVersion"_json_pointer, ""), answered);
    EXPECT_EQ(reply.value("/result/serverInfo/name"_json_pointer, ""), "zelk-screen-mcp");
    EXPECT_TRUE(reply.contains("/result/capabilities/tools"_json_pointer));
    EXPECT_FALSE(reply.contains("/result/resultType"_json_pointer));
  }
}

// The same tools/list is refused or served depending only on `_meta`, so the server needs no
// earlier message to answer the stateless form.
TEST_F(McpServer, BeforeInitializeOnlyPingAndStatelessRequestsAreServed) {
  expectStillServing(1);
  send(request(2, "tools/list"));
  EXPECT_EQ(answer(2).value("/error/code"_json_pointer, 0), mcp::code::invalidParams);
  send(request(3, "tools/list", {{"_meta", statelessMeta()}}));
  EXPECT_TRUE(answer(3).contains("/result/tools"_json_pointer));
}

TEST_F(McpServer, StatelessRequestsCarryTheirVersionAndAreAnsweredAsThatRevisionSays) {
  send(request(1, "server/discover", {{"_meta", statelessMeta()}}));
  const json discovered = answer(1);
  EXPECT_EQ(discovered.value("/result/resultType"_json_pointer, ""), "complete");
  EXPECT_EQ(discovered.value("/result/supportedVersions"_json_pointer, json()), json::array({"2026-07-28"}));
  EXPECT_TRUE(discovered.contains("/result/capabilities/tools"_json_pointer));
  EXPECT_EQ(discovered.value("/result/ttlMs"_json_pointer, 0), 3600000);
  EXPECT_EQ(discovered.value("/result/cacheScope"_json_pointer, ""), "public");
  // In a JSON pointer `~1` stands for a slash inside a key, so this step looks up
  // "io.modelcontextprotocol/serverInfo" as one name.
  EXPECT_EQ(discovered.value("/result/_meta/io.modelcontextprotocol~1serverInfo/name"_json_pointer, ""),
            "zelk-screen-mcp");

  send(request(2, "tools/list", {{"_meta", statelessMeta()}}));
  const json listed = answer(2);
  EXPECT_EQ(listed.value("/result/resultType"_json_pointer, ""), "complete");
  EXPECT_EQ(listed.value("/result/ttlMs"_json_pointer, 0), 3600000);
  EXPECT_EQ(listed.value("/result/cacheScope"_json_pointer, ""), "public");

  send(request(3, "tools/call", {{"name", "echo"}, {"arguments", {{"text", "hi"}}}, {"_meta", statelessMeta()}}));
  const json called = answer(3);
  EXPECT_EQ(called.value("/result/resultType"_json_pointer, ""), "complete");
  EXPECT_EQ(called.value("/result/structuredContent/echoed/text"_json_pointer, ""), "hi");
  // Discovery and the tool list may be cached and state for how long; the result of a call does
  // not.
  EXPECT_FALSE(called.contains("/result/ttlMs"_json_pointer));

  send(request(4, "tools/list", {{"_meta", statelessMeta("1900-01-01")}}));
  const json refused = answer(4);
  EXPECT_EQ(refused.value("/error/code"_json_pointer, 0), mcp::code::unsupportedProtocolVersion);
  EXPECT_EQ(refused.value("/error/data/requested"_json_pointer, ""), "1900-01-01");
  EXPECT_EQ(refused.value("/error/data/supported"_json_pointer, json()), json::array({"2026-07-28"}));

  send(request(5, "tools/list",
               {{"_meta", {{"io.modelcontextprotocol/protocolVersion", "2026-07-28"}}}}));
  EXPECT_EQ(answer(5).value("/error/code"_json_pointer, 0), mcp::code::invalidParams);
  send(request(6, "server/discover"));
  EXPECT_EQ(answer(6).value("/error/code"_json_pointer, 0), mcp::code::invalidParams);
  // The handshake's methods are gone from this revision.
  send(request(7, "ping", {{"_meta", statelessMeta()}}));
  EXPECT_EQ(answer(7).value("/error/code"_json_pointer, 0), mcp::code::methodNotFound);
  send(request(8, "initialize", {{"protocolVersion", "2025-11-25"}, {"_meta", statelessMeta()}}));
  EXPECT_EQ(answer(8).value("/error/code"_json_pointer, 0), mcp::code::methodNotFound);
}

TEST_F(McpServer, ToolsAreListedInTableOrderWithTheirWholeEntry) {
  initialize();
  send(request(1, "tools/list"));
  const json tools = answer(1).value("/result/tools"_json_pointer, json());
  ASSERT_EQ(tools.size(), 4u);
  EXPECT_EQ(tools[0]["name"], "echo");
  EXPECT_EQ(tools[1]["name"], "wait");
  EXPECT_EQ(tools[2]["name"], "fail");
  const json& echo = tools[0];
  EXPECT_EQ(echo["title"], "Echo");
  EXPECT_EQ(echo["description"], "Answers its arguments at once.");
  EXPECT_EQ(echo["inputSchema"]["properties"]["text"]["type"], "string");
  EXPECT_EQ(echo["outputSchema"]["type"], "object");
  EXPECT_EQ(echo["annotations"]["readOnlyHint"], true);
  EXPECT_EQ(echo["annotations"]["destructiveHint"], false);
  EXPECT_EQ(echo["annotations"]["idempotentHint"], true);
  // The fallback is true, so leaving the hint out is accepted here as well as stating it.
  EXPECT_EQ(tools[2].value("annotations", json::object()).value("destructiveHint", true), true);
}

TEST_F(McpServer, ACallAnswersStructuredContentAndTheSameJsonAsText) {
  initialize();
  send(request(1, "tools/call", {{"name", "echo"}, {"arguments", {{"text", "a/b é"}}}}));
  const json result = answer(1).value("result", json());
  // The fallback is the opposite of what is expected, so a missing field fails the check too.
  EXPECT_EQ(result.value("isError", true), false);
  const json structured = result.value("structuredContent", json());
  EXPECT_EQ(structured, (json{{"echoed", {{"text", "a/b é"}}}, {"path", "/tmp/a"}}));
  ASSERT_EQ(result["content"].size(), 1u);
  EXPECT_EQ(result["content"][0]["type"], "text");
  EXPECT_EQ(json::parse(result["content"][0]["text"].get<std::string>()), structured);
  EXPECT_FALSE(result.contains("resultType"));

  // A tool that fails still produces a result, marked by isError and holding the failure line as
  // text; the JSON-RPC error member is kept for requests that could not be carried out.
  send(request(2, "tools/call", {{"name", "fail"}}));
  const json failed = answer(2).value("result", json());
  EXPECT_EQ(failed.value("isError", false), true);
  EXPECT_FALSE(failed.contains("structuredContent"));
  EXPECT_EQ(failed["content"], json::array({{{"type", "text"}, {"text", "no element matches the role AXButton"}}}));
}

TEST_F(McpServer, ACallsOwnContentBlocksFollowTheJsonText) {
  initialize();
  send(request(1, "tools/call", {{"name", "picture"}}));
  const json result = answer(1).value("result", json());
  EXPECT_EQ(result["structuredContent"], (json{{"width", 1}}));
  EXPECT_EQ(result["content"], (json::array({{{"type", "text"}, {"text", R"({"width":1})"}},
                                             {{"type", "image"}, {"data", "Zm9v"}, {"mimeType", "image/png"}}})));
}

// The lengths run through all remainders of three and so through every form of padding. The last
// input contains a zero byte, hence its explicit length: FF FE 00 splits into 63, 63, 56 and 0,
// which gives "//4A".
TEST(ImageBlock, CarriesTheBytesInBase64) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"}, {std::string("\xff\xfe\x00", 3), "//4A"},
  };
  for (const auto& [bytes, text] : cases) EXPECT_EQ(mcp::imageBlock(bytes, "image/jpeg")["data"], text) << text;
}

TEST_F(McpServer, ACancelledCallStopsAndIsNeverAnswered) {
  initialize();
  send(request(1, "tools/call", {{"name", "wait"}, {"_meta", {{"progressToken", "w"}}}}));
  const std::optional<json> running = next();
  ASSERT_TRUE(running.has_value());
  ASSERT_EQ(running->value("method", ""), "notifications/progress");
  const auto cancelledAt = std::chrono::steady_clock::now();
  send({{"jsonrpc", "2.0"}, {"method", "notifications/cancelled"}, {"params", {{"requestId", 1}, {"reason", "test"}}}});
  ASSERT_TRUE(gate_.waitStopped());
  // Reading `stoppedAt` without the lock is fine here: the tool wrote it before waitStopped could
  // see the flag under the same lock. The latency is only recorded, not held to a limit.
  const auto latency = std::chrono::duration_cast<std::chrono::microseconds>(gate_.stoppedAt - cancelledAt);
  RecordProperty("cancel_latency_us", std::to_string(latency.count()));
  // Neither the call's answer nor its later progress comes before the answer to the next request.
  expectStillServing(2);
}

TEST_F(McpServer, ACancelledQueuedRequestIsDropped) {
  initialize();
  send(request(1, "tools/call", {{"name", "wait"}, {"_meta", {{"progressToken", 1}}}}));
  ASSERT_EQ(next().value_or(json()).value("method", ""), "notifications/progress");
  send(request(2, "tools/call", {{"name", "echo"}}));
  send({{"jsonrpc", "2.0"}, {"method", "notifications/cancelled"}, {"params", {{"requestId", 2}}}});
  send(request(3, "ping"));
  // Lines are taken in order: once the running call sees its own cancellation, the one of request 2 has been
  // taken in too, whichever thread ran first.
  send({{"jsonrpc", "2.0"}, {"method", "notifications/cancelled"}, {"params", {{"requestId", 1}}}});
  ASSERT_TRUE(gate_.waitStopped());
  answer(3);  // the ping, at once
  // Calls are taken from the queue in order, so an answer to request 2 would have to come before
  // this one.
  send(request(4, "tools/call", {{"name", "echo"}}));
  answer(4);  // neither request 1 nor request 2 is answered
}

// A ping does not queue behind the running call. The call is still blocked when the pong arrives,
// as the gate is opened only afterwards.
TEST_F(McpServer, APingIsAnsweredWhileACallRuns) {
  initialize();
  send(request(1, "tools/call", {{"name", "wait"}, {"_meta", {{"progressToken", 1}}}}));
  ASSERT_EQ(next().value_or(json()).value("method", ""), "notifications/progress");
  send(request(2, "ping"));
  EXPECT_EQ(answer(2).value("result", json()), json::object());
  gate_.release();
  next();  // the last progress
  EXPECT_EQ(answer(1).value("/result/structuredContent/released"_json_pointer, false), true);
}

TEST_F(McpServer, ProgressIsSentOnlyForACallWithAToken) {
  initialize();
  send(request(1, "tools/call", {{"name", "wait"}, {"_meta", {{"progressToken", "t1"}}}}));
  const json first = next().value_or(json());
  EXPECT_EQ(first.value("method", ""), "notifications/progress");
  EXPECT_EQ(first["params"], (json{{"progressToken", "t1"}, {"progress", 0}, {"total", 2}, {"message", "waiting"}}));
  EXPECT_FALSE(first.contains("id"));
  gate_.release();
  // The tool's second report does not go beyond the first, so it is dropped.
  const json last = next().value_or(json());
  EXPECT_EQ(last["params"], (json{{"progressToken", "t1"}, {"progress", 2}, {"total", 2}, {"message", "done"}}));
  answer(1);

  // The gate is still open from before, so this call returns at once. Its answer must be the first
  // line, which shows that the reports of a call without a token are not sent.
  send(request(2, "tools/call", {{"name", "wait"}}));
  EXPECT_TRUE(answer(2).contains("result"));
}

// The client ends the server by closing its input, then by a signal (read from the stop descriptor): either way
// the running call is cancelled, what was queued is never started, and the server returns.
TEST_F(McpServer, EndOfInputCancelsTheCallInFlightAndDropsWhatWasQueued) {
  expectEndCancelsTheCall([this] { closeInput(); });
}

TEST_F(McpServer, AStopCancelsTheCallInFlightAndDropsWhatWasQueued) {
  // The input stays open, so the byte on the stop descriptor is the only thing that can end the
  // server here.
  expectEndCancelsTheCall([this] { ASSERT_EQ(write(stop_[1], "x", 1), 1); });
}

}  // namespace
