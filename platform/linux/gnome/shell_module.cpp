/*
 * Talks to GNOME Shell over one session bus connection, opened on first use. Requests for windows,
 * monitors, placement and text go through call() to the extension's object, while keys, buttons
 * and motion go through remote() to a mutter remote desktop session that startRemoteDesktop() sets
 * up the first time it is needed. Replies are read by small helpers that turn an unreadable answer
 * into an empty optional and a line in `*failure`. A failed connection and a failed remote desktop
 * start are both remembered, so later calls fail at once instead of trying again.
 */
#include "platform/linux/gnome/shell_module.h"

#include <systemd/sd-bus.h>

#include <cstdlib>
#include <new>
#include <string>

#include "platform/linux/dbus.h"
#include "platform/linux/gnome/cast.h"

namespace linuxbackend {
namespace {

// Used when the shell owns its bus name but knows no such object, interface or method, which is
// how an extension that is not loaded looks from here.
std::string missingExtensionLine() {
  return std::string("GNOME Shell does not run zelk-screen's extension (") + gnomeExtensionUuid +
         "): `zelk-screen request` installs and enables it for this user; the shell loads it when it starts next "
         "(log out and in again)";
}

// Holds the connection and the remote desktop state without a lock, so one object serves one
// thread at a time. `failure` must not be null: the error paths write through it unchecked.
class ShellClient : public GnomeShellModule {
 public:
  std::optional<std::string> listWindows(std::string* failure) override { return text("ListWindows", failure); }
  std::optional<std::string> listMonitors(std::string* failure) override { return text("ListMonitors", failure); }

  std::optional<bool> activate(uint32_t id, std::string* failure) override {
    Message reply = call("Activate", failure, "u", id);
    return reply ? readBoolean(reply.get(), failure) : std::nullopt;
  }

  std::optional<bool> moveResize(uint32_t id, int32_t x, int32_t y, int32_t width, int32_t height,
                                 std::string* failure) override {
    Message reply = call("MoveResize", failure, "uiiii", id, x, y, width, height);
    return reply ? readBoolean(reply.get(), failure) : std::nullopt;
  }

  std::optional<bool> commitText(const std::string& text, std::string* failure) override {
    Message reply = call("CommitText", failure, "s", text.c_str());
    return reply ? readBoolean(reply.get(), failure) : std::nullopt;
  }

  // Zero is an answer (no window there), while an empty optional means the question failed;
  // callers must keep the two apart.
  std::optional<uint32_t> windowAt(int32_t x, int32_t y, std::string* failure) override {
    Message reply = call("WindowAt", failure, "ii", x, y);
    if (!reply) return std::nullopt;
    uint32_t id = 0;
    if (sd_bus_message_read(reply.get(), "u", &id) < 0) return unreadable(failure);
    return id;
  }

  bool notifyKey(uint32_t evdevCode, bool pressed, std::string* failure) override {
    // sd-bus takes a D-Bus boolean ("b") as an int in its variable arguments, hence the cast.
    return remote("NotifyKeyboardKeycode", failure, "ub", evdevCode, static_cast<int>(pressed));
  }
  bool notifyKeysym(uint32_t keysym, bool pressed, std::string* failure) override {
    return remote("NotifyKeyboardKeysym", failure, "ub", keysym, static_cast<int>(pressed));
  }
  bool notifyButton(int32_t evdevButton, bool pressed, std::string* failure) override {
    return remote("NotifyPointerButton", failure, "ib", evdevButton, static_cast<int>(pressed));
  }
  bool notifyPointer(double x, double y, std::string* failure) override {
    // The session must be up before the next line, not just inside remote(): stream_.c_str() is
    // evaluated as an argument, before remote() runs, and the path is filled in only by the start.
    if (!startRemoteDesktop(failure)) return false;
    return remote("NotifyPointerMotionAbsolute", failure, "sdd", stream_.c_str(), x, y);
  }
  bool notifyScroll(uint32_t axis, int32_t steps, std::string* failure) override {
    return remote("NotifyPointerAxisDiscrete", failure, "ui", axis, steps);
  }

