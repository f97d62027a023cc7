/*
 * Runs the screenshot and doctor tools against an in-memory desktop and checks their answers,
 * their failure lines and which grabs they ask for. The fixture fills the desktop with displays, a
 * window and still pictures, and its call helper builds the tools anew each time, so a test may
 * change the desktop or the options between calls. A picture comes back as base64 in the answer's
 * first content block; unbase64 undoes that and decodePng turns a PNG into single pixels. The
 * capture log grows across calls, so the tests that compare it clear it first.
 */
#include <cairo.h>
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "mcp/doctor.h"
#include "mcp/screenshot.h"
#include "tests/support/memory_desktop.h"

namespace {

// A picture of one colour per half: `left` on the left half, `right` on the right one (BGRA words).
std::shared_ptr<const platform::PixelBuffer> halves(int width, int height, uint32_t left, uint32_t right) {
  // The factors are widened before multiplying, so the size is not computed in int. An odd middle
  // column goes to the right half: with width 5, columns 0 and 1 are `left` and 2 to 4 are
  // `right`.
  auto words = std::make_shared<std::vector<uint32_t>>(size_t(width) * size_t(height));
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) (*words)[size_t(y) * size_t(width) + size_t(x)] = x < width / 2 ? left : right;
  auto* buffer = new platform::PixelBuffer{reinterpret_cast<const uint8_t*>(words->data()), width, height, width * 4};
  // The buffer only points at the pixels. The deleter captures `words` to keep the vector alive as
  // long as the buffer; without it the pixels would be freed when this function returns.
  return std::shared_ptr<const platform::PixelBuffer>(buffer, [words](const platform::PixelBuffer* done) { delete done; });
}

constexpr uint32_t red = 0xffff0000, blue = 0xff0000ff, green = 0xff00ff00, grey = 0xff808080;

// Collects six bits per digit in `group` and emits a byte once eight are there. For "Zg==" the
// digits are 25 and 32: the group is 25 * 64 + 32 = 1632 with 12 bits, and 1632 >> 4 = 102, the
// letter f. The four bits left over are dropped at the padding.
std::string unbase64(const std::string& text) {
  static const std::string digits = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string bytes;
  uint32_t group = 0;
  int bits = 0;
  for (char c : text) {
    if (c == '=') break;
    group = group << 6 | uint32_t(digits.find(c));
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      bytes += char(group >> bits & 0xff);
    }
  }
  return bytes;
}

// Pixel (x, y) is at y * width + x. When the PNG cannot be decoded the sizes stay 0 and the list
// stays empty.
struct Decoded {
  int width = 0;
  int height = 0;
  std::vector<uint32_t> pixels;  // 0xRRGGBB
};

// cairo pulls the bytes through the callback while it creates the surface, so `reader` has to live
// only for that call. A request beyond the end is a read error; cairo then still returns a
// surface, but one in an error state, which is why the status is checked and the surface is
// destroyed either way.
Decoded decodePng(const std::string& png) {
  struct Reader {
    const std::string& bytes;
    size_t at = 0;
  } reader{png};
  cairo_surface_t* surface = cairo_image_surface_create_from_png_stream(
      [](void* closure, unsigned char* data, unsigned int length) {
        auto* r = static_cast<Reader*>(closure);
        if (r->at + length > r->bytes.size()) return CAIRO_STATUS_READ_ERROR;
        std::memcpy(data, r->bytes.data() + r->at, length);
        r->at += length;
        return CAIRO_STATUS_SUCCESS;
      },
      &reader);
  Decoded decoded;
  if (cairo_surface_status(surface) == CAIRO_STATUS_SUCCESS) {
    decoded.width = cairo_image_surface_get_width(surface);
    decoded.height = cairo_image_surface_get_height(surface);
    const int stride = cairo_image_surface_get_stride(surface);
    const unsigned char* data = cairo_image_surface_get_data(surface);
    for (int y = 0; y < decoded.height; ++y)
      for (int x = 0; x < decoded.width; ++x) {
        // Rows are stepped by the stride, which may be wider than four bytes a pixel. The mask
        // drops the top byte, which is alpha or unused depending on the surface format.
        uint32_t word;
        std::memcpy(&word, data + size_t(y) * size_t(stride) + size_t(x) * 4, 4);
        decoded.pixels.push_back(word & 0xffffff);
      }
  }
  cairo_surface_destroy(surface);
  return decoded;
}

