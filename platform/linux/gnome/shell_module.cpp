#include "platform/linux/gnome/shell_module.h"

#include <systemd/sd-bus.h>

#include <new>
#include <string>

#include "platform/linux/dbus.h"

namespace linuxbackend {
namespace {

std::string missingExtensionLine() {
  return std::string("GNOME Shell does not run zelk-screen's extension (") + gnomeExtensionUuid +
         "): `zelk-screen request` installs and enables it for this user; the shell loads it when it starts next "
         "(log out and in again)";
}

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

  std::optional<uint32_t> windowAt(int32_t x, int32_t y, std::string* failure) override {
    Message reply = call("WindowAt", failure, "ii", x, y);
    if (!reply) return std::nullopt;
    uint32_t id = 0;
    if (sd_bus_message_read(reply.get(), "u", &id) < 0) return unreadable(failure);
    return id;
  }

  Reach reach() override {
    Reach reached;
    sd_bus* bus = connected();
    if (bus == nullptr) return reached;
    reached.sessionBus = true;
    BusError error;
    Message reply;
    sd_bus_message* raw = nullptr;
    if (sd_bus_call_method(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                           "NameHasOwner", &error.error, &raw, "s", gnomeShellBusName) >= 0) {
      reply.reset(raw);
      int owned = 0;
      if (sd_bus_message_read(reply.get(), "b", &owned) >= 0) reached.shell = owned != 0;
    }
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
  sd_bus* connected() {
    if (!bus_ && !tried_) {
      tried_ = true;
      bus_ = openSessionBus();
      if (bus_ && !awaitRunning(bus_.get(), defaultCallTimeout)) bus_.reset();
    }
    return bus_.get();
  }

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
    return std::string(value);
  }

  static std::optional<bool> readBoolean(sd_bus_message* reply, std::string* failure) {
    int value = 0;
    if (sd_bus_message_read(reply, "b", &value) < 0) {
      unreadable(failure);
      return std::nullopt;
    }
    return value != 0;
  }

  static std::nullopt_t unreadable(std::string* failure) {
    *failure = "GNOME Shell's answer for zelk-screen's extension cannot be read (an extension of another version?)";
    return std::nullopt;
  }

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

  Bus bus_;
  bool tried_ = false;
};

}  // namespace
}  // namespace linuxbackend

extern "C" __attribute__((visibility("default"))) linuxbackend::GnomeShellModule* zelkOpenGnomeShell() {
  return new (std::nothrow) linuxbackend::ShellClient();
}