  std::optional<bool> enableExtension(std::string* failure) override {
    // Goes to the shell's own object rather than through call(), because the extension's object
    // answers only once the extension runs.
    Message reply = callMutter(gnomeShellBusName, "/org/gnome/Shell", "org.gnome.Shell.Extensions", "EnableExtension",
                               failure, "s", gnomeExtensionUuid);
    return reply ? readBoolean(reply.get(), failure) : std::nullopt;
  }

  GnomeCast* openCast(uint64_t windowId, bool cursor, std::string* failure) override {
    return openGnomeCast(windowId, cursor, failure);
  }

  // Fills in what it can and reports no reasons: a question that fails leaves its field false or
  // empty. It does not start the remote desktop, so checking puts no virtual devices on the seat.
  Reach reach() override {
    Reach reached;
    sd_bus* bus = connected();
    if (bus == nullptr) return reached;
    reached.sessionBus = true;
    // Asks the bus daemon who owns the name instead of calling the service, since NameHasOwner
    // does not start a service that is not running. A failed call counts as not owned.
    const auto owned = [bus](const char* name) {
      BusError error;
      sd_bus_message* raw = nullptr;
      if (sd_bus_call_method(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                             "NameHasOwner", &error.error, &raw, "s", name) < 0)
        return false;
      Message reply(raw);
      // sd-bus stores a boolean as an int, so a bool here would be overrun.
      int has = 0;
      return sd_bus_message_read(reply.get(), "b", &has) >= 0 && has != 0;
    };
    reached.shell = owned(gnomeShellBusName);
    reached.remoteDesktop = owned("org.gnome.Mutter.RemoteDesktop");
    reached.screenCast = owned("org.gnome.Mutter.ScreenCast");
    // Without the shell there is no one to ask for the version; the mutter answers already
    // gathered are kept.
    if (!reached.shell) return reached;
    // The version is a property: reading it asks the extension nothing that it guards.
    uint32_t version = 0;
    BusError propertyError;
    if (sd_bus_get_property_trivial(bus, gnomeShellBusName, gnomeExtensionPath, gnomeExtensionInterface, "Version",
                                    &propertyError.error, 'u', &version) >= 0)
      reached.extensionVersion = version;
    return reached;
  }

 private:
  // Opens the bus once. tried_ is set before the attempt, so after a failure every later call gets
  // null immediately and does not wait through the timeout again. A connection that does not reach
  // the running state in time is dropped, which leaves bus_ empty.
  sd_bus* connected() {
    if (!bus_ && !tried_) {
      tried_ = true;
      bus_ = openSessionBus();
      if (bus_ && !awaitRunning(bus_.get(), defaultCallTimeout)) bus_.reset();
    }
    return bus_.get();
  }

  // Calls a method of the extension; the reply, or null with the line in `*failure`. The arguments
  // pass unchecked into sd-bus's C variable arguments, so their number and types must match
  // `signature`: "uiiii" needs one uint32_t and four int32_t.
  template <typename... Arguments>
  Message call(const char* method, std::string* failure, const char* signature, Arguments... arguments) {
    sd_bus* bus = connected();
    if (bus == nullptr) {
      *failure = "the session bus cannot be reached (DBUS_SESSION_BUS_ADDRESS or XDG_RUNTIME_DIR), so GNOME Shell "
                 "cannot be asked";
      return nullptr;
    }
    BusError error;
    sd_bus_message* raw = nullptr;
    const int status = sd_bus_call_method(bus, gnomeShellBusName, gnomeExtensionPath, gnomeExtensionInterface, method,
                                          &error.error, &raw, signature, arguments...);
    if (status >= 0) return Message(raw);
    *failure = failureLine(error);
    return nullptr;
  }

