/*
 * Opens a screen cast session with mutter over D-Bus, reads its video from PipeWire and keeps the
 * newest frame as packed BGRA pixels. Opening goes in a fixed order: create the session, choose a
 * monitor or window, subscribe to signals, start, wait for the node number, then connect a stream
 * to that node. Afterwards PipeWire's loop thread stores frames while the owner's thread collects
 * them with newest() and learns of the end through ended(). The two threads meet at one mutex,
 * which guards the latest frame and the reason for ending.
 */
#include "platform/linux/gnome/cast.h"

#include <pipewire/pipewire.h>
#include <spa/param/video/format-utils.h>
#include <spa/pod/builder.h>
#include <systemd/sd-bus.h>

#include <condition_variable>
#include <cstring>
#include <mutex>

#include "platform/linux/dbus.h"

namespace linuxbackend {
namespace {

using Clock = std::chrono::steady_clock;
constexpr uint64_t castCallTimeout = 2'000'000;
// The message in open() names this bound as 3 s, so the two change together.
constexpr auto streamBound = std::chrono::seconds(3);
constexpr const char* castService = "org.gnome.Mutter.ScreenCast";

// libpipewire's global state, set up once for the life of the process (it is never torn down: other threads
// of the process may still hold streams).
void pipewireOnce() {
  static std::once_flag once;
  std::call_once(once, [] { pw_init(nullptr, nullptr); });
}

struct ThreadLoopDelete {
  void operator()(pw_thread_loop* loop) const { pw_thread_loop_destroy(loop); }
};

// D-Bus work, including sessionClosed and streamAdded, runs on the thread that calls open() and
// ended(). The stream callbacks run on the PipeWire loop's thread.
class Cast : public GnomeCast {
 public:
  // The loop stops first, so that no callback runs on its thread while the stream, core and
  // context are taken down from the inside out. The loop itself is destroyed later, with its
  // member. Each step checks for null because open() may have failed halfway, and the session is
  // stopped only if one was created.
  ~Cast() override {
    if (loop_) pw_thread_loop_stop(loop_.get());
    if (stream_ != nullptr) pw_stream_destroy(stream_);
    if (core_ != nullptr) pw_core_disconnect(core_);
    if (context_ != nullptr) pw_context_destroy(context_);
    if (bus_ && !session_.empty())
      sd_bus_call_method(bus_.get(), castService, session_.c_str(), "org.gnome.Mutter.ScreenCast.Session", "Stop",
                         nullptr, nullptr, "");
  }

