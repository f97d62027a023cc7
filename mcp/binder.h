#pragma once

#include <functional>
#include <map>
#include <string>
#include <utility>
#include <variant>

#include "mcp/protocol.h"

// Maps a method name to a handler that takes its parameters already read into a typed value.
namespace mcp {

// A request's result object, or the error to answer it with.
using Outcome = std::variant<json, RpcError>;

// `Context` is what the server knows of a request besides its parameters; it is passed on as it is.
template <typename Context>
class Binder {
 public:
  using Entry = std::function<Outcome(const json& params, Context& context)>;

  // `read` turns the params object into a Params value or an RpcError (invalid params); `handle` answers.
  template <typename Params, typename Read, typename Handle>
  void bind(const std::string& method, Read read, Handle handle) {
    entries_[method] = [read = std::move(read), handle = std::move(handle)](const json& params,
                                                                            Context& context) -> Outcome {
      std::variant<Params, RpcError> typed = read(params);
      if (auto* error = std::get_if<RpcError>(&typed)) return *error;
      return handle(std::get<Params>(typed), context);
    };
  }

  bool has(const std::string& method) const { return entries_.count(method) != 0; }

  Outcome dispatch(const std::string& method, const json& params, Context& context) const {
    const auto entry = entries_.find(method);
    if (entry == entries_.end())
      return RpcError{code::methodNotFound, "Method not found: " + method, std::nullopt};
    return entry->second(params, context);
  }

 private:
  std::map<std::string, Entry> entries_;
};

}  // namespace mcp