json windowEntry(int64_t number, int32_t pid, double x, double y, double width, double height) {
  return {{"number", number}, {"layer", 0},  {"ownerName", "App"}, {"ownerPid", pid},
          {"name", "Main"},   {"onScreen", true}, {"alpha", 1.0},
          {"bounds", {{"X", x}, {"Y", y}, {"Width", width}, {"Height", height}}}};
}

// Two displays side by side: 200 × 100 (id 11, red | blue) and, to its right, 100 × 100 (id 22, green); a
// window 5 of pid 42 at (10, 20), 150 × 90.
class Screenshot : public ::testing::Test {
 protected:
  // The position in `screenList` gives the number callers use, the id what is grabbed: display 2
  // is id 22. Window 5 needs both its list entry, to be found, and its still, to be captured.
  Screenshot() {
    desktop.screenList = {{{0, 0, 200, 100}, 11, "Left", 1}, {{200, 0, 100, 100}, 22, "Right", 1}};
    desktop.capture.displayStills[11] = halves(200, 100, red, blue);
    desktop.capture.displayStills[22] = halves(100, 100, green, green);
    desktop.capture.windowStills[5] = halves(150, 90, grey, grey);
    desktop.windowEntries = json::array({windowEntry(5, 42, 10, 20, 150, 90)});
    desktop.running = {{42, "org.example.App", "App"}};
    services.makePlatform = [this] { return desktop.services(); };
  }

  // Takes the first tool of a freshly built table, so changes to `services` since the last call
  // take effect. Without `marks` the tool has no source to ask, which one of the failure cases
  // relies on.
  mcp::ToolOutcome call(const json& arguments, mcp::MarksSource marks = {}) {
    const std::vector<mcp::Tool> tools = mcp::screenshotTools(services, std::move(marks));
    mcp::CallContext context;
    return tools.at(0).call(arguments, context);
  }

  // Declared before `services`, whose platform factory reads it, and so destroyed after it.
  memdesk::MemoryDesktop desktop;
  mcp::Services services;
};

