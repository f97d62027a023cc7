#include "mcp/tools.h"

#include <cstdint>

namespace mcp {
namespace {

std::string base64(std::string_view bytes) {
  static constexpr char digits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string text;
  text.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const uint32_t group = uint32_t(uint8_t(bytes[i])) << 16 | uint32_t(uint8_t(bytes[i + 1])) << 8 | uint8_t(bytes[i + 2]);
    text += digits[group >> 18];
    text += digits[group >> 12 & 63];
    text += digits[group >> 6 & 63];
    text += digits[group & 63];
  }
  if (const size_t left = bytes.size() - i; left > 0) {
    uint32_t group = uint32_t(uint8_t(bytes[i])) << 16;
    if (left == 2) group |= uint32_t(uint8_t(bytes[i + 1])) << 8;
    text += digits[group >> 18];
    text += digits[group >> 12 & 63];
    text += left == 2 ? digits[group >> 6 & 63] : '=';
    text += '=';
  }
  return text;
}

// An answer schema's outline as the listing gives it: the fields every answer has, with their types. Clients
// check answers by it; the tool's description and the server's instructions tell the model what the answers
// hold, and the command line's whole answer schemas are installed with the package.
json outline(const json& schema) {
  if (!schema.is_object()) return schema;
  json kept = {{"type", schema.value("type", json("object"))}};
  const auto required = schema.find("required");
  const auto properties = schema.find("properties");
  if (required == schema.end() || !required->is_array() || properties == schema.end() || !properties->is_object())
    return kept;
  json fields = json::object();
  for (const auto& name : *required) {
    if (!name.is_string()) continue;
    const auto property = properties->find(name.get<std::string>());
    json field = json::object();
    if (property != properties->end() && property->is_object() && property->contains("type"))
      field["type"] = (*property)["type"];
    fields[name.get<std::string>()] = std::move(field);
  }
  kept["properties"] = std::move(fields);
  kept["required"] = *required;
  return kept;
}

// The arguments' schema as the listing gives it. Unknown arguments are refused when called, with the known ones
// named, so the listing leaves that out; a tool without arguments lists none.
json listedArguments(json schema) {
  if (!schema.is_object()) return schema;
  schema.erase("additionalProperties");
  if (const auto properties = schema.find("properties"); properties != schema.end() && properties->empty())
    schema.erase(properties);
  return schema;
}

}  // namespace

json imageBlock(std::string_view bytes, const std::string& mimeType) {
  return {{"type", "image"}, {"data", base64(bytes)}, {"mimeType", mimeType}};
}

json toolListing(const Tool& tool) {
  // A hint the listing leaves out means the protocol's default: not read-only, destructive, not idempotent,
  // open world.
  json hints = json::object();
  if (tool.annotations.readOnly) hints["readOnlyHint"] = true;
  if (!tool.annotations.destructive) hints["destructiveHint"] = false;
  if (tool.annotations.idempotent) hints["idempotentHint"] = true;
  if (!tool.annotations.openWorld) hints["openWorldHint"] = false;
  json listed = {{"name", tool.name},
                 {"title", tool.title},
                 {"description", tool.description},
                 {"inputSchema", listedArguments(tool.inputSchema)},
                 {"outputSchema", outline(tool.outputSchema)}};
  if (!hints.empty()) listed["annotations"] = std::move(hints);
  return listed;
}

}  // namespace mcp
