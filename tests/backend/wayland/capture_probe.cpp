// A test driver of the screen-copy capture: records an output or a window of $WAYLAND_DISPLAY, with the
// outputs and windows read from sway ($SWAYSOCK, through swaymsg), and prints one JSON line per sample.
//
//   zelk-wayland-capture-probe (--display ID | --window ID) [--fps N] [--cursor] [--point X Y] [--seconds S]
//                              [--grab]
//
// IDs are sway's container ids (get_tree). Lines: {"event":"content",...}, {"event":"started"} or
// {"event":"refused","message"}, then per sample {"status","time"} with "width", "height" and "pixel"
// ([b,g,r,a] at --point, else the centre) for complete frames, {"event":"error","message"} when the stream
// stops by itself, and {"event":"stopped"} once a "stop" line, the end of standard input or --seconds
// stopped it. --grab prints one {"event":"grab"} line (the picture's fields, or "message") instead.
#include <nlohmann/json.hpp>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>

#include "platform/linux/wayland/capture.h"
#include "tests/backend/serial_thread.h"

namespace {

using json = nlohmann::json;

// Samples arrive through the serial queue while main and the standard input thread print as well,
// so the lock keeps each JSON line whole. std::endl flushes every line, which lets a reader on a
// pipe see it at once.
std::mutex printing;
void print(const json& line) {
  const std::lock_guard lock(printing);
  std::cout << line.dump() << std::endl;
}

// Runs swaymsg anew on each call and returns its parsed output. There is no value when the command
// can't be started or exits with an error; text that isn't JSON comes back as a discarded json
// value, since exceptions are turned off in the parse.
std::optional<json> swaymsg(const std::string& type) {
  FILE* pipe = popen(("swaymsg -r -t " + type).c_str(), "r");
  if (pipe == nullptr) return std::nullopt;
  std::string text;
  char chunk[65536];
  size_t read = 0;
  while ((read = fread(chunk, 1, sizeof chunk, pipe)) > 0) text.append(chunk, read);
  // pclose waits for the command to end, so it comes after the output has been read to its end;
  // otherwise a long reply could fill the pipe and block the command.
  if (pclose(pipe) != 0) return std::nullopt;
  return json::parse(text, nullptr, false);
}

// The node must have a "rect" with all four numbers, as the const lookup doesn't add missing keys.
platform::Rect rectOf(const json& node) {
  const json& r = node["rect"];
  return {r["x"].get<double>(), r["y"].get<double>(), r["width"].get<double>(), r["height"].get<double>()};
}

// Windows are the tree's nodes with a pid; outputs its nodes of type "output" (the scratchpad's left out).
class SwayWindows : public linuxbackend::CaptureWindows {
 public:
  std::vector<linuxbackend::OutputPlace> outputs() override {
    std::vector<linuxbackend::OutputPlace> places;
    if (auto tree = swaymsg("get_tree")) {
      for (const json& node : (*tree)["nodes"]) {
        if (node.value("type", "") != "output" || node.value("name", "").rfind("__", 0) == 0) continue;
        places.push_back({node["id"].get<uint32_t>(), node["name"].get<std::string>(), rectOf(node), 1});
      }
    }
    return places;
  }
  std::vector<platform::CaptureWindow> windows() override {
    std::vector<platform::CaptureWindow> found;
    if (auto tree = swaymsg("get_tree")) collect(*tree, found);
    return found;
  }
  // Searches a fresh listing, so a window that moved gives its current frame and one that has left
  // the tree gives no value.
  std::optional<linuxbackend::WindowPlace> frameOf(uint32_t id) override {
    for (const auto& window : windows()) {
      if (window.id == id) return linuxbackend::WindowPlace{window.frame, true};
    }
    return std::nullopt;
  }

 private:
  // Walks the tree depth first, listing a node before its children. Nodes without a pid aren't
  // listed but are still descended into, because windows can sit several containers deep, both
  // tiled and floating.
  static void collect(const json& node, std::vector<platform::CaptureWindow>& found) {
    if (node.contains("pid")) found.push_back({node["id"].get<uint32_t>(), rectOf(node)});
    for (const char* key : {"nodes", "floating_nodes"}) {
      if (node.contains(key)) {
        for (const json& child : node[key]) collect(child, found);
      }
    }
  }
};

// A negative coordinate means that none was given, so that axis uses the middle: for 1280 by 800
// the pixel is 640, 400. A point outside the picture leaves "pixel" out, and the size is still
// reported.
json describe(const platform::PixelBuffer& picture, int64_t pointX, int64_t pointY) {
  json line = {{"width", picture.width}, {"height", picture.height}};
  const int64_t x = pointX >= 0 ? pointX : picture.width / 2;
  const int64_t y = pointY >= 0 ? pointY : picture.height / 2;
  if (x < picture.width && y < picture.height) {
    // Rows are stepped by bytesPerRow rather than width * 4, since they may be padded at the end.
    const uint8_t* pixel = picture.pixels + y * picture.bytesPerRow + x * 4;
    line["pixel"] = {pixel[0], pixel[1], pixel[2], pixel[3]};
  }
  return line;
}

struct Printer : platform::StreamOutput {
  int64_t pointX = -1;
  int64_t pointY = -1;
  void didOutputSample(const platform::Sample& sample) override {
    json line = {{"time", sample.presentationTime.value}};
    if (sample.status) line["status"] = *sample.status;
    // Adds the picture's fields to the same line; a sample without a picture prints only its time
    // and, if present, its status.
    if (sample.picture) line.update(describe(*sample.picture, pointX, pointY));
    print(line);
  }
  // Only prints: finished stays false, so main goes on waiting for its time limit or its "stop"
  // line.
  void didStopWithError(const std::string& description) override {
    print({{"event", "error"}, {"message", description}});
  }
};

}  // namespace

