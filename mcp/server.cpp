#include "mcp/server.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <limits>
#include <mutex>
#include <thread>

#include "mcp/binder.h"
#include "mcp/protocol.h"
#include "mcp/transport.h"

namespace mcp {

namespace {

// Read ahead of the call that runs: enough for a client that pipelines, bounded in count and in bytes.
constexpr size_t queueMessages = 64;
constexpr size_t queueBytes = size_t{16} << 20;
// The tool table is fixed for the life of the process and the same for every client.
constexpr int listTtlMs = 3600000;

bool contains(const std::vector<std::string>& list, const std::string& item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

RpcError badParams(std::string message) { return {code::invalidParams, "Invalid params: " + std::move(message), {}}; }

// What one request carries besides its parameters.
struct Request {
  const Message& message;
  // Served statelessly: the version came in the request's _meta.
  bool stateless = false;
};

struct InitializeParams {
  std::string protocolVersion;
};
struct NoParams {};
struct ListParams {
  std::optional<std::string> cursor;
};
struct CallParams {
  std::string name;
  json arguments;
};

std::variant<NoParams, RpcError> readNothing(const json&) { return NoParams{}; }

std::variant<InitializeParams, RpcError> readInitialize(const json& params) {
  const auto version = params.find("protocolVersion");
  if (version == params.end() || !version->is_string()) return badParams("\"protocolVersion\" must be a string");
  return InitializeParams{version->get<std::string>()};
}

std::variant<ListParams, RpcError> readList(const json& params) {
  const auto cursor = params.find("cursor");
  if (cursor == params.end()) return ListParams{};
  if (!cursor->is_string()) return badParams("\"cursor\" must be a string");
  return ListParams{cursor->get<std::string>()};
}

std::variant<CallParams, RpcError> readCall(const json& params) {
  const auto name = params.find("name");
  if (name == params.end() || !name->is_string()) return badParams("\"name\" must be a string");
  const auto arguments = params.find("arguments");
  if (arguments != params.end() && !arguments->is_object()) return badParams("\"arguments\" must be an object");
  return CallParams{name->get<std::string>(), arguments == params.end() ? json::object() : *arguments};
}

// A progress token is a string or an integer in the request's _meta.
std::optional<json> progressToken(const Message& message) {
  const auto meta = message.params.find("_meta");
  if (meta == message.params.end() || !meta->is_object()) return std::nullopt;
  const auto token = meta->find("progressToken");
  if (token == meta->end() || !(token->is_string() || token->is_number_integer())) return std::nullopt;
  return *token;
}

}  // namespace

struct Server::State {
  ToolTable tools;
  ServerInfo info;
  Binder<Request> handshake;
  Binder<Request> stateless;
  std::unique_ptr<LineWriter> writer;
  // Set by a handshake on the serving thread; read by the reader when it answers a ping.
  std::atomic<bool> initialized = false;

  // Messages read and not yet served; the reader waits while the queue is full.
  struct Queued {
    std::variant<Message, Refusal> item;
    size_t bytes = 0;
  };
  std::mutex queueLock;
  std::condition_variable queueChanged;
  std::deque<Queued> queue;
  size_t queuedBytes = 0;
  // The input ended (or the server was stopped): nothing more is started.
  std::atomic<bool> ending = false;

  // The request being served. Guards its answer and its progress against a cancellation.
  std::mutex flightLock;
  std::optional<json> flightId;
  bool flightCancelled = false;
  std::stop_source flightStop;
  std::optional<json> flightToken;
  double lastProgress = 0;
  bool progressSent = false;

  State(ToolTable toolTable, ServerInfo serverInfo) : tools(std::move(toolTable)), info(std::move(serverInfo)) {
    handshake.bind<InitializeParams>("initialize", readInitialize,
                                     [this](const InitializeParams& params, Request&) { return initialize(params); });
    handshake.bind<NoParams>("ping", readNothing, [](const NoParams&, Request&) -> Outcome { return json::object(); });
    for (Binder<Request>* binder : {&handshake, &stateless}) {
      binder->bind<ListParams>("tools/list", readList,
                               [this](const ListParams& params, Request& request) { return list(params, request); });
      binder->bind<CallParams>("tools/call", readCall,
                               [this](const CallParams& params, Request& request) { return call(params, request); });
    }
    stateless.bind<NoParams>("server/discover", readNothing, [this](const NoParams&, Request&) { return discover(); });
  }

  json identity() const { return {{"name", info.name}, {"version", info.version}}; }
  json capabilities() const { return {{"tools", {{"listChanged", false}}}}; }

  Outcome initialize(const InitializeParams& params) {
    initialized = true;
    const std::string version =
        contains(handshakeVersions, params.protocolVersion) ? params.protocolVersion : handshakeVersions.front();
    json result = {{"protocolVersion", version}, {"capabilities", capabilities()}, {"serverInfo", identity()}};
    if (!info.instructions.empty()) result["instructions"] = info.instructions;
    return result;
  }

