#include "mcp/protocol.h"

#include "text/unicode.h"

namespace mcp {

namespace {

Refusal invalid(json id, std::string message) {
  return {std::move(id), {code::invalidRequest, std::move(message), std::nullopt}};
}

bool validId(const json& id) { return id.is_string() || id.is_number_integer(); }

}  // namespace

Incoming parseLine(std::string_view line) {
  if (text::validUtf8(line) != line)
    return Refusal{nullptr, {code::parseError, "Parse error: the message is not valid UTF-8", std::nullopt}};
  json value = json::parse(line, nullptr, false);
  if (value.is_discarded())
    return Refusal{nullptr, {code::parseError, "Parse error: the message is not valid JSON", std::nullopt}};
  if (value.is_array()) return invalid(nullptr, "Invalid Request: batches are not supported; send one message a line");
  if (!value.is_object()) return invalid(nullptr, "Invalid Request: a message is a JSON object");

  const auto idField = value.find("id");
  const bool hasId = idField != value.end();
  json id = hasId && validId(*idField) ? *idField : json(nullptr);
  if (hasId && !validId(*idField)) return invalid(nullptr, "Invalid Request: \"id\" must be a string or an integer");

  const auto version = value.find("jsonrpc");
  if (version == value.end() || *version != "2.0") return invalid(id, "Invalid Request: \"jsonrpc\" must be \"2.0\"");

  const auto method = value.find("method");
  if (method == value.end()) {
    // A response to a request of ours; this server sends none, so there is nothing to match it with.
    if (hasId && (value.contains("result") || value.contains("error"))) return std::monostate{};
    return invalid(id, "Invalid Request: \"method\" is missing");
  }
  if (!method->is_string()) return invalid(id, "Invalid Request: \"method\" must be a string");

  Message message;
  if (hasId) message.id = id;
  message.method = method->get<std::string>();
  const auto params = value.find("params");
  if (params != value.end()) {
    if (!params->is_object()) {
      if (!hasId) return std::monostate{};
      return Refusal{id, {code::invalidParams, "Invalid params: \"params\" must be an object", std::nullopt}};
    }
    message.params = std::move(*params);
  }
  return message;
}

void IdScanner::feed(std::string_view bytes) {
  for (const char c : bytes) {
    if (done_) return;
    if (inString_) {
      if (capturing_) value_ += c;
      if (escaped_) {
        escaped_ = false;
      } else if (c == '\\') {
        escaped_ = true;
      } else if (c == '"') {
        inString_ = false;
        if (readingName_) {
          readingName_ = false;
          nameIsId_ = name_ == "id";
        }
        continue;
      }
      // Three characters tell "id" from every other name.
      if (readingName_ && name_.size() < 3) name_ += c;
      if (capturing_ && value_.size() > valueLimit) done_ = true;
      continue;
    }
    if (capturing_) {
      if (depth_ == 1 && (c == ',' || c == '}')) {
        found_ = std::move(value_);
        done_ = true;
        return;
      }
      value_ += c;
      if (value_.size() > valueLimit) done_ = true;
    }
    switch (c) {
      case ' ':
      case '\t':
      case '\r':
      case '\n':
        break;
      case '"':
        inString_ = true;
        readingName_ = depth_ == 1 && nameNext_ && !capturing_;
        name_.clear();
        break;
      case '{':
        if (++depth_ == 1) nameNext_ = true;
        break;
      case '[':
        if (depth_++ == 0) done_ = true;  // a batch, never answered under one id
        break;
      case '}':
      case ']':
        if (--depth_ <= 0) done_ = true;
        break;
      case ',':
        if (depth_ == 1) nameNext_ = true;
        break;
      case ':':
        if (depth_ == 1) {
          nameNext_ = false;
          if (nameIsId_ && !found_) {
            capturing_ = true;
            value_.clear();
          }
          nameIsId_ = false;
        }
        break;
      default:
        if (depth_ == 0) done_ = true;  // not an object
        break;
    }
  }
}

json IdScanner::finish() {
  json id = nullptr;
  if (found_) {
    json value = json::parse(*found_, nullptr, false);
    if (!value.is_discarded() && validId(value)) id = std::move(value);
  }
  *this = IdScanner();
  return id;
}

json resultMessage(const json& id, const json& result) {
  return {{"jsonrpc", "2.0"}, {"id", id}, {"result", result}};
}

json errorMessage(const json& id, const RpcError& error) {
  json body = {{"code", error.code}, {"message", error.message}};
  if (error.data) body["data"] = *error.data;
  return {{"jsonrpc", "2.0"}, {"id", id}, {"error", body}};
}

json notificationMessage(const std::string& method, const json& params) {
  return {{"jsonrpc", "2.0"}, {"method", method}, {"params", params}};
}

}  // namespace mcp