  std::optional<std::string> text(const char* method, std::string* failure) {
    Message reply = call(method, failure, "");
    if (!reply) return std::nullopt;
    const char* value = nullptr;
    if (sd_bus_message_read(reply.get(), "s", &value) < 0 || value == nullptr) {
      unreadable(failure);
      return std::nullopt;
    }
    // Copies the text, because sd-bus's pointer leads into the reply, which goes away when this
    // method returns.
    return std::string(value);
  }

  static std::optional<bool> readBoolean(sd_bus_message* reply, std::string* failure) {
    // An int, not a bool, since sd-bus writes a full int for "b".
    int value = 0;
    if (sd_bus_message_read(reply, "b", &value) < 0) {
      unreadable(failure);
      return std::nullopt;
    }
    return value != 0;
  }

  // Returns std::nullopt_t, which converts to any optional, so that a caller such as windowAt()
  // can report and return in one statement.
  static std::nullopt_t unreadable(std::string* failure) {
    *failure = "GNOME Shell's answer for zelk-screen's extension cannot be read (an extension of another version?)";
    return std::nullopt;
  }

  // Tells apart how far the call got: no owner of the name means no shell, an unknown object,
  // method or interface means a shell without the extension, and no reply means a shell that
  // hangs. A denial passes on the sender's own message unchanged; anything else gets a general
  // line with the message, if there is one.
  static std::string failureLine(const BusError& error) {
    if (error.is(SD_BUS_ERROR_SERVICE_UNKNOWN) || error.is(SD_BUS_ERROR_NAME_HAS_NO_OWNER))
      return "GNOME Shell is not on the session bus (no owner of org.gnome.Shell): is this a GNOME session?";
    if (error.is(SD_BUS_ERROR_UNKNOWN_OBJECT) || error.is(SD_BUS_ERROR_UNKNOWN_METHOD) ||
        error.is(SD_BUS_ERROR_UNKNOWN_INTERFACE))
      return missingExtensionLine();
    if (error.is(SD_BUS_ERROR_NO_REPLY) || error.is(SD_BUS_ERROR_TIMEOUT))
      return "GNOME Shell does not answer on the session bus (no answer within 1 s)";
    if (error.is(SD_BUS_ERROR_ACCESS_DENIED) && error.error.message != nullptr) return error.error.message;
    return std::string("GNOME Shell refused zelk-screen's call: ") +
           (error.error.message != nullptr ? error.error.message : "no reason given");
  }

  // Calls a method of mutter's at `path`; the reply, or nothing with the line in `*failure`.
  template <typename... Arguments>
  Message callMutter(const char* service, const std::string& path, const char* interface, const char* method,
                     std::string* failure, const char* signature, Arguments... arguments) {
    sd_bus* bus = connected();
    if (bus == nullptr) {
      *failure = "the session bus cannot be reached (DBUS_SESSION_BUS_ADDRESS or XDG_RUNTIME_DIR), so GNOME Shell "
                 "cannot be asked";
      return nullptr;
    }
    BusError error;
    sd_bus_message* raw = nullptr;
    if (sd_bus_call_method(bus, service, path.c_str(), interface, method, &error.error, &raw, signature,
                           arguments...) >= 0)
      return Message(raw);
    *failure = std::string("mutter's ") + interface + "." + method + " failed: " +
               (error.error.message != nullptr ? error.error.message : "no reason given");
    return nullptr;
  }

  // Reads an object path, which D-Bus types as "o" and not "s". The copy outlives the reply it
  // came from.
  static std::optional<std::string> readPath(sd_bus_message* reply) {
    const char* path = nullptr;
    if (sd_bus_message_read(reply, "o", &path) < 0 || path == nullptr) return std::nullopt;
    return std::string(path);
  }

