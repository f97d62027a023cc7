#include "mcp/screenshot.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <string>

#include "inventory/displays.h"
#include "inventory/windows.h"
#include "mcp/arguments.h"
#include "platform/platform.h"

namespace mcp {
namespace {

constexpr int smallestEdge = 16;
constexpr int largestEdge = 16384;

// What the call shows, as its arguments give it.
struct Target {
  enum class Kind { display, window, rect, application } kind = Kind::display;
  int64_t display = 1;
  int64_t window = 0;
  platform::Rect rect;
};

std::string number(double value) {
  if (value == std::floor(value) && std::abs(value) < 1e15) return std::to_string(int64_t(value));
  return json(value).dump();
}

std::string rectText(const platform::Rect& r) {
  return number(r.x) + "," + number(r.y) + " " + number(r.width) + "×" + number(r.height);
}

std::optional<int64_t> integerArgument(const json& arguments, const char* key, int64_t low, int64_t high) {
  const auto found = arguments.find(key);
  if (found == arguments.end() || found->is_null()) return std::nullopt;
  const double value = found->is_number() ? found->get<double>() : std::nan("");
  if (!(value == std::floor(value))) fail(std::string("\"") + key + "\" must be a whole number");
  if (value < double(low) || value > double(high))
    fail(std::string("\"") + key + "\" must be from " + std::to_string(low) + " to " + std::to_string(high));
  return int64_t(value);
}

std::string formatArgument(const json& arguments) {
  const auto found = arguments.find("format");
  if (found == arguments.end() || found->is_null()) return "jpeg";
  if (!found->is_string() || (*found != "jpeg" && *found != "png")) fail("\"format\" must be \"jpeg\" or \"png\"");
  return found->get<std::string>();
}


platform::Rect rectArgument(const json& value) {
  const char* shape = "\"rect\" must be an object of numbers {x, y, width, height}, width and height above 0";
  if (!value.is_object()) fail(shape);
  platform::Rect rect;
  for (const auto& [key, field] : {std::pair{"x", &rect.x}, {"y", &rect.y}, {"width", &rect.width}, {"height", &rect.height}}) {
    const auto found = value.find(key);
    if (found == value.end() || !found->is_number() || !std::isfinite(found->get<double>())) fail(shape);
    *field = found->get<double>();
  }
  if (!(rect.width > 0 && rect.height > 0)) fail(shape);
  return rect;
}

Target targetOf(const json& arguments, std::optional<int64_t> pid) {
  const bool hasDisplay = arguments.contains("display") && !arguments["display"].is_null();
  const bool hasWindow = arguments.contains("window") && !arguments["window"].is_null();
  const bool hasRect = arguments.contains("rect") && !arguments["rect"].is_null();
  if (int(hasDisplay) + int(hasWindow) + int(hasRect) > 1) fail("Give one of \"display\", \"window\" or \"rect\"");
  Target target;
  if (hasWindow) {
    target.kind = Target::Kind::window;
    target.window = *integerArgument(arguments, "window", 1, std::numeric_limits<uint32_t>::max());
  } else if (hasRect) {
    target.kind = Target::Kind::rect;
    target.rect = rectArgument(arguments["rect"]);
  } else if (hasDisplay) {
    target.display = *integerArgument(arguments, "display", 1, std::numeric_limits<int32_t>::max());
  } else if (pid) {
    target.kind = Target::Kind::application;
  }
  return target;
}

double field(const json& record, const char* key) { return record.value(key, 0.0); }

platform::Rect rectOf(const json& record) {
  return {field(record, "x"), field(record, "y"), field(record, "width"), field(record, "height")};
}

double overlap(const platform::Rect& a, const platform::Rect& b) {
  const double width = std::min(a.x + a.width, b.x + b.width) - std::max(a.x, b.x);
  const double height = std::min(a.y + a.height, b.y + b.height) - std::max(a.y, b.y);
  return width > 0 && height > 0 ? width * height : 0;
}

std::shared_ptr<const platform::PixelBuffer> grabbed(const platform::ContentFilter& filter) {
  platform::Still still = platform::screenCapture().grab(filter);
  if (auto* error = std::get_if<std::string>(&still)) fail("Could not capture: " + *error);
  auto picture = std::get<std::shared_ptr<const platform::PixelBuffer>>(std::move(still));
  if (!picture || !picture->pixels || picture->width <= 0 || picture->height <= 0)
    fail("Could not capture: the picture is empty");
  return picture;
}

// The captured pixels and the screen rectangle they show.
struct Shot {
  std::shared_ptr<const platform::PixelBuffer> owner;  // keeps `pixels` readable
  platform::PixelBuffer pixels;
  platform::Rect screen;
};

Shot windowShot(const json& record) {
  const auto id = record.value("id", int64_t{0});
  Shot shot;
  shot.owner = grabbed({platform::ContentFilter::Kind::window, uint32_t(id)});
  shot.pixels = *shot.owner;
  shot.screen = rectOf(record);
  return shot;
}

Shot displayShot(const json& display) {
  Shot shot;
  shot.owner = grabbed({platform::ContentFilter::Kind::display, uint32_t(display.value("id", int64_t{0}))});
  shot.pixels = *shot.owner;
  shot.screen = rectOf(display);
  return shot;
}

// Narrows a display's shot to the whole pixels that cover `wanted` (already known to overlap it).
void crop(Shot& shot, const platform::Rect& wanted) {
  const platform::Rect& shown = shot.screen;
  const double kx = shot.pixels.width / shown.width;
  const double ky = shot.pixels.height / shown.height;
  // The margin keeps an edge that lands on a pixel boundary from taking in the next pixel through rounding.
  constexpr double margin = 1e-9;
  const auto column = [&](double x, bool up) {
    const double at = (x - shown.x) * kx;
    return std::clamp(int(up ? std::ceil(at - margin) : std::floor(at + margin)), 0, shot.pixels.width);
  };
  const auto row = [&](double y, bool up) {
    const double at = (y - shown.y) * ky;
    return std::clamp(int(up ? std::ceil(at - margin) : std::floor(at + margin)), 0, shot.pixels.height);
  };
  const int left = column(wanted.x, false), right = std::max(left + 1, column(wanted.x + wanted.width, true));
  const int top = row(wanted.y, false), bottom = std::max(top + 1, row(wanted.y + wanted.height, true));
  const int width = std::min(right, shot.pixels.width) - left;
  const int height = std::min(bottom, shot.pixels.height) - top;
  shot.pixels.pixels += size_t(top) * size_t(shot.pixels.bytesPerRow) + size_t(left) * 4;
  shot.pixels.width = width;
  shot.pixels.height = height;
  shot.screen = {shown.x + left / kx, shown.y + top / ky, width / kx, height / ky};
}

const json* windowRecord(const json& windows, int64_t id) {
  for (const json& record : windows)
    if (record.value("id", int64_t{0}) == id) return &record;
  return nullptr;
}

// The application's frontmost window on screen.
const json* applicationWindow(const json& windows, int64_t pid) {
  for (const json& record : windows)
    if (record.value("pid", int64_t{0}) == pid && record.value("onScreen", false)) return &record;
  return nullptr;
}

json displayRecord(int64_t index) {
  const json list = displays();
  if (list.empty()) fail("There is no display to show");
  if (index > int64_t(list.size()))
    fail("No display " + std::to_string(index) + ": there " + (list.size() == 1 ? "is 1 display" : "are " + std::to_string(list.size()) + " displays"));
  return list[size_t(index - 1)];
}

json inputSchema() {
  return {
      {"type", "object"},
      {"properties",
       {{"display", {{"type", "integer"}, {"minimum", 1}, {"description", "Index from windows; default 1"}}},
        {"window", {{"type", "integer"}, {"minimum", 1}, {"description", "Window id from windows."}}},
        {"rect",
         {{"type", "object"},
          {"description", "Screen rectangle."},
          {"properties",
           {{"x", {{"type", "number"}}},
            {"y", {{"type", "number"}}},
            {"width", {{"type", "number"}, {"exclusiveMinimum", 0}}},
            {"height", {{"type", "number"}, {"exclusiveMinimum", 0}}}}},
          {"required", {"x", "y", "width", "height"}},
          {"additionalProperties", false}}},
        {"pid",
         {{"type", "integer"}, {"minimum", 1}, {"description", "Its elements for marks; alone, its front window."}}},
        {"marks",
         {{"type", "boolean"},
          {"default", false},
          {"description", "Outline pid's snapshot elements with their refs."}}},
        {"format",
         {{"type", "string"},
          {"enum", {"jpeg", "png"}},
          {"default", "jpeg"},
          {"description", "png for exact pixels."}}},
        {"maxEdge",
         {{"type", "integer"},
          {"minimum", smallestEdge},
          {"maximum", largestEdge},
          {"description", "Default 1568; the picture stays within 1.15 megapixels × max(1, maxEdge / 1568)²"}}},
        {"original", {{"type", "boolean"}, {"default", false}, {"description", "No scaling."}}}}},
      {"additionalProperties", false}};
}

json outputSchema() {
  const json number = {{"type", "number"}};
  return {
      {"type", "object"},
      {"properties",
       {{"width", {{"type", "integer"}}},
        {"height", {{"type", "integer"}}},
        {"format", {{"type", "string"}, {"enum", {"jpeg", "png"}}}},
        {"screen",
         {{"type", "object"},
          {"properties", {{"x", number}, {"y", number}, {"width", number}, {"height", number}}},
          {"required", {"x", "y", "width", "height"}}}},
        {"scale", number},
        {"display", {{"type", "integer"}}},
        {"window", {{"type", "integer"}}},
        {"marks", {{"type", "integer"}}}}},
      {"required", {"width", "height", "format", "screen", "scale"}}};
}

constexpr char description[] =
    "A picture of a display, a window (its own pixels, even covered) or a screen rectangle. Picture point (px, "
    "py) is screen point (screen.x + px / scale, screen.y + py / scale). png, maxEdge or original for small "
    "text.";

}  // namespace

std::vector<Tool> screenshotTools(Services& services, MarksSource marksSource) {
  Tool screenshot{
      "screenshot",
      "Screenshot",
      description,
      inputSchema(),
      outputSchema(),
      ToolAnnotations{true, false, false},
      nullptr,
  };
  screenshot.call = [&services, marksSource, schema = screenshot.inputSchema](const json& arguments,
                                                                             CallContext& context) -> ToolOutcome {
    if (const auto fault = argumentFault(schema, arguments))
      return ToolFailure{"Invalid arguments for screenshot: " + *fault};
    std::optional<Picture> picture;
    ToolOutcome outcome = inScope(services, context, [&](CallScope&) -> json {
      if (!arguments.is_object()) fail("The arguments must be an object");
      PictureRequest request;
      const std::string format = formatArgument(arguments);
      request.format = format == "png" ? PictureFormat::png : PictureFormat::jpeg;
      if (auto edge = integerArgument(arguments, "maxEdge", smallestEdge, largestEdge)) request.limits.longEdge = int(*edge);
      request.limits.original = flagArgument(arguments, "original");
      const auto pid = integerArgument(arguments, "pid", 1, std::numeric_limits<int32_t>::max());
      const bool marks = flagArgument(arguments, "marks");
      if (marks && !pid) fail("\"marks\" needs \"pid\": the application whose elements are marked");
      if (marks && !marksSource) fail("Marks are not available in this server");
      const Target target = targetOf(arguments, pid);

      const bool restricted = !services.options.allowedApps.empty();
      if (restricted && (target.kind == Target::Kind::display || target.kind == Target::Kind::rect))
        fail("The server was started with --allow-app: only the allowed applications' windows can be shown; give "
             "\"window\" or \"pid\"");
      if (pid) checkAllowed(services, int32_t(*pid));

      json answer = json::object();
      Shot shot;
      if (target.kind == Target::Kind::window || target.kind == Target::Kind::application) {
        const json list = windows();
        const json* record = target.kind == Target::Kind::window ? windowRecord(list, target.window)
                                                                 : applicationWindow(list, *pid);
        if (record == nullptr && target.kind == Target::Kind::window)
          fail("No window " + std::to_string(target.window) + ": the windows tool lists the windows there are");
        if (record == nullptr) fail("Application pid " + std::to_string(*pid) + " shows no window on screen");
        checkAllowed(services, int32_t(record->value("pid", int64_t{0})));
        shot = windowShot(*record);
        answer["window"] = record->value("id", int64_t{0});
      } else if (target.kind == Target::Kind::display) {
        shot = displayShot(displayRecord(target.display));
        answer["display"] = target.display;
      } else {
        const json list = displays();
        const json* best = nullptr;
        double most = 0;
        for (const json& display : list) {
          const double area = overlap(rectOf(display), target.rect);
          if (area > most) most = area, best = &display;
        }
        if (best == nullptr) fail("The rectangle " + rectText(target.rect) + " lies outside every display");
        shot = displayShot(*best);
        crop(shot, target.rect);
        answer["display"] = best->value("index", int64_t{1});
      }
      if (!(shot.screen.width > 0 && shot.screen.height > 0))
        fail("The target has no size on the screen: there is nothing to show");
      if (marks) {
        request.marks = marksSource(int32_t(*pid));
        answer["marks"] = request.marks.size();
      }
      picture = makePicture(shot.pixels, shot.screen, request);
      answer["width"] = picture->size.width;
      answer["height"] = picture->size.height;
      answer["format"] = format;
      answer["screen"] = {{"x", picture->screen.x}, {"y", picture->screen.y}, {"width", picture->screen.width},
                          {"height", picture->screen.height}};
      answer["scale"] = picture->scale;
      return answer;
    });
    if (picture && std::holds_alternative<json>(outcome))
      return ToolAnswer{std::get<json>(std::move(outcome)), {imageBlock(picture->bytes, picture->mimeType)}};
    return outcome;
  };
  return {std::move(screenshot)};
}

}  // namespace mcp
