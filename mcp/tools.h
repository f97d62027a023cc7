#pragma once

#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "cli/output.h"

// The tool table: each tool is one entry of data beside its handler, so that the listing and the dispatch
// come from the same place.
namespace mcp {

// Hints for the client about what a call does to the desktop. `destructive`: it may change or remove what
// exists (text, documents, files), not only add; `openWorld`: it reaches past this desktop (input to any
// application, which may send it anywhere).
struct ToolAnnotations {
  bool readOnly = false;
  bool destructive = false;
  bool idempotent = false;
  bool openWorld = false;
};

// What a call may use while it runs; it lives for one call.
struct CallContext {
  // Asked to stop when the client cancels the call; a handler that waits should wait on it (a
  // std::condition_variable_any wait with this token wakes at once) and then return anything: the answer
  // of a cancelled call is never sent.
  std::stop_token stop;
  // Reports how far the call is, in units of the handler's choosing; each value must exceed the last one
  // sent (others are dropped). Does nothing when the client asked for no progress or the call was cancelled.
  std::function<void(double done, std::optional<double> total, const std::string& message)> progress;
};

// A failure the model can act on: the one plain line the command line would print.
struct ToolFailure {
  std::string line;
};

// A structured answer that shows more than its JSON: content blocks of its own (an image), sent after the
// block that holds the JSON as text.
struct ToolAnswer {
  json structured;
  std::vector<json> blocks;
};

// The call's structured answer (an object, as its output schema says), with or without blocks of its own,
// or its failure.
using ToolOutcome = std::variant<json, ToolFailure, ToolAnswer>;

// An image content block: the bytes in base64 and their MIME type ("image/png", "image/jpeg").
json imageBlock(std::string_view bytes, const std::string& mimeType);

struct Tool {
  std::string name;
  std::string title;
  // Written for a model: what the tool does, when to use it, what it answers.
  std::string description;
  json inputSchema;
  json outputSchema;
  ToolAnnotations annotations;
  std::function<ToolOutcome(const json& arguments, CallContext& context)> call;
};

// Tools in the order the listing shows them.
using ToolTable = std::vector<Tool>;

// The tool's entry in a tools/list answer.
json toolListing(const Tool& tool);

}  // namespace mcp
