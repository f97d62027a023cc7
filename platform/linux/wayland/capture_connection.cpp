/*
 * Keeps one client connection to the Wayland compositor and the globals that screen copying needs:
 * shared memory, the copy manager and the outputs. open() binds them from the registry's events;
 * later events reach the same listeners through dispatch() or dispatchPending(). Listeners get the
 * connection or an Output as a raw pointer, so neither may move while its proxy lives. failure()
 * tells a broken connection from a silent compositor. No lock guards this state, so only one
 * thread at a time may use it.
 */
#include "platform/linux/wayland/capture_connection.h"

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/linux/wayland/dispatch.h"
#include "wlr-screencopy-unstable-v1-client-protocol.h"

namespace linuxbackend {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Opening reads the globals, then the names of the outputs bound: two round trips, each this long at most.
constexpr auto openBound = 2s;
// A compositor silent this long is pinged; one that leaves the ping unanswered this long has hung.
constexpr auto quietBeforePing = 1s;
// Together with quietBeforePing, a hang is reported at the earliest a little over 4 s after the
// last event: more than 1 s of quiet, then more than 3 s without the answer.
constexpr auto pingBound = 3s;

// Upper limits: a global is bound at the lower of this and the version offered, since binding
// above the offer is a protocol error. An offer of 1 gives 1, an offer of 5 gives 3.
constexpr uint32_t screencopyVersionWanted = 3;
constexpr uint32_t outputVersionWanted = 4;  // the first with the output's name

// libwayland aborts when an event arrives whose listener slot is null, so unused events need empty
// handlers too.
void ignoreGeometry(void*, wl_output*, int32_t, int32_t, int32_t, int32_t, int32_t, const char*, const char*,
                    int32_t) {}
void ignoreMode(void*, wl_output*, uint32_t, int32_t, int32_t, int32_t) {}
void ignoreDone(void*, wl_output*) {}
void ignoreScale(void*, wl_output*, int32_t) {}
void ignoreDescription(void*, wl_output*, const char*) {}

}  // namespace

// The proxies have to go while the display still exists, hence here in the body, before the
// members are destroyed. The last flush sends the requests this queued.
CaptureConnection::~CaptureConnection() {
  if (!display_) return;
  if (ping_ != nullptr) wl_callback_destroy(ping_);
  for (auto& output : outputs_) {
    if (output->version >= WL_OUTPUT_RELEASE_SINCE_VERSION) {
      wl_output_release(output->proxy);
    } else {
      wl_output_destroy(output->proxy);
    }
  }
  if (screencopy_ != nullptr) zwlr_screencopy_manager_v1_destroy(screencopy_);
  if (shm_ != nullptr) wl_shm_destroy(shm_);
  if (registry_ != nullptr) wl_registry_destroy(registry_);
  wl_display_flush(display_.get());
}

std::optional<std::string> CaptureConnection::open() {
  display_.reset(wl_display_connect(nullptr));
  if (!display_) return "Cannot connect to the Wayland compositor: " + std::string(std::strerror(errno));
  static const wl_registry_listener registryListener{global, globalRemove};
  registry_ = wl_display_get_registry(display_.get());
  wl_registry_add_listener(registry_, &registryListener, this);
  // The globals, then the names of the outputs just bound.
  if (!roundtrip(display_.get(), openBound) || !roundtrip(display_.get(), openBound)) return compositorSilentLine;
  if (screencopy_ == nullptr) return "The Wayland compositor offers no screen copy (wlr-screencopy)";
  if (shm_ == nullptr) return "The Wayland compositor offers no shared memory";
  lastHeard_ = Clock::now();
  // global() set this for each output found while opening; only later changes are to be reported.
  outputsChanged_ = false;
  return std::nullopt;
}

void CaptureConnection::global(void* data, wl_registry* registry, uint32_t name, const char* interface,
                               uint32_t version) {
  auto& self = *static_cast<CaptureConnection*>(data);
  const std::string_view kind = interface;
  if (kind == wl_shm_interface.name && self.shm_ == nullptr) {
    self.shm_ = static_cast<wl_shm*>(wl_registry_bind(registry, name, &wl_shm_interface, 1));
  } else if (kind == zwlr_screencopy_manager_v1_interface.name && self.screencopy_ == nullptr) {
    self.screencopyVersion_ = std::min(version, screencopyVersionWanted);
    self.screencopy_ = static_cast<zwlr_screencopy_manager_v1*>(
        wl_registry_bind(registry, name, &zwlr_screencopy_manager_v1_interface, self.screencopyVersion_));
  } else if (kind == wl_output_interface.name) {
    static const wl_output_listener outputListener{ignoreGeometry, ignoreMode,        ignoreDone, ignoreScale,
                                                   outputName,     ignoreDescription};
    // Allocated on its own because the listener keeps its address: growing outputs_ moves the
    // pointers, not the outputs.
    auto output = std::make_unique<Output>();
    output->global = name;
    output->version = std::min(version, outputVersionWanted);
    output->proxy = static_cast<wl_output*>(wl_registry_bind(registry, name, &wl_output_interface, output->version));
    wl_output_add_listener(output->proxy, &outputListener, output.get());
    self.outputs_.push_back(std::move(output));
    self.outputsChanged_ = true;
  }
}