  Outcome discover() const {
    json result = {{"supportedVersions", statelessVersions},
                   {"capabilities", capabilities()},
                   {"serverInfo", identity()},
                   {"ttlMs", listTtlMs},
                   {"cacheScope", "public"}};
    if (!info.instructions.empty()) result["instructions"] = info.instructions;
    return result;
  }

  Outcome list(const ListParams& params, const Request& request) const {
    // Every tool fits on one page, so no cursor was ever handed out.
    if (params.cursor) return badParams("unknown cursor");
    json listed = json::array();
    for (const Tool& tool : tools) listed.push_back(toolListing(tool));
    json result = {{"tools", std::move(listed)}};
    if (request.stateless) {
      result["ttlMs"] = listTtlMs;
      result["cacheScope"] = "public";
    }
    return result;
  }

  Outcome call(const CallParams& params, const Request&) {
    const auto tool = std::find_if(tools.begin(), tools.end(), [&](const Tool& t) { return t.name == params.name; });
    if (tool == tools.end()) return RpcError{code::invalidParams, "Unknown tool: " + params.name, {}};
    CallContext context;
    {
      const std::lock_guard<std::mutex> hold(flightLock);
      context.stop = flightStop.get_token();
    }
    context.progress = [this](double done, std::optional<double> total, const std::string& message) {
      sendProgress(done, total, message);
    };
    ToolOutcome outcome = ToolFailure{"The tool answered nothing"};
    try {
      outcome = tool->call(params.arguments, context);
    } catch (const std::exception& error) {
      outcome = ToolFailure{error.what()};
    }
    if (const auto* failure = std::get_if<ToolFailure>(&outcome))
      return json{{"content", json::array({{{"type", "text"}, {"text", failure->line}}})}, {"isError", true}};
    const auto* answer = std::get_if<ToolAnswer>(&outcome);
    const json& structured = answer != nullptr ? answer->structured : std::get<json>(outcome);
    json content = json::array({{{"type", "text"}, {"text", jsonLine(structured)}}});
    if (answer != nullptr)
      for (const json& block : answer->blocks) content.push_back(block);
    return json{{"content", std::move(content)}, {"structuredContent", structured}, {"isError", false}};
  }

  void sendProgress(double done, std::optional<double> total, const std::string& message) {
    const std::lock_guard<std::mutex> hold(flightLock);
    if (!flightToken || flightCancelled || !std::isfinite(done) || (progressSent && !(done > lastProgress))) return;
    progressSent = true;
    lastProgress = done;
    json params = {{"progressToken", *flightToken}, {"progress", done}};
    if (total && std::isfinite(*total)) params["total"] = *total;
    if (!message.empty()) params["message"] = message;
    writer->write(jsonLine(notificationMessage("notifications/progress", params)));
  }

  // Picks the revision a request is served under and checks what that revision asks of it.
  Outcome answer(const Message& message) {
    if (!handshake.has(message.method) && !stateless.has(message.method))
      return RpcError{code::methodNotFound, "Method not found: " + message.method, {}};
    const auto meta = message.params.find("_meta");
    const bool hasMeta = meta != message.params.end() && meta->is_object();
    if (hasMeta && meta->contains(metaProtocolVersion)) {
      const json& version = (*meta)[std::string(metaProtocolVersion)];
      if (!version.is_string()) return badParams("\"_meta\" \"" + std::string(metaProtocolVersion) + "\" must be a string");
      const auto capabilities = meta->find(metaClientCapabilities);
      if (capabilities == meta->end() || !capabilities->is_object())
        return badParams("\"_meta\" must hold \"" + std::string(metaClientCapabilities) + "\", an object");
      if (!contains(statelessVersions, version.get<std::string>()))
        return RpcError{code::unsupportedProtocolVersion, "Unsupported protocol version",
                        json{{"supported", statelessVersions}, {"requested", version}}};
      Request request{message, true};
      Outcome outcome = stateless.dispatch(message.method, message.params, request);
      if (auto* result = std::get_if<json>(&outcome)) {
        (*result)["resultType"] = "complete";
        (*result)["_meta"][std::string(metaServerInfo)] = identity();
      }
      return outcome;
    }
    if (!handshake.has(message.method) || (!initialized && message.method != "initialize" && message.method != "ping"))
      return badParams("\"_meta\" must carry \"" + std::string(metaProtocolVersion) + "\" and \"" +
                       std::string(metaClientCapabilities) + "\", or the session must begin with initialize");
    Request request{message, false};
    return handshake.dispatch(message.method, message.params, request);
  }

