#include "platform/linux/atspi_objects.h"

#include <algorithm>
#include <climits>
#include <cstdlib>

#include "platform/accessibility.h"
#include "platform/linux/atspi_roles.h"

namespace linuxbackend {
namespace {

constexpr const char* accessibleInterface = "org.a11y.atspi.Accessible";
constexpr const char* propertiesInterface = "org.freedesktop.DBus.Properties";

// The look-ahead window starts small, so that a command reading a few objects asks little more, and doubles
// with each batch up to this many objects.
constexpr size_t largestWindow = 4096;
// Objects asked for ahead of need in one command: a walk takes at most 8000 objects, this leaves some room.
constexpr size_t prefetchBudget = 12000;
// How far past the object being read the look-ahead searches for objects to ask about.
constexpr size_t lookAheadReach = 4 * largestWindow;
// A walk takes at most 8000 objects, so longer child lists are cut here, which keeps memory bounded too.
constexpr size_t childrenKept = 10000;

// Neither a bus name nor an object path can contain a newline, so two different pairs cannot join
// into the same key.
std::string keyOf(const ObjectRef& ref) { return ref.bus + '\n' + ref.path; }

bool isBasic(Kind kind) { return kind == Kind::properties || kind == Kind::role || kind == Kind::extents; }

bool basicsDone(const Node& node) { return node.properties.done && node.role.done && node.extents.done; }

// Gives -1 both when the properties were refused or not read and when they came without a count,
// so a caller testing for 0 does not take an unknown count for an empty object.
int32_t childCountOf(const Node& node) {
  return node.properties.value ? node.properties.value->childCount : -1;
}

// The kind of call an object's AXValue needs, if any.
std::optional<Kind> valueKind(const Node& node) {
  // Without a known role there is no telling where the value comes from, so no call is chosen and
  // look-ahead passes the object over.
  if (!node.role.value) return std::nullopt;
  switch (atspi::valueSource(*node.role.value)) {
    case atspi::ValueSource::checkedState:
      return Kind::states;
    case atspi::ValueSource::currentValue:
      return Kind::currentValue;
    case atspi::ValueSource::text:
      return Kind::text;
    case atspi::ValueSource::none:
      return std::nullopt;
  }
  return std::nullopt;
}

// Whether a walk is likely to describe the object, and so to read its value.
bool likelyDescribed(const Node& node) {
  // Only look-ahead consults this: an object ruled out here, for missing extents or a side shorter
  // than 4, still has its value read when need() asks for it directly.
  if (!node.extents.value || node.extents.value->x == INT_MIN || node.extents.value->width < 4 ||
      node.extents.value->height < 4)
    return false;
  return true;
}

bool readObjectRef(sd_bus_message* message, ObjectRef& ref) {
  const char* bus = nullptr;
  const char* path = nullptr;
  // The strings read belong to the message, so they are copied into `ref` before the message can
  // be released. The struct is read whole, which leaves the position at the next one in an array.
  if (sd_bus_message_read(message, "(so)", &bus, &path) < 0) return false;
  ref = {bus != nullptr ? bus : "", path != nullptr ? path : ""};
  return true;
}

bool isNull(const ObjectRef& ref) { return ref.bus.empty() || ref.path == "/org/a11y/atspi/null"; }

std::optional<Properties> parseProperties(sd_bus_message* message) {
  Properties properties;
  if (sd_bus_message_enter_container(message, 'a', "{sv}") < 0) return std::nullopt;
  while (sd_bus_message_enter_container(message, 'e', "sv") > 0) {
    const char* key = nullptr;
    if (sd_bus_message_read(message, "s", &key) < 0 || key == nullptr) return std::nullopt;
    const std::string name = key;
    std::string* text = name == "Name"           ? &properties.name
                        : name == "Description"  ? &properties.description
                        : name == "AccessibleId" ? &properties.accessibleId
                                                 : nullptr;
    int r = 0;
    if (text != nullptr || name == "HelpText") {
      const char* value = nullptr;
      r = sd_bus_message_read(message, "v", "s", &value);
      if (r >= 0 && value != nullptr) {
        if (text != nullptr)
          *text = value;
        else if (*value != '\0')
          properties.help = value;
      }
    } else if (name == "ChildCount") {
      int32_t count = -1;
      r = sd_bus_message_read(message, "v", "i", &count);
      if (r >= 0) properties.childCount = count;
    } else if (name == "Parent") {
      r = sd_bus_message_enter_container(message, 'v', "(so)");
      if (r >= 0) {
        ObjectRef parent;
        if (readObjectRef(message, parent)) properties.parent = parent;
        r = sd_bus_message_exit_container(message);
      }
    } else {
      r = sd_bus_message_skip(message, "v");
    }
    if (r < 0 || sd_bus_message_exit_container(message) < 0) return std::nullopt;
  }
  return properties;
}

std::optional<std::vector<ObjectRef>> parseChildren(sd_bus_message* message) {
  std::vector<ObjectRef> children;
  if (sd_bus_message_enter_container(message, 'a', "(so)") < 0) return std::nullopt;
  ObjectRef child;
  // The cap is applied here as well as in childrenByIndex(), because an application that gave no
  // count, or too small a one, can still send a longer list. Null references are dropped and do
  // not use up the cap.
  while (children.size() < childrenKept) {
    const int r = sd_bus_message_peek_type(message, nullptr, nullptr);
    if (r <= 0) break;
    if (!readObjectRef(message, child)) return std::nullopt;
    if (!isNull(child)) children.push_back(child);
  }
  return children;
}

std::optional<std::vector<std::string>> parseActions(sd_bus_message* message) {
  std::vector<std::string> names;
  if (sd_bus_message_enter_container(message, 'a', "(sss)") < 0) return std::nullopt;
  for (;;) {
    const char* name = nullptr;
    const char* description = nullptr;
    const char* binding = nullptr;
    const int r = sd_bus_message_read(message, "(sss)", &name, &description, &binding);
    if (r < 0) return std::nullopt;
    if (r == 0) break;
    // An empty name is kept rather than skipped: the position in this list is the index
    // nameActions() passes to GetName, so dropping one would shift the names of all that follow.
    names.emplace_back(name != nullptr ? name : "");
  }
  sd_bus_message_exit_container(message);
  return names;
}

}  // namespace

// True once the object was asked, even if it refused; the value may then be empty. That is what
// keeps a refused question from being sent again before forget().
bool fetched(const Node& node, Kind kind) {
  switch (kind) {
    case Kind::properties:
      return node.properties.done;
    case Kind::role:
      return node.role.done;
    case Kind::extents:
      return node.extents.done;
    case Kind::states:
      return node.states.done;
    case Kind::children:
      return node.children.done;
    case Kind::interfaces:
      return node.interfaces.done;
    case Kind::actions:
      return node.actions.done;
    case Kind::text:
      return node.text.done;
    case Kind::currentValue:
      return node.currentValue.done;
  }
  return true;
}

Node& ObjectCache::node(const ObjectRef& ref) {
  auto [it, added] = nodes_.try_emplace(keyOf(ref));
  if (added) it->second.ref = ref;
  return it->second;
}

// The two go together because order_ points into nodes_. Unavailable applications, toolkits and
// holders stay, and so do the look-ahead window, its budget and the extensions already spent.
// Every Node reference a caller still holds is dangling after this.
void ObjectCache::forget() {
  nodes_.clear();
  order_.clear();
}

// Throws the reason recorded at the first failure again, so an application that fell silent costs
// its full wait once and not for each later read.
void ObjectCache::checkAvailable(const std::string& bus) const {
  if (auto it = unavailable_.find(bus); it != unavailable_.end())
    throw platform::ApplicationUnavailable(it->second);
}

Message ObjectCache::request(const Node& node, Kind kind) {
  sd_bus* connection = bus_();
  const ObjectRef& ref = node.ref;
  Message message;
  int r = 0;
  switch (kind) {
    case Kind::properties:
      message = methodCall(connection, ref.bus, ref.path, propertiesInterface, "GetAll");
      if (message) r = sd_bus_message_append(message.get(), "s", accessibleInterface);
      break;
    case Kind::role:
      message = methodCall(connection, ref.bus, ref.path, accessibleInterface, "GetRole");
      break;
    case Kind::extents:
      message = methodCall(connection, ref.bus, ref.path, "org.a11y.atspi.Component", "GetExtents");
      if (message) r = sd_bus_message_append(message.get(), "u", 0U);  // screen coordinates
      break;
    case Kind::states:
      message = methodCall(connection, ref.bus, ref.path, accessibleInterface, "GetState");
      break;
    case Kind::children:
      message = methodCall(connection, ref.bus, ref.path, accessibleInterface, "GetChildren");
      break;
    case Kind::interfaces:
      message = methodCall(connection, ref.bus, ref.path, accessibleInterface, "GetInterfaces");
      break;
    case Kind::actions:
      message = methodCall(connection, ref.bus, ref.path, "org.a11y.atspi.Action", "GetActions");
      break;
    case Kind::text:
      message = methodCall(connection, ref.bus, ref.path, "org.a11y.atspi.Text", "GetText");
      if (message) r = sd_bus_message_append(message.get(), "ii", 0, -1);
      break;
    case Kind::currentValue:
      message = methodCall(connection, ref.bus, ref.path, propertiesInterface, "Get");
      if (message) r = sd_bus_message_append(message.get(), "ss", "org.a11y.atspi.Value", "CurrentValue");
      break;
  }
  if (r < 0) return nullptr;
  return message;
}

void ObjectCache::store(Node& node, Kind kind, const CallResult& result) {
  sd_bus_message* reply = result.answer == Answer::reply ? result.reply.get() : nullptr;
  switch (kind) {
    case Kind::properties:
      node.properties.done = true;
      if (reply != nullptr) node.properties.value = parseProperties(reply);
      break;
    case Kind::role: {
      node.role.done = true;
      uint32_t role = 0;
      if (reply != nullptr && sd_bus_message_read(reply, "u", &role) >= 0) node.role.value = role;
      break;
    }
    case Kind::extents: {
      node.extents.done = true;
      Extents extents;
      if (reply != nullptr && sd_bus_message_read(reply, "(iiii)", &extents.x, &extents.y, &extents.width,
                                                  &extents.height) >= 0)
        node.extents.value = extents;
      break;
    }
    case Kind::states: {
      node.states.done = true;
      if (reply == nullptr || sd_bus_message_enter_container(reply, 'a', "u") < 0) break;
      uint64_t states = 0;
      uint32_t word = 0;
      for (int shift = 0; shift < 64 && sd_bus_message_read(reply, "u", &word) > 0; shift += 32)
        states |= static_cast<uint64_t>(word) << shift;
      node.states.value = states;
      break;
    }
    case Kind::children:
      node.children.done = true;
      if (reply != nullptr) node.children.value = parseChildren(reply);
      if (node.children.value)
        for (const ObjectRef& child : *node.children.value) {
          Node& childNode = this->node(child);
          if (childNode.order != SIZE_MAX) continue;
          childNode.order = order_.size();
          order_.push_back(&childNode);
        }
      break;
    case Kind::interfaces: {
      node.interfaces.done = true;
      char** names = nullptr;
      if (reply == nullptr || sd_bus_message_read_strv(reply, &names) < 0) break;
      std::vector<std::string> interfaces;
      for (char** each = names; each != nullptr && *each != nullptr; ++each) {
        interfaces.emplace_back(*each);
        free(*each);
      }
      free(names);
      node.interfaces.value = std::move(interfaces);
      break;
    }
    case Kind::actions:
      node.actions.done = true;
      if (reply != nullptr) node.actions.value = parseActions(reply);
      break;
    case Kind::text: {
      node.text.done = true;
      const char* text = nullptr;
      if (reply != nullptr && sd_bus_message_read(reply, "s", &text) >= 0 && text != nullptr) node.text.value = text;
      break;
    }
    case Kind::currentValue: {
      node.currentValue.done = true;
      double value = 0;
      if (reply != nullptr && sd_bus_message_read(reply, "v", "d", &value) >= 0) node.currentValue.value = value;
      break;
    }
  }
}

void ObjectCache::fetch(const std::vector<Request>& requests) {
  if (requests.empty()) return;
  for (const Request& each : requests) checkAvailable(each.node->ref.bus);
  std::vector<Message> calls;
  calls.reserve(requests.size());
  for (const Request& each : requests) calls.push_back(request(*each.node, each.kind));
  std::vector<std::string> buses;
  for (const Request& each : requests)
    if (std::find(buses.begin(), buses.end(), each.node->ref.bus) == buses.end()) buses.push_back(each.node->ref.bus);
  const std::vector<CallResult> results = send(calls, buses);
  const char* why = nullptr;
  std::string culprit;
  for (size_t i = 0; i < requests.size(); ++i) {
    const Answer answer = results[i].answer == Answer::left ? Answer::gone : results[i].answer;
    if (answer == Answer::hung || answer == Answer::gone) {
      if (why == nullptr || answer == Answer::gone) {
        why = answer == Answer::hung ? "That app is not responding" : "That app is no longer running";
        culprit = requests[i].node->ref.bus;
      }
      continue;
    }
    store(*requests[i].node, requests[i].kind, results[i]);
  }
  if (why != nullptr) {
    unavailable_.emplace(culprit, why);
    throw platform::ApplicationUnavailable(why);
  }
}

void ObjectCache::lookAhead(Node& target, Kind kind, std::vector<Request>& batch) {
  if (target.order == SIZE_MAX || prefetched_ >= prefetchBudget) return;
  const bool valueRead = kind == Kind::text || kind == Kind::currentValue || kind == Kind::states;
  size_t taken = 0;
  const size_t end = std::min(order_.size(), target.order + 1 + lookAheadReach);
  for (size_t i = target.order + 1; i < end && taken < window_ && prefetched_ < prefetchBudget; ++i) {
    Node& next = *order_[i];
    if (unavailable_.count(next.ref.bus) != 0) continue;
    bool added = false;
    if (isBasic(kind)) {
      for (Kind basic : {Kind::properties, Kind::role, Kind::extents})
        if (!fetched(next, basic)) {
          batch.push_back({&next, basic});
          added = true;
        }
    } else if (kind == Kind::children) {
      if (!basicsDone(next) || next.children.done) continue;
      if (childCountOf(next) == 0) {
        next.children = {true, std::vector<ObjectRef>{}};
        continue;
      }
      batch.push_back({&next, Kind::children});
      added = true;
    } else if (valueRead) {
      if (!basicsDone(next) || fetched(next, kind) || valueKind(next) != kind || !likelyDescribed(next))
        continue;
      batch.push_back({&next, kind});
      added = true;
    }
    if (added) {
      ++taken;
      ++prefetched_;
    }
  }
  if (taken > 0) window_ = std::min(window_ * 2, largestWindow);
}

void ObjectCache::need(Node& target, Kind kind) {
  if (fetched(target, kind)) return;
  if (kind == Kind::children && target.properties.done && childCountOf(target) == 0) {
    target.children = {true, std::vector<ObjectRef>{}};
    return;
  }
  checkAvailable(target.ref.bus);
  std::vector<Request> batch;
  if (isBasic(kind)) {
    for (Kind basic : {Kind::properties, Kind::role, Kind::extents})
      if (!fetched(target, basic)) batch.push_back({&target, basic});
  } else {
    batch.push_back({&target, kind});
  }
  lookAhead(target, kind, batch);
  fetch(batch);
  if (!isBasic(kind)) return;
  // Roles such as text need the object's states before they can be named; ask them in a second round.
  std::vector<Request> states;
  for (const Request& each : batch) {
    Node& asked = *each.node;
    if (each.kind == Kind::role && asked.role.value && atspi::roleNeedsStates(*asked.role.value) &&
        !asked.states.done)
      states.push_back({&asked, Kind::states});
  }
  fetch(states);
}

void ObjectCache::needAll(const std::vector<Node*>& nodes, Kind kind) {
  std::vector<Request> batch;
  for (Node* each : nodes) {
    if (fetched(*each, kind)) continue;
    if (kind == Kind::children && each->properties.done && childCountOf(*each) == 0) {
      each->children = {true, std::vector<ObjectRef>{}};
      continue;
    }
    checkAvailable(each->ref.bus);
    batch.push_back({each, kind});
  }
  fetch(batch);
}

CallResult ObjectCache::call(const ObjectRef& ref, const char* interface, const char* member,
                             const std::function<int(sd_bus_message*)>& arguments, bool leavingAnswers) {
  checkAvailable(ref.bus);
  std::vector<Message> calls;
  calls.push_back(methodCall(bus_(), ref.bus, ref.path, interface, member));
  if (calls.back() && arguments && arguments(calls.back().get()) < 0) calls.back().reset();
  std::vector<CallResult> results = send(calls, {ref.bus});
  const Answer answer = results[0].answer;
  if (answer == Answer::left && leavingAnswers) {
    unavailable_.emplace(ref.bus, "That app is no longer running");
    return std::move(results[0]);
  }
  if (answer == Answer::hung || answer == Answer::gone || answer == Answer::left) {
    const char* why = answer == Answer::hung ? "That app is not responding" : "That app is no longer running";
    unavailable_.emplace(ref.bus, why);
    throw platform::ApplicationUnavailable(why);
  }
  return std::move(results[0]);
}

// The empty callback means no extra time is granted, and failures come back as plain results
// without marking anything unavailable.
std::vector<CallResult> ObjectCache::callDaemon(std::vector<Message>& calls) {
  return callAll(bus_(), calls, Patience{stall_, {}});
}

std::vector<CallResult> ObjectCache::send(std::vector<Message>& calls, const std::vector<std::string>& buses) {
  std::vector<int32_t> pids;
  for (const std::string& bus : buses)
    if (std::optional<int32_t> pid = pidOf_(bus)) pids.push_back(*pid);
  // Shared ownership keeps the watch alive inside the callback and makes the lambda copyable, as
  // std::function requires. Applications whose process is not known are left out of the watch.
  auto watch = std::make_shared<ProcessWatch>(std::move(pids));
  return callAll(bus_(), calls, Patience{stall_, [this, watch] {
                   // The allowance belongs to the cache, not to the call: each extension granted
                   // here leaves one fewer for every later batch. Once it is used up the process
                   // is no longer checked and silence counts as it stands.
                   if (extensionsLeft_ == 0 || !watch->working()) return false;
                   --extensionsLeft_;
                   return true;
                 }});
}

}  // namespace linuxbackend
