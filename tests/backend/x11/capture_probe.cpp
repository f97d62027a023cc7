// A test driver of the X11 capture: records a display or a window of $DISPLAY through the installed
// platform and prints one JSON line per sample, so that desktop tests can look at what the capture delivers.
//
//   zelk-capture-probe (--display ID | --window ID) [--fps N] [--depth N] [--cursor] [--point X Y]
//                      [--region X Y W H]
//
// Lines: {"event":"content",...} (the shareable content), {"event":"started"} or {"event":"refused",
// "message"}, then per sample {"status","width","height","pixel":[b,g,r,a],"time"} (the picture's fields
// only for complete frames; the pixel at --point, else the centre; "colours", the number of different
// colours inside --region), {"event":"error","message"} when the
// stream stops by itself, and {"event":"stopped"} once a "stop" line (or the end of standard input) has
// stopped the stream.
#include <array>
#include <condition_variable>
#include <functional>
#include <iostream>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "cli/output.h"
#include "platform/linux/backend.h"
#include "platform/platform.h"
#include "tests/backend/serial_thread.h"

namespace {

struct Printer : platform::StreamOutput {
  int64_t pointX = -1;
  int64_t pointY = -1;
  std::array<int64_t, 4> region{0, 0, 0, 0};
  bool stoppedByItself = false;

  void didOutputSample(const platform::Sample& sample) override {
    json line = {{"valid", sample.valid}, {"time", sample.presentationTime.value}};
    if (sample.status) line["status"] = *sample.status;
    if (const auto& picture = sample.picture) {
      line["width"] = picture->width;
      line["height"] = picture->height;
      const int64_t x = pointX >= 0 ? pointX : picture->width / 2;
      const int64_t y = pointY >= 0 ? pointY : picture->height / 2;
      if (x < picture->width && y < picture->height) {
        const uint8_t* pixel = picture->pixels + y * picture->bytesPerRow + x * 4;
        line["pixel"] = {pixel[0], pixel[1], pixel[2], pixel[3]};
      }
      if (region[2] > 0) {
        std::set<uint32_t> colours;
        for (int64_t y = std::max<int64_t>(0, region[1]); y < std::min<int64_t>(picture->height, region[1] + region[3]); ++y) {
          for (int64_t x = std::max<int64_t>(0, region[0]); x < std::min<int64_t>(picture->width, region[0] + region[2]); ++x) {
            const uint8_t* pixel = picture->pixels + y * picture->bytesPerRow + x * 4;
            colours.insert(pixel[0] | pixel[1] << 8 | pixel[2] << 16);
          }
        }
        line["colours"] = colours.size();
      }
    }
    emit(line);
  }
  void didStopWithError(const std::string& description) override {
    stoppedByItself = true;
    emit({{"event", "error"}, {"message", description}});
  }
};

}  // namespace

int main(int argc, char** argv) {
  platform::install(linuxbackend::makePlatform());
  platform::ContentFilter filter;
  platform::StreamConfiguration configuration;
  Printer printer;
  for (int i = 1; i < argc; ++i) {
    const std::string word = argv[i];
    const auto value = [&] { return i + 1 < argc ? std::stoll(argv[++i]) : 0; };
    if (word == "--display") {
      filter.kind = platform::ContentFilter::Kind::display;
      filter.id = static_cast<uint32_t>(value());
    } else if (word == "--window") {
      filter.kind = platform::ContentFilter::Kind::window;
      filter.id = static_cast<uint32_t>(value());
    } else if (word == "--fps") {
      configuration.minimumFrameIntervalFps = static_cast<int32_t>(value());
    } else if (word == "--depth") {
      configuration.queueDepth = static_cast<int>(value());
    } else if (word == "--cursor") {
      configuration.showsCursor = true;
    } else if (word == "--point") {
      printer.pointX = value();
      printer.pointY = value();
    } else if (word == "--region") {
      for (int64_t& each : printer.region) each = value();
    }
  }

  platform::screenCapture().shareableContent(
      [](std::optional<platform::ShareableContent> content, std::optional<std::string> error) {
        json line = {{"event", "content"}};
        if (error) line["error"] = *error;
        if (content) {
          line["displays"] = json::array();
          for (const auto& display : content->displays) {
            line["displays"].push_back({{"id", display.id}, {"width", display.width}, {"height", display.height}});
          }
          line["windows"] = json::array();
          for (const auto& window : content->windows) {
            line["windows"].push_back({{"id", window.id},
                                       {"x", window.frame.x},
                                       {"y", window.frame.y},
                                       {"width", window.frame.width},
                                       {"height", window.frame.height}});
          }
        }
        emit(line);
      });

  SerialThread queue;
  std::unique_ptr<platform::CaptureStream> stream = platform::screenCapture().makeStream(filter, configuration, printer);
  if (auto error = stream->addOutput(printer, queue.queue())) {
    emit({{"event", "refused"}, {"message", *error}});
    return 1;
  }
  std::mutex mutex;
  std::condition_variable done;
  bool finished = false;
  bool refused = false;
  const auto signal = [&] {
    std::lock_guard lock(mutex);
    finished = true;
    done.notify_all();
  };
  stream->startCapture([&](std::optional<std::string> error) {
    if (error) {
      emit({{"event", "refused"}, {"message", *error}});
      refused = true;
      signal();
    } else {
      emit({{"event", "started"}});
    }
  });
  std::thread reader([&] {
    std::string line;
    while (std::getline(std::cin, line) && line != "stop") {
    }
    stream->stopCapture([&](std::optional<std::string>) {
      emit({{"event", "stopped"}});
      signal();
    });
  });
  {
    std::unique_lock lock(mutex);
    done.wait(lock, [&] { return finished; });
  }
  if (refused) std::_Exit(1);  // the reader still waits on standard input
  reader.join();
  stream.reset();
  platform::uninstall();
  return 0;
}