  void serve(const Message& message) {
    if (!message.id) return;  // notifications/initialized and any other notification: nothing to answer
    {
      const std::lock_guard<std::mutex> hold(flightLock);
      if (ending) return;  // taken from the queue just before the end: never started
      flightId = *message.id;
      flightCancelled = false;
      flightStop = std::stop_source();
      flightToken = progressToken(message);
      progressSent = false;
    }
    Outcome outcome = RpcError{code::internalError, "Internal error", {}};
    try {
      outcome = answer(message);
    } catch (const std::exception& error) {
      outcome = RpcError{code::internalError, std::string("Internal error: ") + error.what(), {}};
    } catch (...) {
      outcome = RpcError{code::internalError, "Internal error", {}};
    }
    const std::lock_guard<std::mutex> hold(flightLock);
    if (!flightCancelled) {
      if (const auto* result = std::get_if<json>(&outcome))
        writer->write(jsonLine(resultMessage(*message.id, *result)));
      else
        writer->write(jsonLine(errorMessage(*message.id, std::get<RpcError>(outcome))));
    }
    flightId.reset();
    flightToken.reset();
  }

  // On the reading thread: a cancellation stops the running request or drops a queued one.
  void cancel(const json& params) {
    const auto id = params.find("requestId");
    if (id == params.end()) return;
    {
      const std::lock_guard<std::mutex> hold(flightLock);
      if (flightId && *flightId == *id) {
        flightCancelled = true;
        flightStop.request_stop();
        return;
      }
    }
    const std::lock_guard<std::mutex> hold(queueLock);
    const auto queued = std::find_if(queue.begin(), queue.end(), [&](const Queued& entry) {
      const auto* message = std::get_if<Message>(&entry.item);
      return message && message->id && *message->id == *id;
    });
    if (queued != queue.end()) {
      queuedBytes -= queued->bytes;
      queue.erase(queued);
      queueChanged.notify_all();
    }
  }

  // On the reading thread: the end of input, or the server stopped. A running call is cancelled as a
  // cancellation would (whatever it holds is released) and nothing queued is served.
  void end() {
    ending = true;
    {
      const std::lock_guard<std::mutex> hold(queueLock);
      queue.clear();
      queuedBytes = 0;
      queueChanged.notify_all();
    }
    const std::lock_guard<std::mutex> hold(flightLock);
    if (flightId) {
      flightCancelled = true;
      flightStop.request_stop();
    }
  }

  void push(std::variant<Message, Refusal> item, size_t bytes) {
    std::unique_lock<std::mutex> hold(queueLock);
    queueChanged.wait(hold, [&] {
      return ending || queue.empty() || (queue.size() < queueMessages && queuedBytes + bytes <= queueBytes);
    });
    if (ending) return;
    queue.push_back({std::move(item), bytes});
    queuedBytes += bytes;
    queueChanged.notify_all();
  }

  void read(int input, int stop) {
    LineReader reader(input);
    reader.endWhenReadable(stop);
    IdScanner skippedId;
    reader.watchSkipped([&skippedId](std::string_view bytes) { skippedId.feed(bytes); });
    for (;;) {
      Line line = reader.next();
      if (line.kind == Line::Kind::end) break;
      if (line.kind == Line::Kind::tooLong) {
        push(Refusal{skippedId.finish(),
                     {code::invalidRequest,
                      "Invalid Request: a message is limited to " + std::to_string(maxLineBytes) + " bytes",
                      {}}},
             0);
        continue;
      }
      Incoming incoming = parseLine(line.text);
      if (auto* refusal = std::get_if<Refusal>(&incoming)) {
        push(std::move(*refusal), 0);
      } else if (auto* message = std::get_if<Message>(&incoming)) {
        if (!message->id && message->method == "notifications/cancelled")
          cancel(message->params);
        else if (message->id && message->method == "ping")
          answerPing(*message);
        else
          push(std::move(*message), line.text.size());
      }
    }
    end();
  }

  // On the reading thread, so that a client's keep-alive is answered while a long call runs.
  void answerPing(const Message& message) {
    Outcome outcome = answer(message);
    if (const auto* result = std::get_if<json>(&outcome))
      writer->write(jsonLine(resultMessage(*message.id, *result)));
    else
      writer->write(jsonLine(errorMessage(*message.id, std::get<RpcError>(outcome))));
  }

  void work() {
    for (;;) {
      std::unique_lock<std::mutex> hold(queueLock);
      queueChanged.wait(hold, [&] { return !queue.empty() || ending; });
      if (ending) return;
      Queued next = std::move(queue.front());
      queue.pop_front();
      queuedBytes -= next.bytes;
      queueChanged.notify_all();
      hold.unlock();
      if (const auto* refusal = std::get_if<Refusal>(&next.item))
        writer->write(jsonLine(errorMessage(refusal->id, refusal->error)));
      else
        serve(std::get<Message>(next.item));
    }
  }
};

Server::Server(ToolTable tools, ServerInfo info) : state_(std::make_unique<State>(std::move(tools), std::move(info))) {}

Server::~Server() = default;

void Server::run(int input, int output, int stop) {
  state_->writer = std::make_unique<LineWriter>(output);
  std::thread reader([this, input, stop] { state_->read(input, stop); });
  state_->work();
  reader.join();
}

}  // namespace mcp