int main(int argc, char** argv) {
  platform::ContentFilter filter;
  platform::StreamConfiguration configuration;
  Printer printer;
  double seconds = 0;
  bool grab = false;
  for (int i = 1; i < argc; ++i) {
    const std::string word = argv[i];
    // Takes the next argument and moves i past it, so the loop doesn't read it as an option. An
    // option at the end of the line gets 0.
    const auto value = [&] { return i + 1 < argc ? std::stod(argv[++i]) : 0; };
    if (word == "--display" || word == "--window") {
      filter.kind = word == "--window" ? platform::ContentFilter::Kind::window : platform::ContentFilter::Kind::display;
      filter.id = static_cast<uint32_t>(value());
    } else if (word == "--fps") {
      configuration.minimumFrameIntervalFps = static_cast<int32_t>(value());
    } else if (word == "--cursor") {
      configuration.showsCursor = true;
    } else if (word == "--point") {
      printer.pointX = static_cast<int64_t>(value());
      printer.pointY = static_cast<int64_t>(value());
    } else if (word == "--seconds") {
      seconds = value();
    } else if (word == "--grab") {
      grab = true;
    }
  }

  SwayWindows windows;
  linuxbackend::WaylandScreenCapture capture(windows);
  capture.shareableContent([](std::optional<platform::ShareableContent> content, std::optional<std::string> error) {
    json line = {{"event", "content"}};
    if (error) line["error"] = *error;
    if (content) {
      line["displays"] = json::array();
      for (const auto& display : content->displays)
        line["displays"].push_back({{"id", display.id}, {"width", display.width}, {"height", display.height}});
      line["windows"] = json::array();
      for (const auto& window : content->windows)
        line["windows"].push_back({{"id", window.id}, {"x", window.frame.x}, {"y", window.frame.y},
                                   {"width", window.frame.width}, {"height", window.frame.height}});
    }
    print(line);
  });

  if (grab) {
    const platform::Still still = capture.grab(filter);
    json line = {{"event", "grab"}};
    if (const auto* message = std::get_if<std::string>(&still)) {
      line["message"] = *message;
    } else {
      line.update(describe(*std::get<std::shared_ptr<const platform::PixelBuffer>>(still), printer.pointX,
                           printer.pointY));
    }
    print(line);
    return 0;
  }

  // Declared before the stream, so the queue that samples are delivered on outlives it.
  SerialThread queue;
  std::unique_ptr<platform::CaptureStream> stream = capture.makeStream(filter, configuration, printer);
  if (auto error = stream->addOutput(printer, queue.queue())) {
    print({{"event", "refused"}, {"message", *error}});
    return 1;
  }
  std::mutex mutex;
  std::condition_variable done;
  bool finished = false;
  // Notifying under the lock means main can't return from its wait, and go on to destroy the
  // condition variable, before notify_all is done.
  const auto signal = [&] {
    const std::lock_guard lock(mutex);
    finished = true;
    done.notify_all();
  };
  stream->startCapture([&](std::optional<std::string> error) {
    if (!error) {
      print({{"event", "started"}});
      return;
    }
    print({{"event", "refused"}, {"message", *error}});
    // A refusal arrives in a callback, which can't return from main, so the process ends here with
    // code 1. _Exit flushes no streams, but print has already flushed the line.
    std::_Exit(1);
  });
  const auto stop = [&] {
    stream->stopCapture([&](std::optional<std::string>) {
      print({{"event", "stopped"}});
      signal();
    });
  };
  if (seconds > 0) {
    std::unique_lock lock(mutex);
    // Only the stop callback sets finished, and stop hasn't been called yet, so this waits the
    // whole time; the predicate keeps a spurious wake-up from ending it early.
    done.wait_for(lock, std::chrono::duration<double>(seconds), [&] { return finished; });
    // The stop callback takes the same mutex through signal, so holding it across stop() would
    // deadlock if the callback ran on this thread.
    lock.unlock();
    stop();
  } else {
    // Without a positive --seconds, this thread reads standard input, ignoring other lines, while
    // main waits below. With one, standard input isn't read at all.
    std::thread([&] {
      std::string line;
      while (std::getline(std::cin, line) && line != "stop") {
      }
      stop();
    }).detach();
  }
  std::unique_lock lock(mutex);
  // The predicate also covers a stop callback that ran before this wait began, whose notification
  // would otherwise be missed.
  done.wait(lock, [&] { return finished; });
  lock.unlock();
  // Locals are destroyed in reverse order, so the mutex, the condition variable and the lambdas
  // would go before the stream. Resetting it here ends it while they still exist.
  stream.reset();
  return 0;
}