void CaptureConnection::globalRemove(void* data, wl_registry*, uint32_t name) {
  auto& self = *static_cast<CaptureConnection*>(data);
  for (auto& output : self.outputs_) {
    if (output->global != name) continue;
    output->removed = true;  // the proxy stays until the connection closes: a frame may still name it
    self.outputsChanged_ = true;
  }
}

void CaptureConnection::outputName(void* data, wl_output*, const char* name) {
  static_cast<Output*>(data)->name = name;
}

// Null when no output can be told to be the one meant. The result stays valid as long as the
// connection, since entries are marked removed and not erased.
const CaptureConnection::Output* CaptureConnection::output(const std::string& name) const {
  for (const auto& output : outputs_) {
    if (!output->removed && output->name == name) return output.get();
  }
  // A compositor older than output names has nothing to tell its outputs apart by: only one can be meant.
  const bool named = std::any_of(outputs_.begin(), outputs_.end(), [](const auto& o) { return !o->name.empty(); });
  if (!named && outputs_.size() == 1 && !outputs_.front()->removed) return outputs_.front().get();
  return nullptr;
}

bool CaptureConnection::hasOutput() const {
  return std::any_of(outputs_.begin(), outputs_.end(), [](const auto& o) { return !o->removed; });
}

// Reading clears the flag, so several changes between two calls are reported as one.
bool CaptureConnection::takeOutputsChanged() {
  const bool changed = outputsChanged_;
  outputsChanged_ = false;
  return changed;
}

// Runs the listeners of events already queued, without reading the socket. Negative means the
// connection failed.
int CaptureConnection::dispatchPending() {
  const int count = wl_display_dispatch_pending(display_.get());
  if (count > 0) lastHeard_ = Clock::now();
  return count;
}

// True both when `done` holds and when the wait ran out on a working connection, so the caller
// must check its condition again; false means the connection failed. A wait of 0 makes one pass
// without blocking.
bool CaptureConnection::dispatch(std::chrono::milliseconds wait, const std::function<bool()>& done) {
  wl_display* display = display_.get();
  if (display == nullptr) return false;
  const auto deadline = Clock::now() + wait;
  while (true) {
    if (dispatchPending() < 0) return false;
    if (done && done()) return true;
    // A full socket (EAGAIN) is sent on a later call; anything else is a broken connection.
    if (wl_display_flush(display) < 0 && errno != EAGAIN) return false;
    // After a successful prepare, each path must either read or cancel, or other readers of this
    // display would block.
    if (wl_display_prepare_read(display) != 0) continue;  // events came in meanwhile: dispatch them first
    // Rounded up, so that 0.4 ms left polls for 1 ms instead of spinning at 0. The floor of 0
    // below matters because a negative timeout makes poll wait without end.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    pollfd watched{wl_display_get_fd(display), POLLIN, 0};
    const int ready = poll(&watched, 1, static_cast<int>(std::max<int64_t>(0, left.count())));
    if (ready > 0) {
      // This only queues the events; their listeners run in dispatchPending() below.
      if (wl_display_read_events(display) < 0) return false;
    } else {
      wl_display_cancel_read(display);
      if (ready < 0 && errno != EINTR) return false;
    }
    if (dispatchPending() < 0) return false;
    if (done && done()) return true;
    if (Clock::now() >= deadline) return wl_display_get_error(display) == 0;
  }
}

void CaptureConnection::flush() {
  if (display_) wl_display_flush(display_.get());
}

void CaptureConnection::pinged(void* data, wl_callback* callback, uint32_t) {
  auto& self = *static_cast<CaptureConnection*>(data);
  // A sync callback fires once. Clearing the pointer lets failure() send another ping after the
  // next quiet spell.
  wl_callback_destroy(callback);
  self.ping_ = nullptr;
  self.lastHeard_ = Clock::now();
}

// Sends or judges a ping but dispatches nothing, so the caller has to dispatch between calls for
// an answer to be noticed.
std::optional<std::string> CaptureConnection::failure() {
  if (!display_ || wl_display_get_error(display_.get()) != 0) return compositorLostLine;
  const auto now = Clock::now();
  if (ping_ != nullptr) {
    if (now - pingSent_ > pingBound) return compositorSilentLine;
  } else if (now - lastHeard_ > quietBeforePing) {
    static const wl_callback_listener pingListener{pinged};
    ping_ = wl_display_sync(display_.get());
    wl_callback_add_listener(ping_, &pingListener, this);
    pingSent_ = now;
    wl_display_flush(display_.get());
  }
  return std::nullopt;
}

}  // namespace linuxbackend