  // Returns false with *failure filled in at the first step that fails; what was made until then
  // stays in the members for the destructor. The failure pointer must not be null.
  bool open(uint64_t windowId, bool cursor, std::string* failure) {
    bus_ = openSessionBus(castCallTimeout);
    if (!bus_ || !awaitRunning(bus_.get(), castCallTimeout))
      return refuse(failure, "the session bus cannot be reached for mutter's screen cast");
    BusError error;
    sd_bus_message* raw = nullptr;
    if (sd_bus_call_method(bus_.get(), castService, "/org/gnome/Mutter/ScreenCast", castService, "CreateSession",
                           &error.error, &raw, "a{sv}", 0) < 0)
      return refuse(failure, "mutter's screen cast cannot be had", error);
    Message created(raw);
    const char* session = nullptr;
    if (sd_bus_message_read(created.get(), "o", &session) < 0) return refuse(failure, "mutter answered no session");
    // Copied, because the text read from a message belongs to that message and goes with it.
    session_ = session;
    // 0: the pointer left out, 1: drawn into the picture.
    const uint32_t cursorMode = cursor ? 1 : 0;
    raw = nullptr;
    // Window id 0 asks for a monitor, any other id for that window; both calls answer with the
    // path of a stream object.
    const int recorded =
        windowId == 0
            ? sd_bus_call_method(bus_.get(), castService, session_.c_str(), "org.gnome.Mutter.ScreenCast.Session",
                                 "RecordMonitor", &error.error, &raw, "sa{sv}", "", 1, "cursor-mode", "u", cursorMode)
            : sd_bus_call_method(bus_.get(), castService, session_.c_str(), "org.gnome.Mutter.ScreenCast.Session",
                                 "RecordWindow", &error.error, &raw, "a{sv}", 2, "window-id", "t", windowId,
                                 "cursor-mode", "u", cursorMode);
    if (recorded < 0) return refuse(failure, "mutter's screen cast refused the recording", error);
    Message stream(raw);
    const char* streamPath = nullptr;
    if (sd_bus_message_read(stream.get(), "o", &streamPath) < 0) return refuse(failure, "mutter answered no stream");
    // The stream tells its PipeWire node once the session has started.
    Slot added;
    // Subscribed before Start, since the node is announced once the session runs and a signal
    // missed here would leave the loop below waiting until its deadline. This slot is needed only
    // until open() returns.
    sd_bus_slot* slot = nullptr;
    if (sd_bus_match_signal(bus_.get(), &slot, castService, streamPath, "org.gnome.Mutter.ScreenCast.Stream",
                            "PipeWireStreamAdded", &Cast::streamAdded, this) < 0)
      return refuse(failure, "mutter's screen cast cannot be followed");
    added.reset(slot);
    // The session closes when what it records goes away (a window that closes).
    slot = nullptr;
    if (sd_bus_match_signal(bus_.get(), &slot, castService, session_.c_str(), "org.gnome.Mutter.ScreenCast.Session",
                            "Closed", &Cast::sessionClosed, this) < 0)
      return refuse(failure, "mutter's screen cast cannot be followed");
    // Kept as a member, unlike the slot above, so that ended() can still take in the closing
    // signal later.
    closedSlot_.reset(slot);
    if (sd_bus_call_method(bus_.get(), castService, session_.c_str(), "org.gnome.Mutter.ScreenCast.Session", "Start",
                           &error.error, nullptr, "") < 0)
      return refuse(failure, "mutter's screen cast did not start", error);
    const auto deadline = Clock::now() + streamBound;
    // The node is set by streamAdded, which runs inside sd_bus_process. A positive result means
    // that something was handled and more may be queued, so the loop goes round without sleeping;
    // at 0 it sleeps for no longer than what is left of the bound.
    while (!node_) {
      const int progressed = sd_bus_process(bus_.get(), nullptr);
      if (progressed < 0) return refuse(failure, "the session bus went away during mutter's screen cast");
      if (progressed > 0) continue;
      const auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - Clock::now()).count();
      if (left <= 0) return refuse(failure, "mutter's screen cast gave no stream within 3 s");
      sd_bus_wait(bus_.get(), static_cast<uint64_t>(left));
    }
    return connectStream(failure);
  }

  // Waits for a frame numbered above `after`, for the end of the cast or for the deadline; a
  // deadline already past makes it a plain check. Frames in between are not kept: with `after` at
  // 4 and the latest at 7, the caller gets 7.
  bool newest(uint64_t after, Clock::time_point deadline, Frame* frame) override {
    std::unique_lock<std::mutex> hold(lock_);
    if (!arrived_.wait_until(hold, deadline, [&] { return latest_.sequence > after || ended_.has_value(); }))
      return false;
    // An ended cast wakes the wait too, but a newer frame that came before the end is still handed
    // out.
    if (latest_.sequence <= after) return false;
    *frame = latest_;
    return true;
  }

  // Must be called from the thread that uses the bus.
  std::optional<std::string> ended() override {
    // Takes in what mutter said meanwhile, without waiting.
    while (bus_ && sd_bus_process(bus_.get(), nullptr) > 0) {
    }
    // Taken only after the bus has been drained: sessionClosed locks the same mutex from within
    // sd_bus_process and would deadlock if it were held there.
    std::lock_guard<std::mutex> hold(lock_);
    return ended_;
  }

