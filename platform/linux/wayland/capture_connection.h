#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/linux/wayland/client.h"

struct zwlr_screencopy_manager_v1;

namespace linuxbackend {

// How a capture ends when its connection broke, or when the compositor stopped answering.
inline constexpr char compositorLostLine[] = "The connection to the Wayland compositor was lost";
inline constexpr char compositorSilentLine[] = "The Wayland compositor stopped answering";

// A capture's own connection to $WAYLAND_DISPLAY, with the globals a capture uses: shared memory, the
// screen-copy manager, and the outputs with their names. Every wait is bounded. Used by one thread only.
class CaptureConnection {
 public:
  struct Output {
    wl_output* proxy = nullptr;
    uint32_t global = 0;  // the registry's name of the global
    uint32_t version = 0;
    std::string name;     // empty until the compositor names it (wl_output version 4)
    bool removed = false;
  };

  CaptureConnection() = default;
  ~CaptureConnection();
  CaptureConnection(const CaptureConnection&) = delete;
  CaptureConnection& operator=(const CaptureConnection&) = delete;

  // Connects and reads the globals and the outputs' names; an error description when there is no
  // compositor, or it offers no screen copy.
  std::optional<std::string> open();

  wl_shm* shm() const { return shm_; }
  zwlr_screencopy_manager_v1* screencopy() const { return screencopy_; }
  uint32_t screencopyVersion() const { return screencopyVersion_; }
  // The output of that name; the only output when the compositor names none. Null when there is none.
  const Output* output(const std::string& name) const;
  bool hasOutput() const;
  // Whether an output came or went since the last call.
  bool takeOutputsChanged();

  // Sends what is queued, then dispatches what arrives until `done` holds or `wait` passed (zero: only
  // what has arrived already). False once the connection is lost.
  bool dispatch(std::chrono::milliseconds wait, const std::function<bool()>& done = {});
  // Sends what is queued without waiting.
  void flush();
  // Why the connection cannot go on (lost, or a ping unanswered for too long), or nothing. Pings the
  // compositor after it has been silent for a while, so that a hung compositor is found while idle.
  std::optional<std::string> failure();

 private:
  struct DisplayClose {
    void operator()(wl_display* display) const { wl_display_disconnect(display); }
  };

  int dispatchPending();
  static void global(void* data, wl_registry* registry, uint32_t name, const char* interface, uint32_t version);
  static void globalRemove(void* data, wl_registry* registry, uint32_t name);
  static void outputName(void* data, wl_output* output, const char* name);
  static void pinged(void* data, wl_callback* callback, uint32_t serial);

  std::unique_ptr<wl_display, DisplayClose> display_;
  wl_registry* registry_ = nullptr;
  wl_shm* shm_ = nullptr;
  zwlr_screencopy_manager_v1* screencopy_ = nullptr;
  uint32_t screencopyVersion_ = 0;
  std::vector<std::unique_ptr<Output>> outputs_;
  bool outputsChanged_ = false;
  wl_callback* ping_ = nullptr;
  std::chrono::steady_clock::time_point lastHeard_;
  std::chrono::steady_clock::time_point pingSent_;
};

}  // namespace linuxbackend
