#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/linux/atspi/calls.h"
#include "platform/linux/atspi/toolkits.h"

namespace linuxbackend {

// An object on the accessibility bus: the unique name of its application's connection and its path.
struct ObjectRef {
  std::string bus;
  std::string path;
  bool operator==(const ObjectRef&) const = default;
};

inline constexpr const char* rootPath = "/org/a11y/atspi/accessible/root";

// Component extents in X root coordinates, as the application reports them.
struct Extents {
  int32_t x = 0;
  int32_t y = 0;
  int32_t width = 0;
  int32_t height = 0;
};

// org.a11y.atspi.Accessible's properties: in one message where the toolkit allows, else one message each.
struct Properties {
  std::string name;
  std::string description;
  std::string accessibleId;
  std::optional<std::string> help;
  int32_t childCount = -1;  // -1 when the application did not say
  ObjectRef parent;
};

// One answer of the application: `done` once asked, `value` empty when the application refused.
template <typename T>
struct Fetched {
  bool done = false;
  std::optional<T> value;
};

enum class Kind { properties, role, extents, states, children, interfaces, actions, text, currentValue };

struct Node {
  ObjectRef ref;
  size_t order = SIZE_MAX;  // place in discovery order (breadth first, as a walk meets objects)
  // The object whose children listed this one first. Its parent as the tree is walked, which is not always the
  // Parent it names: LibreOffice's own widgets name a frame of their own, outside the application.
  std::optional<ObjectRef> listedBy;
  Fetched<Properties> properties;
  Fetched<uint32_t> role;
  Fetched<Extents> extents;
  Fetched<uint64_t> states;
  Fetched<std::vector<ObjectRef>> children;
  Fetched<std::vector<std::string>> interfaces;
  // The actions' names as Action.GetName gives them (GetActions' own names are localised, and some toolkits
  // leave them empty).
  Fetched<std::vector<std::string>> actions;
  Fetched<std::string> text;
  Fetched<double> currentValue;
};

// What the applications answered during one command. A read of one object also asks, in the same pipelined
// batch, for the same things of the objects that a breadth-first walk will read next (a bounded, growing
// window), so a walk costs a few round trips per tree level instead of one per read. Writes and actions
// forget everything, so nothing read afterwards is stale.
//
// Every application is asked only what its toolkit answers safely (atspi_toolkits.h). A container that manages
// its descendants, or reports more children than a walk could take, is read by index and only its first
// children: asked for all of them, such a container (a spreadsheet) builds an object for every cell.
class ObjectCache {
 public:
  // `bus` opens the accessibility bus on first use (null when there is none); `stallMicroseconds` is how long
  // an application may stay silent while answers are due before it counts as hung, unless its process (found
  // by `pidOf` among the processes already known) is seen computing.
  ObjectCache(std::function<sd_bus*()> bus, uint64_t stallMicroseconds,
              std::function<std::optional<int32_t>(const std::string& bus)> pidOf)
      : bus_(std::move(bus)), stall_(stallMicroseconds), pidOf_(std::move(pidOf)) {}

  Node& node(const ObjectRef& ref);
  // The toolkit of the application on `bus`, asked once per command. Throws like need().
  const atspi::Toolkit& toolkitOf(const std::string& bus);
  // Makes sure `kind` of `node` has been asked. Throws platform::ApplicationUnavailable when the application
  // does not answer or has gone.
  void need(Node& node, Kind kind);
  // Asks `kind` of every node (those not yet asked) in one pipelined batch.
  void needAll(const std::vector<Node*>& nodes, Kind kind);
  // One uncached call to an object; `arguments` appends the call's arguments. Throws like need(), except
  // that with `leavingAnswers` an application that leaves after the call reached it answers Answer::left
  // (it is still gone for the rest of the command), and with `replyBound` an application silent for that
  // many microseconds answers Answer::hung without counting as hung.
  CallResult call(const ObjectRef& ref, const char* interface, const char* member,
                  const std::function<int(sd_bus_message*)>& arguments = {}, bool leavingAnswers = false,
                  std::optional<uint64_t> replyBound = std::nullopt);
  // Calls the bus daemon (never an application); nothing on failure.
  std::vector<CallResult> callDaemon(std::vector<Message>& calls);
  void forget();
  sd_bus* bus() { return bus_(); }

 private:
  struct Request {
    Node* node;
    Kind kind;
  };
  void fetch(const std::vector<Request>& requests);
  void store(Node& node, Kind kind, std::vector<CallResult>& results);
  void checkAvailable(const std::string& bus) const;
  std::vector<Message> request(const Node& node, Kind kind);
  void learnToolkits(const std::vector<Request>& requests);
  void nameActions(const std::vector<Node*>& nodes);
  void completeTexts(const std::vector<Request>& asked);
  std::vector<CallResult> sendChecked(std::vector<Message>& calls, const std::vector<Node*>& nodes);
  void lookAhead(Node& target, Kind kind, std::vector<Request>& batch);
  std::vector<CallResult> send(std::vector<Message>& calls, const std::vector<std::string>& buses);

  std::function<sd_bus*()> bus_;
  uint64_t stall_;
  std::function<std::optional<int32_t>(const std::string& bus)> pidOf_;
  std::unordered_map<std::string, Node> nodes_;
  std::vector<Node*> order_;
  std::unordered_map<std::string, std::string> unavailable_;  // bus name -> why
  std::unordered_map<std::string, atspi::Toolkit> toolkits_;  // bus name -> its toolkit
  // Who listed whom (see Node::listedBy), kept when the answers are forgotten: the tree's shape outlives an act.
  std::unordered_map<std::string, ObjectRef> holders_;
  size_t extensionsLeft_ = 20;  // half seconds granted, over the whole command, to applications seen computing
  size_t window_ = 32;
  size_t prefetched_ = 0;
};

bool fetched(const Node& node, Kind kind);

}  // namespace linuxbackend