 private:
  // Returns false so that a failing step can report and leave in one statement.
  static bool refuse(std::string* failure, const std::string& line) {
    *failure = line;
    return false;
  }
  static bool refuse(std::string* failure, const std::string& line, const BusError& error) {
    return refuse(failure, line + (error.error.message != nullptr ? std::string(": ") + error.error.message : ""));
  }

  static int sessionClosed(sd_bus_message*, void* self, sd_bus_error*) {
    Cast& cast = *static_cast<Cast*>(self);
    std::lock_guard<std::mutex> hold(cast.lock_);
    // The first reason stands, whether it came from the bus or from PipeWire.
    if (!cast.ended_) cast.ended_ = "mutter closed the screen cast";
    cast.arrived_.notify_all();
    return 0;
  }

  // A message that cannot be read leaves the node unset, and open() goes on waiting.
  static int streamAdded(sd_bus_message* message, void* self, sd_bus_error*) {
    uint32_t node = 0;
    if (sd_bus_message_read(message, "u", &node) >= 0) static_cast<Cast*>(self)->node_ = node;
    return 0;
  }

  bool connectStream(std::string* failure) {
    pipewireOnce();
    loop_.reset(pw_thread_loop_new("zelk-screen-cast", nullptr));
    if (!loop_) return refuse(failure, "PipeWire cannot be used");
    context_ = pw_context_new(pw_thread_loop_get_loop(loop_.get()), nullptr, 0);
    if (context_ == nullptr) return refuse(failure, "PipeWire cannot be used");
    if (pw_thread_loop_start(loop_.get()) < 0) return refuse(failure, "PipeWire cannot be used");
    // The loop's thread is already running, so PipeWire objects may be made from this thread only
    // under the loop's lock.
    pw_thread_loop_lock(loop_.get());
    const bool connected = connectLocked();
    pw_thread_loop_unlock(loop_.get());
    if (!connected)
      return refuse(failure, "PipeWire cannot be reached (its socket in XDG_RUNTIME_DIR): mutter's screen cast needs it");
    return true;
  }