  // Builds the session in a fixed order, as each step needs the one before: create the remote
  // desktop session, read its id, create a screen cast with that id, record the monitor for a
  // stream path, then start. Once started it returns true at once. If, say, RecordMonitor fails,
  // its line is stored and each later key or pointer call repeats it without asking mutter again.
  bool startRemoteDesktop(std::string* failure) {
    if (started_) return true;
    if (remoteFailure_) {
      *failure = *remoteFailure_;
      return false;
    }
    const auto fail = [&](const std::string& line) {
      remoteFailure_ = line;
      *failure = line;
      return false;
    };
    constexpr const char* remoteService = "org.gnome.Mutter.RemoteDesktop";
    constexpr const char* castService = "org.gnome.Mutter.ScreenCast";
    Message created = callMutter(remoteService, "/org/gnome/Mutter/RemoteDesktop", remoteService, "CreateSession",
                                 failure, "");
    if (!created) return fail(*failure);
    const std::optional<std::string> session = readPath(created.get());
    if (!session) return fail("mutter's remote desktop answered no session");
    remoteSession_ = *session;
    char* id = nullptr;
    BusError idError;
    // The screen cast is linked by this SessionId property, not by the object path that
    // CreateSession answered.
    if (sd_bus_get_property_string(connected(), remoteService, remoteSession_.c_str(),
                                   "org.gnome.Mutter.RemoteDesktop.Session", "SessionId", &idError.error, &id) < 0)
      return fail("mutter's remote desktop session has no id");
    const std::string sessionId = id;
    // sd-bus allocates the string with malloc and leaves freeing it to the caller, hence the copy
    // on the line above.
    free(id);
    // The screen cast linked to the session gives absolute pointer motion its coordinates: the primary
    // monitor's ("" names it).
    Message cast = callMutter(castService, "/org/gnome/Mutter/ScreenCast", castService, "CreateSession", failure,
                              "a{sv}", 1, "remote-desktop-session-id", "s", sessionId.c_str());
    if (!cast) return fail(*failure);
    const std::optional<std::string> castSession = readPath(cast.get());
    if (!castSession) return fail("mutter's screen cast answered no session");
    Message stream = callMutter(castService, *castSession, "org.gnome.Mutter.ScreenCast.Session", "RecordMonitor",
                                failure, "sa{sv}", "", 0);
    if (!stream) return fail(*failure);
    const std::optional<std::string> streamPath = readPath(stream.get());
    if (!streamPath) return fail("mutter's screen cast answered no stream");
    stream_ = *streamPath;
    if (!callMutter(remoteService, remoteSession_, "org.gnome.Mutter.RemoteDesktop.Session", "Start", failure, ""))
      return fail(*failure);
    // Set only after Start succeeded, so started_ implies that remoteSession_ and stream_ are both
    // filled in.
    started_ = true;
    return true;
  }

  // Sends one event to the session, starting it first if needed. Success means that mutter
  // answered the call without an error, not that an application received the event.
  template <typename... Arguments>
  bool remote(const char* method, std::string* failure, const char* signature, Arguments... arguments) {
    if (!startRemoteDesktop(failure)) return false;
    return static_cast<bool>(callMutter("org.gnome.Mutter.RemoteDesktop", remoteSession_,
                                        "org.gnome.Mutter.RemoteDesktop.Session", method, failure, signature,
                                        arguments...));
  }

  Bus bus_;
  bool tried_ = false;
  bool started_ = false;
  // The line of the first failed start; once set, this object does not try again.
  std::optional<std::string> remoteFailure_;
  std::string remoteSession_;
  // Object path of the monitor's stream, which names the coordinate space for absolute pointer
  // motion.
  std::string stream_;
};

}  // namespace
}  // namespace linuxbackend

// Looked up by name in the loaded module, so it needs C linkage and default visibility, and its
// name must match openGnomeShellSymbol. Out of memory gives null instead of an exception crossing
// the module boundary. The caller owns the object.
extern "C" __attribute__((visibility("default"))) linuxbackend::GnomeShellModule* zelkOpenGnomeShell() {
  return new (std::nothrow) linuxbackend::ShellClient();
}
