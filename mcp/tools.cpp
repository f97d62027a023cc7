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

}  // namespace

json imageBlock(std::string_view bytes, const std::string& mimeType) {
  return {{"type", "image"}, {"data", base64(bytes)}, {"mimeType", mimeType}};
}

json toolListing(const Tool& tool) {
  return {{"name", tool.name},
          {"title", tool.title},
          {"description", tool.description},
          {"inputSchema", tool.inputSchema},
          {"outputSchema", tool.outputSchema},
          {"annotations",
           {{"title", tool.title},
            {"readOnlyHint", tool.annotations.readOnly},
            {"destructiveHint", tool.annotations.destructive},
            {"idempotentHint", tool.annotations.idempotent},
            {"openWorldHint", false}}}};
}

}  // namespace mcp