// A rectangle is cut to one display. The fractional one spans x 90.5 to 110.5 and becomes 90 to
// 111, 21 wide. The one from 180 to 280 overlaps the first display by 20 and the second by 80, so
// 200 to 280 is shown. The one starting at -50, -10 keeps what lies between 0, 0 and 50, 50.
TEST_F(Screenshot, EachTargetShowsItsScreenRectangle) {
  struct Case {
    const char* name;
    json arguments;
    std::string grab;
    json screen;
    json target;  // "display" or "window" of the answer
  };
  const std::vector<Case> cases = {
      {"no target: the first display", json::object(), "grab display 11",
       {{"x", 0}, {"y", 0}, {"width", 200}, {"height", 100}}, {{"display", 1}}},
      {"the second display", {{"display", 2}}, "grab display 22",
       {{"x", 200}, {"y", 0}, {"width", 100}, {"height", 100}}, {{"display", 2}}},
      {"a window", {{"window", 5}}, "grab window 5", {{"x", 10}, {"y", 20}, {"width", 150}, {"height", 90}},
       {{"window", 5}}},
      {"an application's window", {{"pid", 42}}, "grab window 5",
       {{"x", 10}, {"y", 20}, {"width", 150}, {"height", 90}}, {{"window", 5}}},
      {"a rectangle, widened to whole pixels", {{"rect", {{"x", 90.5}, {"y", 10}, {"width", 20}, {"height", 30}}}},
       "grab display 11", {{"x", 90}, {"y", 10}, {"width", 21}, {"height", 30}}, {{"display", 1}}},
      {"a rectangle across both displays: the one it overlaps most",
       {{"rect", {{"x", 180}, {"y", 0}, {"width", 100}, {"height", 50}}}}, "grab display 22",
       {{"x", 200}, {"y", 0}, {"width", 80}, {"height", 50}}, {{"display", 2}}},
      {"a rectangle partly off every display", {{"rect", {{"x", -50}, {"y", -10}, {"width", 100}, {"height", 60}}}},
       "grab display 11", {{"x", 0}, {"y", 0}, {"width", 50}, {"height", 50}}, {{"display", 1}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    desktop.capture.log.clear();
    const mcp::ToolOutcome outcome = call(c.arguments);
    const auto* answer = std::get_if<mcp::ToolAnswer>(&outcome);
    ASSERT_NE(answer, nullptr) << (std::holds_alternative<mcp::ToolFailure>(outcome) ? std::get<mcp::ToolFailure>(outcome).line : "");
    const json& structured = answer->structured;
    EXPECT_EQ(desktop.capture.log, std::vector<std::string>{c.grab});
    EXPECT_EQ(structured["screen"], c.screen);
    for (const auto& [key, value] : c.target.items()) EXPECT_EQ(structured[key], value);
    EXPECT_EQ(structured["format"], "jpeg");
    EXPECT_EQ(structured["scale"], 1.0);
    EXPECT_EQ(structured["width"], c.screen["width"]);
    ASSERT_EQ(answer->blocks.size(), 1u);
    EXPECT_EQ(answer->blocks[0]["type"], "image");
    EXPECT_EQ(answer->blocks[0]["mimeType"], "image/jpeg");
    // JPEG data starts with these three bytes, so the encoded picture itself is checked and not
    // just its stated type.
    EXPECT_EQ(unbase64(answer->blocks[0]["data"]).substr(0, 3), "\xff\xd8\xff");
  }
}

// PNG is asked for because it is lossless: JPEG could blend the colours at the boundary, and the
// exact comparison would fail.
TEST_F(Screenshot, ARectangleShowsItsOwnPixels) {
  // The boundary between red and blue lies at x 100: a rectangle right of it is blue only, one across it both.
  const auto colours = [&](const json& rect) {
    const mcp::ToolOutcome outcome = call({{"rect", rect}, {"format", "png"}});
    const auto* answer = std::get_if<mcp::ToolAnswer>(&outcome);
    EXPECT_NE(answer, nullptr);
    if (answer == nullptr) return std::vector<uint32_t>{};
    const Decoded picture = decodePng(unbase64(answer->blocks.at(0)["data"]));
    EXPECT_EQ(picture.width, answer->structured["width"]);
    EXPECT_EQ(picture.height, answer->structured["height"]);
    std::vector<uint32_t> seen = picture.pixels;
    // std::unique drops only neighbouring duplicates, hence the sort. The expected lists are
    // therefore in ascending order, blue 0x0000ff before red 0xff0000.
    std::sort(seen.begin(), seen.end());
    seen.erase(std::unique(seen.begin(), seen.end()), seen.end());
    return seen;
  };
  EXPECT_EQ(colours({{"x", 100}, {"y", 0}, {"width", 40}, {"height", 10}}), std::vector<uint32_t>{0x0000ff});
  EXPECT_EQ(colours({{"x", 60}, {"y", 90}, {"width", 40}, {"height", 10}}), std::vector<uint32_t>{0xff0000});
  EXPECT_EQ(colours({{"x", 98}, {"y", 50}, {"width", 4}, {"height", 4}}), (std::vector<uint32_t>{0x0000ff, 0xff0000}));
}

// The longer edge is held to 1568 without arguments, to `maxEdge` when given, and not at all with
// `original`. At 784 the scale is 784 / 3136 = 0.25, so the height is 1000 * 0.25 = 250, and x 392
// in the picture divided by the scale is x 1568 on the screen.
TEST_F(Screenshot, APictureScaledDownStatesTheScaleThatMapsItBack) {
  desktop.screenList = {{{0, 0, 3136, 1000}, 11, "Wide", 1}};
  desktop.capture.displayStills[11] = halves(3136, 1000, red, blue);
  const struct {
    json arguments;
    int width, height;
  } cases[] = {
      {{{"format", "png"}}, 1568, 500},
      {{{"format", "png"}, {"maxEdge", 784}}, 784, 250},
      {{{"format", "png"}, {"original", true}}, 3136, 1000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.arguments.dump());
    const mcp::ToolOutcome outcome = call(c.arguments);
    const auto* answer = std::get_if<mcp::ToolAnswer>(&outcome);
    ASSERT_NE(answer, nullptr);
    EXPECT_EQ(answer->structured["width"], c.width);
    EXPECT_EQ(answer->structured["height"], c.height);
    EXPECT_DOUBLE_EQ(answer->structured["scale"].get<double>(), c.width / 3136.0);
    EXPECT_EQ(answer->blocks.at(0)["mimeType"], "image/png");
    const Decoded picture = decodePng(unbase64(answer->blocks.at(0)["data"]));
    EXPECT_EQ(picture.width, c.width);
    EXPECT_EQ(picture.height, c.height);
  }
}

// The pid plays two parts: it picks window 5 as the target, and it is handed to the source,
// exactly once.
TEST_F(Screenshot, MarksComeFromTheSourceForThePid) {
  std::vector<int32_t> asked;
  const mcp::MarksSource marks = [&](int32_t pid) {
    asked.push_back(pid);
    return std::vector<mcp::Mark>{{{20, 30, 40, 20}, "e1"}, {{60, 30, 40, 20}, "e2"}};
  };
  const mcp::ToolOutcome outcome = call({{"pid", 42}, {"marks", true}}, marks);
  const auto* answer = std::get_if<mcp::ToolAnswer>(&outcome);
  ASSERT_NE(answer, nullptr);
  EXPECT_EQ(asked, std::vector<int32_t>{42});
  EXPECT_EQ(answer->structured["marks"], 2);
  EXPECT_EQ(answer->structured["window"], 5);
}

// Bad arguments are refused before anything is grabbed, so the cleared log must stay empty.
// Displays count from 1, which makes 3 the first number out of range. The right display ends at x
// 300, so a rectangle starting there touches it without overlapping.
TEST_F(Screenshot, FailuresAreOneLineAndCaptureNothing) {
  struct Case {
    const char* name;
    json arguments;
    std::string line;
  };
  const std::vector<Case> cases = {
      {"no such display", {{"display", 3}}, "No display 3: there are 2 displays"},
      {"no such window", {{"window", 99}}, "No window 99: the windows tool lists the windows there are"},
      {"an application without a window", {{"pid", 7}}, "Application pid 7 shows no window on screen"},
      {"a rectangle off every display", {{"rect", {{"x", 300}, {"y", 0}, {"width", 10}, {"height", 10}}}},
       "The rectangle 300,0 10×10 lies outside every display"},
      {"an empty rectangle", {{"rect", {{"x", 0}, {"y", 0}, {"width", 0}, {"height", 10}}}},
       "\"rect\" must be an object of numbers {x, y, width, height}, width and height above 0"},
      {"two targets", {{"display", 1}, {"window", 5}}, "Give one of \"display\", \"window\" or \"rect\""},
      {"marks without a pid", {{"marks", true}}, "\"marks\" needs \"pid\": the application whose elements are marked"},
      {"marks without a source", {{"pid", 42}, {"marks", true}}, "Marks are not available in this server"},
      {"another format", {{"format", "gif"}}, "Invalid arguments for screenshot: \"format\" must be one of jpeg, png"},
      {"a fractional display", {{"display", 1.5}}, "Invalid arguments for screenshot: \"display\" must be an integer"},
      {"an edge too small", {{"maxEdge", 3}}, "Invalid arguments for screenshot: \"maxEdge\" must be at least 16"},
      {"a misspelt argument", {{"windowId", 5}}, "Invalid arguments for screenshot: unknown argument \"windowId\" (known: display, format, marks, maxEdge, original, pid, rect, window)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    desktop.capture.log.clear();
    const mcp::ToolOutcome outcome = call(c.arguments);
    const auto* failure = std::get_if<mcp::ToolFailure>(&outcome);
    ASSERT_NE(failure, nullptr);
    EXPECT_EQ(failure->line, c.line);
    EXPECT_TRUE(desktop.capture.log.empty());
  }
}

TEST_F(Screenshot, ACaptureThatFailsSaysWhy) {
  // Window 5 stays in the window list, so the lookup succeeds and the error arises in the grab
  // itself; its text follows a fixed prefix.
  desktop.capture.windowStills.clear();
  desktop.capture.grabError = "Window 5 is minimized or not mapped: there is nothing of it to show";
  const mcp::ToolOutcome outcome = call({{"window", 5}});
  ASSERT_TRUE(std::holds_alternative<mcp::ToolFailure>(outcome));
  EXPECT_EQ(std::get<mcp::ToolFailure>(outcome).line,
            "Could not capture: Window 5 is minimized or not mapped: there is nothing of it to show");
}

// A window is judged by the program its pid belongs to. A display or a rectangle could show other
// applications too, so with an allow list these are refused whatever they contain.
TEST_F(Screenshot, WithAllowedAppsOnlyTheirWindowsAreShown) {
  services.options.allowedApps = {"org.example.App"};
  desktop.programs[42] = "org.example.App";
  EXPECT_TRUE(std::holds_alternative<mcp::ToolAnswer>(call({{"window", 5}})));
  EXPECT_TRUE(std::holds_alternative<mcp::ToolAnswer>(call({{"pid", 42}})));
  for (const json& arguments : {json::object(), json{{"display", 1}}, json{{"rect", {{"x", 0}, {"y", 0}, {"width", 5}, {"height", 5}}}}}) {
    const mcp::ToolOutcome outcome = call(arguments);
    ASSERT_TRUE(std::holds_alternative<mcp::ToolFailure>(outcome)) << arguments.dump();
    EXPECT_NE(std::get<mcp::ToolFailure>(outcome).line.find("--allow-app"), std::string::npos);
  }
  services.options.allowedApps = {"org.example.Other"};
  desktop.capture.log.clear();
  const mcp::ToolOutcome outcome = call({{"window", 5}});
  ASSERT_TRUE(std::holds_alternative<mcp::ToolFailure>(outcome));
  EXPECT_NE(std::get<mcp::ToolFailure>(outcome).line.find("org.example.App (pid 42) is not allowed"), std::string::npos);
  EXPECT_TRUE(desktop.capture.log.empty());
}

// The whole answer is compared, so a `remedy` key on the passing check would fail the test. One
// failing check of two makes `problems` 1 and `ok` false.
TEST(Doctor, ReportsEachCheckAndARemedyOnlyForWhatFails) {
  memdesk::MemoryDesktop desktop;
  desktop.healthChecks = {{"display", true, "every tool", "DISPLAY=:5 opens", ""},
                          {"XTEST", false, "click", "the X server lacks it", "Start the X server with XTEST"}};
  mcp::Services services{[&] { return desktop.services(); }, {true, {"org.example.App"}, "zelk-screen"}, nullptr};
  mcp::CallContext context;
  const mcp::ToolOutcome outcome = mcp::doctorTools(services).at(0).call(json::object(), context);
  ASSERT_TRUE(std::holds_alternative<json>(outcome));
  EXPECT_EQ(std::get<json>(outcome),
            (json{{"ok", false},
                  {"problems", 1},
                  {"checks",
                   {{{"name", "display"}, {"ok", true}, {"usedFor", "every tool"}, {"detail", "DISPLAY=:5 opens"}},
                    {{"name", "XTEST"},
                     {"ok", false},
                     {"usedFor", "click"},
                     {"detail", "the X server lacks it"},
                     {"remedy", "Start the X server with XTEST"}}}},
                  {"server", {{"readOnly", true}, {"allowedApps", {"org.example.App"}}}}}));
}

}  // namespace
