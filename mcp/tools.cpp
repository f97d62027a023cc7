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

// The schema without its notes ($schema, $id, titles and descriptions): an output schema is for the client to
// check answers by, and the tool's description already tells the model what it answers.
json withoutNotes(const json& schema) {
  if (!schema.is_object()) return schema;
  json kept = json::object();
  for (const auto& [key, value] : schema.items()) {
    if (key == "$schema" || key == "$id" || key == "title" || key == "description") continue;
    if (key == "properties" && value.is_object()) {
      json properties = json::object();
      for (const auto& [name, property] : value.items()) properties[name] = withoutNotes(property);
      kept[key] = std::move(properties);
    } else if (value.is_array() && (key == "anyOf" || key == "oneOf" || key == "allOf")) {
      json each = json::array();
      for (const auto& part : value) each.push_back(withoutNotes(part));
      kept[key] = std::move(each);
    } else {
      kept[key] = value.is_object() ? withoutNotes(value) : value;
    }
  }
  return kept;
}

}  // namespace

json imageBlock(std::string_view bytes, const std::string& mimeType) {
  return {{"type", "image"}, {"data", base64(bytes)}, {"mimeType", mimeType}};
}

json toolListing(const Tool& tool) {
  return {{"name", tool.name},
          {"title", tool.title},
          {"description", tool.description},
          {"inputSchema", tool.inputSchema},
          {"outputSchema", withoutNotes(tool.outputSchema)},
          {"annotations",
           {{"readOnlyHint", tool.annotations.readOnly},
            {"destructiveHint", tool.annotations.destructive},
            {"idempotentHint", tool.annotations.idempotent},
            {"openWorldHint", tool.annotations.openWorld}}}};
}

}  // namespace mcp