  // Called with the loop locked. On failure the core or stream made so far stays in its member,
  // and the destructor releases it.
  bool connectLocked() {
    core_ = pw_context_connect(context_, nullptr, 0);
    if (core_ == nullptr) return false;
    stream_ = pw_stream_new(core_, "zelk-screen",
                            pw_properties_new(PW_KEY_MEDIA_TYPE, "Video", PW_KEY_MEDIA_CATEGORY, "Capture",
                                              PW_KEY_MEDIA_ROLE, "Screen", nullptr));
    if (stream_ == nullptr) return false;
    // Static because the stream keeps a pointer to the table rather than a copy, so it must
    // outlive the stream.
    static const pw_stream_events events = [] {
      pw_stream_events table{};
      table.version = PW_VERSION_STREAM_EVENTS;
      table.state_changed = &Cast::stateChanged;
      table.param_changed = &Cast::paramChanged;
      table.process = &Cast::process;
      return table;
    }();
    pw_stream_add_listener(stream_, &listener_, &events, this);
    uint8_t storage[1024];
    spa_pod_builder builder = SPA_POD_BUILDER_INIT(storage, sizeof(storage));
    // The first value of each is the preference and the other two are the limits, so a window of
    // another size still matches. The slowest rate of 0/1 admits a stream without a fixed rate.
    const spa_rectangle size{1280, 800}, smallest{1, 1}, largest{16384, 16384};
    const spa_fraction rate{30, 1}, slowest{0, 1}, fastest{1000, 1};
    const spa_pod* params[1];
    // The first format in the enumeration is the default and is then repeated among the choices,
    // which makes five entries for four formats. take() converts just these four, so a format
    // added here needs handling there.
    params[0] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
        &builder, SPA_TYPE_OBJECT_Format, SPA_PARAM_EnumFormat, SPA_FORMAT_mediaType, SPA_POD_Id(SPA_MEDIA_TYPE_video),
        SPA_FORMAT_mediaSubtype, SPA_POD_Id(SPA_MEDIA_SUBTYPE_raw), SPA_FORMAT_VIDEO_format,
        SPA_POD_CHOICE_ENUM_Id(5, SPA_VIDEO_FORMAT_BGRx, SPA_VIDEO_FORMAT_BGRx, SPA_VIDEO_FORMAT_BGRA,
                               SPA_VIDEO_FORMAT_RGBx, SPA_VIDEO_FORMAT_RGBA),
        SPA_FORMAT_VIDEO_size, SPA_POD_CHOICE_RANGE_Rectangle(&size, &smallest, &largest), SPA_FORMAT_VIDEO_framerate,
        SPA_POD_CHOICE_RANGE_Fraction(&rate, &slowest, &fastest)));
    // Mapped buffers are what gives take() a data pointer to read.
    const auto flags = static_cast<pw_stream_flags>(PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_MAP_BUFFERS);
    return pw_stream_connect(stream_, PW_DIRECTION_INPUT, *node_, flags, params, 1) == 0;
  }

  // Losing the connection counts as the end as much as an error does; the other states are passed
  // over. Waiters are woken so that newest() need not sit out its deadline.
  static void stateChanged(void* self, pw_stream_state, pw_stream_state state, const char* error) {
    Cast& cast = *static_cast<Cast*>(self);
    if (state != PW_STREAM_STATE_ERROR && state != PW_STREAM_STATE_UNCONNECTED) return;
    std::lock_guard<std::mutex> hold(cast.lock_);
    if (!cast.ended_)
      cast.ended_ = std::string("mutter's screen cast ended") + (error != nullptr ? std::string(": ") + error : "");
    cast.arrived_.notify_all();
  }

  // Runs when the format is agreed, and again if it changes; take() reads frames by the format and
  // size stored here. A null param, which clears the format, is ignored.
  static void paramChanged(void* self, uint32_t id, const spa_pod* param) {
    Cast& cast = *static_cast<Cast*>(self);
    if (param == nullptr || id != SPA_PARAM_Format) return;
    spa_video_info_raw info{};
    if (spa_format_video_raw_parse(param, &info) < 0) return;
    cast.format_ = info.format;
    cast.size_ = info.size;
    // Plain memory, mapped: a headless shell has no other buffers to give.
    uint8_t storage[256];
    spa_pod_builder builder = SPA_POD_BUILDER_INIT(storage, sizeof(storage));
    const spa_pod* params[1];
    // The value is a bit mask of buffer types, one bit for each type accepted, not a type number.
    params[0] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
        &builder, SPA_TYPE_OBJECT_ParamBuffers, SPA_PARAM_Buffers, SPA_PARAM_BUFFERS_dataType,
        SPA_POD_Int((1 << SPA_DATA_MemPtr) | (1 << SPA_DATA_MemFd))));
    pw_stream_update_params(cast.stream_, params, 1);
  }

  static void process(void* self) {
    Cast& cast = *static_cast<Cast*>(self);
    pw_buffer* buffer = nullptr;
    // Only the newest of the buffers waiting matters.
    while (pw_buffer* next = pw_stream_dequeue_buffer(cast.stream_)) {
      // An older buffer goes straight back, or the stream would run out of buffers to fill. With
      // three waiting, the first two are returned unread and the third is taken.
      if (buffer != nullptr) pw_stream_queue_buffer(cast.stream_, buffer);
      buffer = next;
    }
    if (buffer == nullptr) return;
    cast.take(*buffer->buffer);
    pw_stream_queue_buffer(cast.stream_, buffer);
  }

  // Looks at the first data block alone, which holds the whole picture in these packed four-byte
  // formats.
  void take(const spa_buffer& buffer) {
    if (buffer.n_datas < 1 || buffer.datas[0].data == nullptr || buffer.datas[0].chunk == nullptr) return;
    const spa_data& data = buffer.datas[0];
    // A frame whose content did not change (a cursor update alone) comes without a size.
    if (data.chunk->size == 0 || (data.chunk->flags & SPA_CHUNK_FLAG_CORRUPTED) != 0) return;
    const spa_meta_header* header =
        static_cast<const spa_meta_header*>(spa_buffer_find_meta_data(&buffer, SPA_META_Header, sizeof(spa_meta_header)));
    // The header is optional; a buffer without one is judged by its chunk flags alone.
    if (header != nullptr && (header->flags & SPA_META_HEADER_FLAG_CORRUPTED) != 0) return;
    const auto stride = static_cast<uint32_t>(data.chunk->stride);
    const uint32_t width = size_.width;
    const uint32_t height = size_.height;
    // Rows may be padded, never short; a buffer smaller than the size it was agreed at is not read.
    if (width == 0 || height == 0 || stride < width * 4 || data.maxsize < data.chunk->offset ||
        static_cast<uint64_t>(stride) * height > data.maxsize - data.chunk->offset)
      return;
    Frame frame;
    frame.width = width;
    frame.height = height;
    // The copy drops row padding: at width 1366 a row takes 5464 bytes, even if the source rows
    // lie 5504 apart.
    frame.stride = width * 4;
    frame.pixels.resize(static_cast<size_t>(frame.stride) * height);
    const auto* source = static_cast<const uint8_t*>(data.data) + data.chunk->offset;
    // Everything leaves here as BGRA. RGBx bytes 10 20 30 00 become 30 20 10 FF: red and blue
    // change places, and the unused fourth byte becomes full alpha.
    const bool rgb = format_ == SPA_VIDEO_FORMAT_RGBx || format_ == SPA_VIDEO_FORMAT_RGBA;
    const bool opaque = format_ == SPA_VIDEO_FORMAT_BGRx || format_ == SPA_VIDEO_FORMAT_RGBx;
    for (uint32_t row = 0; row < height; ++row) {
      const uint8_t* from = source + static_cast<size_t>(row) * stride;
      uint8_t* to = frame.pixels.data() + static_cast<size_t>(row) * frame.stride;
      std::memcpy(to, from, frame.stride);
      // BGRA is already in the final layout, so the row copy was enough.
      if (!rgb && !opaque) continue;
      for (uint32_t x = 0; x < width; ++x) {
        uint8_t* pixel = to + x * 4;
        if (rgb) std::swap(pixel[0], pixel[2]);
        if (opaque) pixel[3] = 0xFF;
      }
    }
    // Locked only to publish, so a caller of newest() does not wait for the pixel conversion.
    std::lock_guard<std::mutex> hold(lock_);
    frame.sequence = latest_.sequence + 1;
    latest_ = std::move(frame);
    arrived_.notify_all();
  }

  // Declared before the slot, so that it is destroyed after it.
  Bus bus_;
  Slot closedSlot_;
  std::string session_;
  std::optional<uint32_t> node_;
  std::unique_ptr<pw_thread_loop, ThreadLoopDelete> loop_;
  pw_context* context_ = nullptr;
  pw_core* core_ = nullptr;
  pw_stream* stream_ = nullptr;
  // Linked into the stream's listener list, so it must live as long as the stream.
  spa_hook listener_{};
  // Format and size are used by the stream callbacks alone and are therefore not under the lock.
  uint32_t format_ = SPA_VIDEO_FORMAT_BGRx;
  spa_rectangle size_{0, 0};
  // Guards latest_ and ended_; arrived_ is signalled when either changes.
  std::mutex lock_;
  std::condition_variable arrived_;
  Frame latest_;
  std::optional<std::string> ended_;
};

}  // namespace

// The caller owns the result. Null means failure, with the reason in *failure.
GnomeCast* openGnomeCast(uint64_t windowId, bool cursor, std::string* failure) {
  auto cast = std::make_unique<Cast>();
  if (!cast->open(windowId, cursor, failure)) return nullptr;
  return cast.release();
}

}  // namespace linuxbackend
