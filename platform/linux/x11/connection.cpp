#include "platform/linux/x11/connection.h"

#include <sys/socket.h>
#include <xcb/randr.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>

#include "platform/rounding.h"

namespace linuxbackend {
namespace {

using namespace std::chrono_literals;

// A server answers the connection set-up and a round trip in milliseconds; one that takes seconds counts
// as gone (a busy machine stays far below these).
constexpr auto connectBound = 3s;
constexpr auto replyBound = 3s;

// Why xcb_connect failed, from its error code and the errno it left.
std::string connectFailure(int code, int error) {
  switch (code) {
    case XCB_CONN_CLOSED_PARSE_ERR:
      return "the display name cannot be read";
    case XCB_CONN_CLOSED_INVALID_SCREEN:
      return "the display has no such screen";
    case XCB_CONN_CLOSED_MEM_INSUFFICIENT:
      return "out of memory";
    default:
      break;
  }
  if (error == ENOENT || error == ECONNREFUSED) return "no X server listens there";
  // The server closed the connection during set-up: most often it refused our authorization.
  return "the server refused the connection";
}

}  // namespace

int32_t roundedWithin(double value, int32_t low, int32_t high) {
  if (std::isnan(value)) value = 0;
  return static_cast<int32_t>(
      platform::roundedToInteger(std::clamp(value, static_cast<double>(low), static_cast<double>(high))));
}

int16_t protocolCoordinate(double value) { return static_cast<int16_t>(roundedWithin(value, INT16_MIN, INT16_MAX)); }

uint16_t protocolLength(double value) { return static_cast<uint16_t>(roundedWithin(value, 1, UINT16_MAX)); }

// Shuts the connection's socket down when a marked stretch of round trips outlasts its bound: xcb's own
// waits have none, and a shut socket ends each of them with a connection error.
class X11Connection::Watchdog {
 public:
  explicit Watchdog(int descriptor) : descriptor_(descriptor), thread_([this] { run(); }) {}
  ~Watchdog() {
    {
      const std::lock_guard<std::mutex> hold(mutex_);
      stopping_ = true;
    }
    changed_.notify_one();
    thread_.join();
  }
  // Every new stretch starts the bound afresh: a server that keeps answering is never cut off.
  void enter() {
    const std::lock_guard<std::mutex> hold(mutex_);
    ++depth_;
    deadline_ = std::chrono::steady_clock::now() + replyBound;
    // A watchdog that waits for an earlier deadline reads this one when it wakes: only an idle one needs
    // waking, so that a capture's stretch at every frame costs no thread switch.
    if (idle_) changed_.notify_one();
  }
  void leave() {
    const std::lock_guard<std::mutex> hold(mutex_);
    if (depth_ > 0) --depth_;
  }

 private:
  void run() {
    std::unique_lock<std::mutex> hold(mutex_);
    while (!stopping_) {
      if (depth_ == 0) {
        idle_ = true;
        changed_.wait(hold);
        idle_ = false;
      } else if (std::chrono::steady_clock::now() >= deadline_) {
        ::shutdown(descriptor_, SHUT_RDWR);
        return;
      } else {
        changed_.wait_until(hold, deadline_);
      }
    }
  }

