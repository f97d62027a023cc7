#include "mcp/arguments.h"

#include <cmath>

namespace mcp {
namespace {

bool isInteger(const json& value) {
  if (value.is_number_integer()) return true;
  if (!value.is_number_float()) return false;
  const double number = value.get<double>();
  return std::isfinite(number) && std::floor(number) == number;
}

bool hasType(const json& value, const std::string& type) {
  if (type == "object") return value.is_object();
  if (type == "string") return value.is_string();
  if (type == "integer") return isInteger(value);
  if (type == "number") return value.is_number();
  if (type == "boolean") return value.is_boolean();
  if (type == "array") return value.is_array();
  return true;
}

std::string article(const std::string& type) {
  return (type == "object" || type == "integer" || type == "array") ? "an " + type : "a " + type;
}

std::optional<std::string> valueFault(const json& schema, const json& value, const std::string& where) {
  if (const auto type = schema.find("type"); type != schema.end() && type->is_string()) {
    if (!hasType(value, *type)) return where + " must be " + article(*type);
  }
  if (const auto allowed = schema.find("enum"); allowed != schema.end() && allowed->is_array()) {
    bool found = false;
    for (const auto& each : *allowed) found = found || each == value;
    if (!found) {
      std::string list;
      size_t shown = 0;
      for (const auto& each : *allowed) {
        if (shown++ == 12) {
          list += ", ...";
          break;
        }
        list += (list.empty() ? "" : ", ") + (each.is_string() ? each.get<std::string>() : each.dump());
      }
      return where + " must be one of " + list;
    }
  }
  if (value.is_number()) {
    const double number = value.get<double>();
    if (const auto low = schema.find("minimum"); low != schema.end() && low->is_number() && number < low->get<double>())
      return where + " must be at least " + low->dump();
    if (const auto high = schema.find("maximum"); high != schema.end() && high->is_number() && number > high->get<double>())
      return where + " must be at most " + high->dump();
  }
  if (value.is_string()) {
    if (const auto shortest = schema.find("minLength");
        shortest != schema.end() && shortest->is_number_integer() && value.get<std::string>().empty() &&
        shortest->get<int64_t>() > 0)
      return where + " must not be empty";
  }
  if (value.is_object()) {
    const json properties = schema.value("properties", json::object());
    for (const auto& name : schema.value("required", json::array()))
      if (name.is_string() && !value.contains(name.get<std::string>()))
        return "\"" + name.get<std::string>() + "\" is required";
    const bool closed = schema.value("additionalProperties", true) == false;
    for (const auto& [name, item] : value.items()) {
      const auto property = properties.find(name);
      if (property == properties.end()) {
        if (closed) {
          std::string known;
          for (const auto& [each, unused] : properties.items()) known += (known.empty() ? "" : ", ") + each;
          return "unknown argument \"" + name + "\" (known: " + known + ")";
        }
        continue;
      }
      if (auto fault = valueFault(*property, item, "\"" + name + "\"")) return fault;
    }
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> argumentFault(const json& schema, const json& arguments) {
  return valueFault(schema, arguments, "the arguments");
}

std::optional<std::string> stringArgument(const json& arguments, const char* key) {
  const auto found = arguments.find(key);
  if (found == arguments.end() || found->is_null()) return std::nullopt;
  if (!found->is_string()) fail(std::string("The argument ") + key + " must be a string");
  return found->get<std::string>();
}

bool flagArgument(const json& arguments, const char* key) {
  const auto found = arguments.find(key);
  if (found == arguments.end() || found->is_null()) return false;
  if (!found->is_boolean()) fail(std::string("The argument ") + key + " must be true or false");
  return found->get<bool>();
}

}  // namespace mcp