  const int descriptor_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool stopping_ = false;
  int depth_ = 0;
  bool idle_ = false;  // waiting without a deadline
  std::chrono::steady_clock::time_point deadline_{};
  std::thread thread_;  // last: it starts once the rest is set up
};

X11Connection::X11Connection() = default;
X11Connection::~X11Connection() = default;

X11Connection::ReplyWait::ReplyWait(X11Connection& x11) : x11_(x11) {
  if (x11_.watchdog_) x11_.watchdog_->enter();
}

X11Connection::ReplyWait::~ReplyWait() {
  if (x11_.watchdog_) x11_.watchdog_->leave();
}

xcb_connection_t* X11Connection::get() {
  if (!tried_) {
    tried_ = true;
    open();
  }
  if (connection_ && xcb_connection_has_error(connection_.get()) != 0) return nullptr;
  return connection_.get();
}

void X11Connection::open() {
  const char* display = std::getenv("DISPLAY");
  if (display == nullptr || *display == '\0') {
    openFailure_ = "Cannot open the X display: DISPLAY is not set";
    return;
  }
  const std::string named = std::string("Cannot open the X display ") + display + ": ";
  // xcb_connect waits for the server's set-up without bound, so it runs on a thread of its own; one that
  // does not finish in time is left behind, and closes what it opened if it ever does.
  struct Attempt {
    std::mutex mutex;
    std::condition_variable finished;
    bool done = false;
    bool abandoned = false;
    xcb_connection_t* connection = nullptr;
    int screen = 0;
    int error = 0;  // errno of a failed connection
  };
  const auto attempt = std::make_shared<Attempt>();
  try {
    std::thread([attempt] {
      int screen = 0;
      errno = 0;
      xcb_connection_t* connection = xcb_connect(nullptr, &screen);
      const int error = errno;
      const std::lock_guard<std::mutex> hold(attempt->mutex);
      if (attempt->abandoned) {
        xcb_disconnect(connection);
        return;
      }
      attempt->connection = connection;
      attempt->screen = screen;
      attempt->error = error;
      attempt->done = true;
      attempt->finished.notify_one();
    }).detach();
  } catch (const std::system_error&) {
    openFailure_ = named + "no thread to wait for it";
    return;  // no thread to be had: no display either
  }
  std::unique_lock<std::mutex> hold(attempt->mutex);
  if (!attempt->finished.wait_for(hold, connectBound, [&] { return attempt->done; })) {
    attempt->abandoned = true;
    openFailure_ = named + "the server did not answer within " + std::to_string(connectBound.count()) + " s";
    return;
  }
  connection_.reset(attempt->connection);
  screenNumber_ = attempt->screen;
  if (!connection_ || xcb_connection_has_error(connection_.get()) != 0) {
    openFailure_ = named + connectFailure(connection_ ? xcb_connection_has_error(connection_.get()) : XCB_CONN_ERROR,
                                          attempt->error);
    connection_.reset();
    return;
  }
  try {
    watchdog_ = std::make_unique<Watchdog>(xcb_get_file_descriptor(connection_.get()));
  } catch (const std::system_error&) {
    openFailure_ = named + "no thread to bound its waits";
    connection_.reset();  // a display without the bound on its waits could hang the process
  }
}

std::optional<std::string> X11Connection::failure() {
  if (get() != nullptr) return std::nullopt;
  if (!openFailure_.empty()) return openFailure_;
  const char* display = std::getenv("DISPLAY");
  return std::string("The connection to the X display ") + (display != nullptr ? display : "") + " was lost";
}

xcb_screen_t* X11Connection::screen() {
  xcb_connection_t* connection = get();
  if (connection == nullptr) return nullptr;
  xcb_screen_iterator_t screens = xcb_setup_roots_iterator(xcb_get_setup(connection));
  for (int i = 0; i < screenNumber_ && screens.rem > 0; ++i) xcb_screen_next(&screens);
  return screens.rem > 0 ? screens.data : nullptr;
}

xcb_window_t X11Connection::root() {
  xcb_screen_t* root = screen();
  return root == nullptr ? xcb_window_t{XCB_WINDOW_NONE} : root->root;
}

bool X11Connection::has(xcb_extension_t& extension) {
  xcb_connection_t* connection = get();
  if (connection == nullptr) return false;
  const ReplyWait waiting(*this);
  const xcb_query_extension_reply_t* data = xcb_get_extension_data(connection, &extension);
  return data != nullptr && data->present;
}

int16_t X11Connection::primaryOriginX() {
  findPrimaryOrigin();
  return originX_;
}

int16_t X11Connection::primaryOriginY() {
  findPrimaryOrigin();
  return originY_;
}

void X11Connection::findPrimaryOrigin() {
  if (originKnown_) return;
  originKnown_ = true;
  const std::vector<Monitor>& all = monitors();
  if (all.empty()) return;
  originX_ = all.front().x;
  originY_ = all.front().y;
}

const std::vector<Monitor>& X11Connection::monitors() {
  if (monitorsRead_) return monitors_;
  monitorsRead_ = true;
  monitors_ = readMonitors().value_or(std::vector<Monitor>{});
  return monitors_;
}

std::optional<std::vector<Monitor>> X11Connection::readMonitors() {
  if (!has(xcb_randr_id)) return std::nullopt;
  const ReplyWait waiting(*this);
  const xcb_window_t window = root();
  const auto version = xcb_randr_query_version(get(), 1, 5);
  const auto cookie = xcb_randr_get_monitors(get(), window, 1);
  XcbReply<xcb_randr_query_version_reply_t> versionReply(xcb_randr_query_version_reply(get(), version, nullptr));
  XcbReply<xcb_randr_get_monitors_reply_t> reply(xcb_randr_get_monitors_reply(get(), cookie, nullptr));
  if (!versionReply || !reply) return std::nullopt;
  std::vector<Monitor> monitors;
  for (auto each = xcb_randr_get_monitors_monitors_iterator(reply.get()); each.rem > 0;
       xcb_randr_monitor_info_next(&each)) {
    const xcb_randr_monitor_info_t& info = *each.data;
    monitors.push_back({info.name, info.primary != 0, info.x, info.y, info.width, info.height});
  }
  // Without a monitor marked primary, the first one counts as primary.
  std::stable_partition(monitors.begin(), monitors.end(), [](const Monitor& m) { return m.primary; });
  return monitors;
}

std::vector<xcb_atom_t> X11Connection::atoms(const std::vector<std::string>& names) {
  std::vector<xcb_atom_t> result(names.size(), XCB_ATOM_NONE);
  xcb_connection_t* connection = get();
  if (connection == nullptr) return result;
  const ReplyWait waiting(*this);
  std::vector<std::pair<size_t, xcb_intern_atom_cookie_t>> asked;
  for (size_t i = 0; i < names.size(); ++i) {
    if (const auto known = atoms_.find(names[i]); known != atoms_.end()) {
      result[i] = known->second;
    } else {
      asked.emplace_back(i, xcb_intern_atom(connection, 0, static_cast<uint16_t>(names[i].size()), names[i].data()));
    }
  }
  for (const auto& [i, cookie] : asked) {
    XcbReply<xcb_intern_atom_reply_t> reply(xcb_intern_atom_reply(connection, cookie, nullptr));
    if (!reply) continue;
    result[i] = reply->atom;
    atoms_[names[i]] = reply->atom;
  }
  return result;
}

std::optional<std::string> X11Connection::atomName(xcb_atom_t atom) {
  xcb_connection_t* connection = get();
  if (connection == nullptr || atom == XCB_ATOM_NONE) return std::nullopt;
  const ReplyWait waiting(*this);
  XcbReply<xcb_get_atom_name_reply_t> reply(
      xcb_get_atom_name_reply(connection, xcb_get_atom_name(connection, atom), nullptr));
  if (!reply) return std::nullopt;
  return std::string(xcb_get_atom_name_name(reply.get()), xcb_get_atom_name_name_length(reply.get()));
}

}  // namespace linuxbackend
