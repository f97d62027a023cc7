/*
 * Reads objects of the accessibility bus into a cache of nodes, each answer fetched at most once
 * until the cache is forgotten. A read goes through need or needAll, which gather requests, and
 * need adds look-ahead for objects further along in discovery order. fetch then learns each
 * application's toolkit, turns the requests into messages, sends them as one batch and hands every
 * request its own slice of the results to store. Storing a child list creates the child nodes and
 * appends them to the discovery order that later look-ahead follows. An application found hung or
 * gone is remembered by bus name, and later requests to it throw before anything is sent.
 */
#include "platform/linux/atspi/objects.h"

#include <algorithm>
#include <climits>
#include <cstdlib>

#include "platform/accessibility.h"
#include "platform/linux/atspi/roles.h"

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
// A container read by index gives at most this many of its first children.
constexpr int32_t indexedChildren = 200;
// An object says at most this many actions that are worth naming.
constexpr int32_t actionsNamed = 32;

// The properties asked one by one where GetAll is not safe, in the order their answers are read.
constexpr const char* propertyNames[] = {"Name", "Description", "AccessibleId", "HelpText", "ChildCount", "Parent"};

// A newline can occur in neither a bus name nor an object path, so two different references cannot
// produce the same key.
std::string keyOf(const ObjectRef& ref) { return ref.bus + '\n' + ref.path; }

// What a walk reads of every object it meets: the states too, since they decide how its children are read.
constexpr Kind basicKinds[] = {Kind::properties, Kind::role, Kind::extents, Kind::states};

// Must name the same kinds as basicKinds: need tests with this and then loops over that array.
bool isBasic(Kind kind) {
  return kind == Kind::properties || kind == Kind::role || kind == Kind::extents || kind == Kind::states;
}

// Done means asked, not answered, so an object that refused its role or extents still counts as
// complete here.
bool basicsDone(const Node& node) {
  return node.properties.done && node.role.done && node.extents.done && node.states.done;
}

// The result is -1 both when the properties were refused and when the application gave no count.
int32_t childCountOf(const Node& node) {
  return node.properties.value ? node.properties.value->childCount : -1;
}

// How many of the object's first children to ask for one by one; nothing when one GetChildren is safe.
std::optional<int32_t> childrenByIndex(const Node& node) {
  // request calls this to choose the messages and store calls it again to interpret the answers,
  // so the properties and states must already be fetched and must not change in between.
  const int32_t count = childCountOf(node);
  const bool manages = node.states.value && atspi::hasState(*node.states.value, atspi::stateManagesDescendants);
  // A count of exactly 10000 still goes through one GetChildren; 10001 is read by index.
  if (!manages && count >= 0 && static_cast<size_t>(count) <= childrenKept) return std::nullopt;
  if (!manages && count < 0) return std::nullopt;
  // A count of 50000 gives 200 and a managing container with 30 children gives 30. A managing
  // container with an unknown count of -1 gives 0, so no call is made and its child list is stored
  // as empty.
  return std::clamp(count, 0, indexedChildren);
}

// The kind of call an object's AXValue needs, if any.
std::optional<Kind> valueKind(const Node& node) {
  // Without a role there is no telling where the value lives, so none is looked for.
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
  // This only steers look-ahead. An object turned down here, such as one 3 pixels wide, can still
  // have its value read by a direct need.
  if (!node.extents.value || node.extents.value->x == INT_MIN || node.extents.value->width < 4 ||
      node.extents.value->height < 4)
    return false;
  return true;
}

// Why an application that did not answer cannot be asked again; nothing when it answered or refused.
const char* unanswered(Answer answer) {
  // A refusal falls through to null, because an application that refuses one question can still be
  // asked others.
  if (answer == Answer::hung) return "That app is not responding";
  if (answer == Answer::gone || answer == Answer::left) return "That app is no longer running";
  return nullptr;
}

bool readObjectRef(sd_bus_message* message, ObjectRef& ref) {
  const char* bus = nullptr;
  const char* path = nullptr;
  if (sd_bus_message_read(message, "(so)", &bus, &path) < 0) return false;
  // The two pointers belong to the message, so the text is copied into the reference, which may
  // outlive it.
  ref = {bus != nullptr ? bus : "", path != nullptr ? path : ""};
  return true;
}

// Applications use this path to say "no object", so such a reference must not become a node.
bool isNull(const ObjectRef& ref) { return ref.bus.empty() || ref.path == "/org/a11y/atspi/null"; }

// Reads one property's variant into `properties`; false when the message is malformed.
bool readProperty(sd_bus_message* message, const std::string& name, Properties& properties) {
  // HelpText has no target here and is handled apart, because its empty string has to leave help
  // unset while an empty name is stored as it is.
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
    // Starts at -1, the same value Properties uses for an unknown count.
    int32_t count = -1;
    r = sd_bus_message_read(message, "v", "i", &count);
    if (r >= 0) properties.childCount = count;
  } else if (name == "Parent") {
    r = sd_bus_message_enter_container(message, 'v', "(so)");
    if (r >= 0) {
      ObjectRef parent;
      if (readObjectRef(message, parent)) properties.parent = parent;
      // The variant has to be left before the caller can leave the dictionary entry around it.
      r = sd_bus_message_exit_container(message);
    }
  } else {
    // An unknown property still has to be consumed, or leaving its dictionary entry would fail and
    // the whole answer would be thrown away.
    r = sd_bus_message_skip(message, "v");
  }
  return r >= 0;
}

std::optional<Properties> parseProperties(sd_bus_message* message) {
  Properties properties;
  if (sd_bus_message_enter_container(message, 'a', "{sv}") < 0) return std::nullopt;
  // Entering returns 0 at the end of the array, which is the normal way out; a negative result
  // ends the loop too and keeps what was read so far.
  while (sd_bus_message_enter_container(message, 'e', "sv") > 0) {
    const char* key = nullptr;
    if (sd_bus_message_read(message, "s", &key) < 0 || key == nullptr) return std::nullopt;
    // One malformed entry discards the whole answer, since the read position in the message can no
    // longer be relied on.
    if (!readProperty(message, key, properties) || sd_bus_message_exit_container(message) < 0) return std::nullopt;
  }
  return properties;
}

// The answers of one Get per property; nothing when the object answered none of them.
std::optional<Properties> propertiesFrom(std::vector<CallResult>& results) {
  Properties properties;
  bool any = false;
  // Result i belongs to propertyNames[i], so this depends on request sending the calls in that
  // array's order.
  for (size_t i = 0; i < results.size() && i < std::size(propertyNames); ++i) {
    if (results[i].answer != Answer::reply) continue;
    // Reading into a copy means that a property that fails to parse leaves the ones gathered so
    // far untouched.
    Properties one = properties;
    if (readProperty(results[i].reply.get(), propertyNames[i], one)) {
      properties = std::move(one);
      any = true;
    }
  }
  // A single readable property is enough; the others keep their defaults, such as a child count of
  // -1.
  if (!any) return std::nullopt;
  return properties;
}

std::optional<std::vector<ObjectRef>> parseChildren(sd_bus_message* message) {
  std::vector<ObjectRef> children;
  if (sd_bus_message_enter_container(message, 'a', "(so)") < 0) return std::nullopt;
  ObjectRef child;
  // Containers known to be larger are read by index, so this limit matters when the count was
  // unknown or lower than the list that arrived.
  while (children.size() < childrenKept) {
    const int r = sd_bus_message_peek_type(message, nullptr, nullptr);
    // Peeking gives 0 at the end of the array, so the end is told apart from a malformed child,
    // which makes the whole list fail.
    if (r <= 0) break;
    if (!readObjectRef(message, child)) return std::nullopt;
    // Null children are dropped, so the list can be shorter than the reported child count.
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
    // A nameless action keeps its slot as an empty string, because nameActions uses the position
    // in this list as the action's index.
    names.emplace_back(name != nullptr ? name : "");
  }
  sd_bus_message_exit_container(message);
  return names;
}

}  // namespace

// True after a refusal as well, which keeps a refused question from being sent again until the
// cache is forgotten.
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

// References into an unordered_map survive later insertions, so the Node pointers held in order_
// and in requests stay valid while new nodes are added.
Node& ObjectCache::node(const ObjectRef& ref) {
  const std::string key = keyOf(ref);
  auto [it, added] = nodes_.try_emplace(key);
  if (added) {
    it->second.ref = ref;
    // A node rebuilt after forget gets its lister back at once, without its parent's children
    // having to be read again.
    if (const auto holder = holders_.find(key); holder != holders_.end()) it->second.listedBy = holder->second;
  }
  return it->second;
}

// order_ points into nodes_, so the two must be emptied together, and a Node reference or pointer
// taken earlier is dangling afterwards. Toolkits, unavailable applications, holders and the
// look-ahead counters are kept.
void ObjectCache::forget() {
  nodes_.clear();
  order_.clear();
}

void ObjectCache::checkAvailable(const std::string& bus) const {
  if (auto it = unavailable_.find(bus); it != unavailable_.end())
    throw platform::ApplicationUnavailable(it->second);
}

// Builds the messages without sending them. Most kinds take one; properties asked singly take six,
// and children by index take up to 200 or none at all.
std::vector<Message> ObjectCache::request(const Node& node, Kind kind) {
  sd_bus* connection = bus_();
  const ObjectRef& ref = node.ref;
  std::vector<Message> messages;
  const auto ask = [&](const char* interface, const char* member,
                       const std::function<int(sd_bus_message*)>& arguments = {}) {
    Message message = methodCall(connection, ref.bus, ref.path, interface, member);
    // A message that could not be filled in becomes null but is still added, so that later answers
    // keep their positions.
    if (message && arguments && arguments(message.get()) < 0) message.reset();
    messages.push_back(std::move(message));
  };
  switch (kind) {
    case Kind::properties:
      // fetch runs learnToolkits before it calls this, so the entry for this application is
      // already there.
      if (toolkits_[ref.bus].allProperties) {
        ask(propertiesInterface, "GetAll",
            [](sd_bus_message* m) { return sd_bus_message_append(m, "s", accessibleInterface); });
      } else {
        for (const char* property : propertyNames)
          ask(propertiesInterface, "Get",
              [&](sd_bus_message* m) { return sd_bus_message_append(m, "ss", accessibleInterface, property); });
      }
      break;
    case Kind::role:
      ask(accessibleInterface, "GetRole");
      break;
    case Kind::extents:
      // Screen coordinates: the one type every toolkit answers consistently (Qt 5's window type is wrong).
      ask("org.a11y.atspi.Component", "GetExtents",
          [](sd_bus_message* m) { return sd_bus_message_append(m, "u", 0U); });
      break;
    case Kind::states:
      ask(accessibleInterface, "GetState");
      break;
    case Kind::children:
      if (const std::optional<int32_t> first = childrenByIndex(node)) {
        for (int32_t i = 0; i < *first; ++i)
          ask(accessibleInterface, "GetChildAtIndex",
              [i](sd_bus_message* m) { return sd_bus_message_append(m, "i", i); });
      } else {
        ask(accessibleInterface, "GetChildren");
      }
      break;
    case Kind::interfaces:
      ask(accessibleInterface, "GetInterfaces");
      break;
    case Kind::actions:
      ask("org.a11y.atspi.Action", "GetActions");
      break;
    case Kind::text:
      // The range 0 to -1 asks for the whole text; completeTexts repeats the question for toolkits
      // that need a real end offset.
      ask("org.a11y.atspi.Text", "GetText", [](sd_bus_message* m) { return sd_bus_message_append(m, "ii", 0, -1); });
      break;
    case Kind::currentValue:
      ask(propertiesInterface, "Get",
          [](sd_bus_message* m) { return sd_bus_message_append(m, "ss", "org.a11y.atspi.Value", "CurrentValue"); });
      break;
  }
  return messages;
}

void ObjectCache::store(Node& node, Kind kind, std::vector<CallResult>& results) {
  // Stays null when there are several results or when the one call failed, so the cases below need
  // only one test for a usable single answer.
  sd_bus_message* reply = results.size() == 1 && results[0].answer == Answer::reply ? results[0].reply.get() : nullptr;
  switch (kind) {
    case Kind::properties:
      // Here and in the other cases done is set before parsing, so a refused or malformed answer
      // leaves an empty value that counts as asked.
      node.properties.done = true;
      // More than one result means the properties were asked singly, since GetAll is one call.
      if (results.size() > 1)
        node.properties.value = propertiesFrom(results);
      else if (reply != nullptr)
        node.properties.value = parseProperties(reply);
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
      // The states come as 32-bit words, low word first: the words 1 and 2 combine to 0x200000001.
      // Words past the second are ignored, and a missing second word leaves the high half zero.
      for (int shift = 0; shift < 64 && sd_bus_message_read(reply, "u", &word) > 0; shift += 32)
        states |= static_cast<uint64_t>(word) << shift;
      node.states.value = states;
      break;
    }
    case Kind::children:
      node.children.done = true;
      if (childrenByIndex(node)) {
        std::vector<ObjectRef> children;
        ObjectRef child;
        // Indexes that failed or named the null object are skipped, and the remaining children
        // keep their order.
        for (CallResult& each : results)
          if (each.answer == Answer::reply && readObjectRef(each.reply.get(), child) && !isNull(child))
            children.push_back(child);
        // The list is set even if no index answered, so the result is an empty list and not a
        // refusal.
        node.children.value = std::move(children);
      } else if (reply != nullptr) {
        node.children.value = parseChildren(reply);
      }
      if (node.children.value)
        for (const ObjectRef& child : *node.children.value) {
          // This may insert into nodes_ while node and its child list are in use, which is fine
          // because insertion does not move existing map elements.
          Node& childNode = this->node(child);
          // The first object to list a child stays its holder, both here and in holders_, where
          // emplace does not overwrite.
          if (!childNode.listedBy) {
            childNode.listedBy = node.ref;
            holders_.emplace(keyOf(child), node.ref);
          }
          // An object listed by two parents keeps its first place, so it appears in order_ once.
          if (childNode.order != SIZE_MAX) continue;
          // The order has to equal the index in order_, because lookAhead starts its search at
          // order + 1.
          childNode.order = order_.size();
          order_.push_back(&childNode);
        }
      break;
    case Kind::interfaces: {
      node.interfaces.done = true;
      char** names = nullptr;
      if (reply == nullptr || sd_bus_message_read_strv(reply, &names) < 0) break;
      std::vector<std::string> interfaces;
      // sd_bus_message_read_strv hands over ownership of the strings and of the array, so each
      // string is freed once copied and the array after the loop.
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

const atspi::Toolkit& ObjectCache::toolkitOf(const std::string& bus) {
  // The kind is a filler: learnToolkits looks only at the node's bus name, and no role is
  // requested here.
  learnToolkits({{&node(ObjectRef{bus, rootPath}), Kind::role}});
  return toolkits_[bus];
}

// Asks each application not met yet in this process which toolkit it is, one Properties.Get per value (safe
// everywhere), before anything else is asked of it.
void ObjectCache::learnToolkits(const std::vector<Request>& requests) {
  std::vector<std::string> buses;
  for (const Request& each : requests) {
    const std::string& bus = each.node->ref.bus;
    // An application already known, or already queued by an earlier request, is not asked again.
    if (toolkits_.count(bus) == 0 && std::find(buses.begin(), buses.end(), bus) == buses.end()) buses.push_back(bus);
  }
  if (buses.empty()) return;
  std::vector<Message> calls;
  for (const std::string& bus : buses)
    for (const char* property : {"ToolkitName", "Version"}) {
      calls.push_back(methodCall(bus_(), bus, rootPath, propertiesInterface, "Get"));
      if (calls.back() && sd_bus_message_append(calls.back().get(), "ss", "org.a11y.atspi.Application", property) < 0)
        calls.back().reset();
    }
  // Each application has two adjacent results, the toolkit name and then the version: application
  // 1 owns results 2 and 3.
  std::vector<CallResult> results = send(calls, buses);
  for (size_t i = 0; i < buses.size(); ++i) {
    std::string said[2];
    for (size_t j = 0; j < 2; ++j) {
      const CallResult& result = results[2 * i + j];
      // The failure is recorded rather than thrown, so that the other applications are still
      // learned; fetch checks availability again right afterwards.
      if (const char* why = unanswered(result.answer)) {
        unavailable_.emplace(buses[i], why);
        continue;
      }
      const char* text = nullptr;
      if (result.answer == Answer::reply && sd_bus_message_read(result.reply.get(), "v", "s", &text) >= 0 &&
          text != nullptr)
        said[j] = text;
    }
    // An entry is stored even when nothing was answered, with empty strings as input, so the
    // question is not repeated.
    toolkits_[buses[i]] = atspi::toolkit(said[0], said[1]);
  }
}

void ObjectCache::fetch(const std::vector<Request>& requests) {
  if (requests.empty()) return;
  // Checked for every request before anything is sent, so one unavailable application stops the
  // whole batch.
  for (const Request& each : requests) checkAvailable(each.node->ref.bus);
  learnToolkits(requests);
  // learnToolkits may just have found one of these applications hung or gone.
  for (const Request& each : requests) checkAvailable(each.node->ref.bus);
  std::vector<Message> calls;
  // Holds where each request's messages begin. Requests of 1, 6 and 1 messages give 0, 1, 7 and a
  // closing 8, so the second request owns results 1 to 6.
  std::vector<size_t> firsts;
  for (const Request& each : requests) {
    firsts.push_back(calls.size());
    for (Message& message : request(*each.node, each.kind)) calls.push_back(std::move(message));
  }
  firsts.push_back(calls.size());
  std::vector<std::string> buses;
  for (const Request& each : requests)
    if (std::find(buses.begin(), buses.end(), each.node->ref.bus) == buses.end()) buses.push_back(each.node->ref.bus);
  std::vector<CallResult> results = send(calls, buses);
  const char* why = nullptr;
  std::string culprit;
  for (size_t i = 0; i < requests.size(); ++i) {
    std::vector<CallResult> answers;
    for (size_t call = firsts[i]; call < firsts[i + 1]; ++call) {
      // A departure outweighs a silence as the reason given.
      const char* failure = unanswered(results[call].answer);
      // The first failure is taken, and a later one replaces it unless it is a mere silence: if
      // one application hangs and another has left, the one that left is reported.
      if (failure != nullptr && (why == nullptr || results[call].answer != Answer::hung)) {
        why = failure;
        culprit = requests[i].node->ref.bus;
      }
      answers.push_back(std::move(results[call]));
    }
    // Nothing is stored for the application being blamed, so its silence is not recorded as a
    // refusal.
    if (why != nullptr && culprit == requests[i].node->ref.bus) continue;
    store(*requests[i].node, requests[i].kind, answers);
  }
  // Thrown after the loop, so what a working application answered in the same batch stays cached.
  if (why != nullptr) {
    unavailable_.emplace(culprit, why);
    throw platform::ApplicationUnavailable(why);
  }
}

// Action.GetName for each action the objects have (their count is GetActions' length), in one batch; an
// action whose name cannot be had keeps the name GetActions gave.
void ObjectCache::nameActions(const std::vector<Node*>& nodes) {
  std::vector<Message> calls;
  std::vector<Node*> callers;
  std::vector<size_t> indexes;
  for (Node* each : nodes) {
    if (!each->actions.value) continue;
    const size_t count = std::min(each->actions.value->size(), static_cast<size_t>(actionsNamed));
    // The list itself is cut, not just the calls: of 40 actions the cache keeps the first 32.
    each->actions.value->resize(count);
    for (size_t i = 0; i < count; ++i) {
      calls.push_back(methodCall(bus_(), each->ref.bus, each->ref.path, "org.a11y.atspi.Action", "GetName"));
      if (calls.back() && sd_bus_message_append(calls.back().get(), "i", static_cast<int32_t>(i)) < 0)
        calls.back().reset();
      // callers and indexes run parallel to calls, so each name finds its way back to its node and
      // its slot.
      callers.push_back(each);
      indexes.push_back(i);
    }
  }
  if (calls.empty()) return;
  std::vector<CallResult> results = sendChecked(calls, callers);
  for (size_t i = 0; i < callers.size(); ++i) {
    const char* name = nullptr;
    if (results[i].answer == Answer::reply && sd_bus_message_read(results[i].reply.get(), "s", &name) >= 0 &&
        name != nullptr && *name != '\0')
      (*callers[i]->actions.value)[indexes[i]] = name;
  }
}

// Calls about `nodes` (one each, in order); an application that hangs or leaves is unavailable from then on.
std::vector<CallResult> ObjectCache::sendChecked(std::vector<Message>& calls, const std::vector<Node*>& nodes) {
  std::vector<std::string> buses;
  for (const Node* each : nodes)
    if (std::find(buses.begin(), buses.end(), each->ref.bus) == buses.end()) buses.push_back(each->ref.bus);
  std::vector<CallResult> results = send(calls, buses);
  for (size_t i = 0; i < results.size(); ++i) {
    const char* why = unanswered(results[i].answer);
    if (why == nullptr) continue;
    // Throws at the first failure and drops the other results, so callers need not test for a hung
    // or departed application.
    unavailable_.emplace(nodes[i]->ref.bus, why);
    throw platform::ApplicationUnavailable(why);
  }
  return results;
}

// Texts that came back empty from a toolkit that needs the end given: asked again up to their length.
void ObjectCache::completeTexts(const std::vector<Request>& asked) {
  std::vector<Node*> nodes;
  std::vector<Message> counts;
  // The batch can include objects added by look-ahead, and their texts are completed here as well.
  for (const Request& each : asked)
    if (each.kind == Kind::text && each.node->text.value && each.node->text.value->empty() &&
        toolkits_[each.node->ref.bus].textNeedsLength) {
      nodes.push_back(each.node);
      counts.push_back(methodCall(bus_(), each.node->ref.bus, each.node->ref.path, propertiesInterface, "Get"));
      if (counts.back() &&
          sd_bus_message_append(counts.back().get(), "ss", "org.a11y.atspi.Text", "CharacterCount") < 0)
        counts.back().reset();
    }
  if (nodes.empty()) return;
  std::vector<CallResult> lengths = sendChecked(counts, nodes);
  std::vector<Node*> longer;
  std::vector<Message> texts;
  for (size_t i = 0; i < nodes.size(); ++i) {
    int32_t length = 0;
    // A text whose length is zero or could not be read keeps its empty string, and no second
    // GetText is sent for it.
    if (lengths[i].answer != Answer::reply || sd_bus_message_read(lengths[i].reply.get(), "v", "i", &length) < 0 ||
        length <= 0)
      continue;
    longer.push_back(nodes[i]);
    texts.push_back(methodCall(bus_(), nodes[i]->ref.bus, nodes[i]->ref.path, "org.a11y.atspi.Text", "GetText"));
    if (texts.back() && sd_bus_message_append(texts.back().get(), "ii", 0, length) < 0) texts.back().reset();
  }
  if (longer.empty()) return;
  std::vector<CallResult> answers = sendChecked(texts, longer);
  for (size_t i = 0; i < longer.size(); ++i) {
    const char* text = nullptr;
    if (answers[i].answer == Answer::reply && sd_bus_message_read(answers[i].reply.get(), "s", &text) >= 0 &&
        text != nullptr)
      longer[i]->text.value = text;
  }
}

void ObjectCache::lookAhead(Node& target, Kind kind, std::vector<Request>& batch) {
  // An object that no child list has named has no place in the order, so there is nothing after it
  // to look ahead to.
  if (target.order == SIZE_MAX || prefetched_ >= prefetchBudget) return;
  const bool valueRead = kind == Kind::text || kind == Kind::currentValue;
  size_t taken = 0;
  // For an object at place 10 in a long enough order, places 11 to 16394 are searched, which
  // bounds the scan when few objects qualify.
  const size_t end = std::min(order_.size(), target.order + 1 + lookAheadReach);
  // taken and prefetched_ count objects, not messages: an object missing all four basic kinds
  // counts once.
  for (size_t i = target.order + 1; i < end && taken < window_ && prefetched_ < prefetchBudget; ++i) {
    Node& next = *order_[i];
    // fetch throws if any request names an unavailable application, so asking ahead about one
    // would make the target's own read fail.
    if (unavailable_.count(next.ref.bus) != 0) continue;
    bool added = false;
    if (isBasic(kind)) {
      for (Kind basic : basicKinds)
        if (!fetched(next, basic)) {
          batch.push_back({&next, basic});
          added = true;
        }
    } else if (kind == Kind::children) {
      // Whether to read children by index depends on the count and states, so an object without
      // them cannot be asked yet.
      if (!basicsDone(next) || next.children.done) continue;
      // A count of zero settles the answer without a call and uses up neither the window nor the
      // budget.
      if (childCountOf(next) == 0) {
        next.children = {true, std::vector<ObjectRef>{}};
        continue;
      }
      batch.push_back({&next, Kind::children});
      added = true;
    } else if (valueRead) {
      // Objects are taken only if their role calls for the same kind of value as the target's.
      // Interfaces and actions match no branch and are not asked ahead.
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
  // Starting at 32, full windows of 32, 64 and so on up to 4096 add up to 8160 objects in eight
  // batches, which leaves 3840 of the 12000 budget. A batch that found nothing does not widen the
  // window.
  if (taken > 0) window_ = std::min(window_ * 2, largestWindow);
}

void ObjectCache::need(Node& target, Kind kind) {
  // Tested before availability, so answers already cached can still be read after the application
  // has gone.
  if (fetched(target, kind)) return;
  checkAvailable(target.ref.bus);
  // How the children are asked depends on the object's count and states.
  if (kind == Kind::children && !basicsDone(target)) need(target, Kind::properties);
  if (kind == Kind::children && childCountOf(target) == 0) {
    target.children = {true, std::vector<ObjectRef>{}};
    return;
  }
  std::vector<Request> batch;
  // Asking for one basic kind fetches every basic kind still missing, so a walk's next reads of
  // this object need no further round trip.
  if (isBasic(kind)) {
    for (Kind basic : basicKinds)
      if (!fetched(target, basic)) batch.push_back({&target, basic});
  } else {
    batch.push_back({&target, kind});
  }
  lookAhead(target, kind, batch);
  fetch(batch);
  // The target alone is enough, since look-ahead adds nothing for actions.
  if (kind == Kind::actions) nameActions({&target});
  if (kind == Kind::text) completeTexts(batch);
}

void ObjectCache::needAll(const std::vector<Node*>& nodes, Kind kind) {
  std::vector<Request> batch;
  // Two batches are needed, because the child requests cannot be built until the basics have been
  // stored. Unavailable applications are passed over here and make the second loop throw if their
  // children are still needed.
  if (kind == Kind::children) {
    // How the children are asked depends on the objects' counts and states.
    for (Node* each : nodes)
      for (Kind basic : basicKinds)
        if (!fetched(*each, basic) && unavailable_.count(each->ref.bus) == 0) batch.push_back({each, basic});
    fetch(batch);
    batch.clear();
  }
  for (Node* each : nodes) {
    if (fetched(*each, kind)) continue;
    if (kind == Kind::children && childCountOf(*each) == 0) {
      each->children = {true, std::vector<ObjectRef>{}};
      continue;
    }
    checkAvailable(each->ref.bus);
    batch.push_back({each, kind});
  }
  fetch(batch);
  if (kind == Kind::actions) {
    // Taken from the batch and not from nodes, so actions that were named earlier are not asked
    // for again.
    std::vector<Node*> asked;
    for (const Request& each : batch) asked.push_back(each.node);
    nameActions(asked);
  }
  if (kind == Kind::text) completeTexts(batch);
}

CallResult ObjectCache::call(const ObjectRef& ref, const char* interface, const char* member,
                             const std::function<int(sd_bus_message*)>& arguments, bool leavingAnswers,
                             std::optional<uint64_t> replyBound) {
  checkAvailable(ref.bus);
  std::vector<Message> calls;
  calls.push_back(methodCall(bus_(), ref.bus, ref.path, interface, member));
  if (calls.back() && arguments && arguments(calls.back().get()) < 0) calls.back().reset();
  // With a bound, the silence limit is the caller's and gets no extension; otherwise the usual
  // limit applies and a busy process can be given more time.
  std::vector<CallResult> results =
      replyBound ? callAll(bus_(), calls, Patience{*replyBound, {}}) : send(calls, {ref.bus});
  const Answer answer = results[0].answer;
  // Returned before the general check below, which would mark the application unavailable for the
  // rest of the command.
  if (answer == Answer::hung && replyBound) return std::move(results[0]);
  // Also has to come before that check, which would throw; the departure is still recorded, so the
  // next call to this application throws.
  if (answer == Answer::left && leavingAnswers) {
    unavailable_.emplace(ref.bus, "That app is no longer running");
    return std::move(results[0]);
  }
  if (const char* why = unanswered(answer)) {
    unavailable_.emplace(ref.bus, why);
    throw platform::ApplicationUnavailable(why);
  }
  return std::move(results[0]);
}

std::vector<CallResult> ObjectCache::callDaemon(std::vector<Message>& calls) {
  // No callback is given, so the wait for the daemon is not extended.
  return callAll(bus_(), calls, Patience{stall_, {}});
}

std::vector<CallResult> ObjectCache::send(std::vector<Message>& calls, const std::vector<std::string>& buses) {
  std::vector<int32_t> pids;
  // A bus whose process is unknown is left out, so its computing cannot earn it more time.
  for (const std::string& bus : buses)
    if (std::optional<int32_t> pid = pidOf_(bus)) pids.push_back(*pid);
  auto watch = std::make_shared<ProcessWatch>(std::move(pids));
  return callAll(bus_(), calls, Patience{stall_, [this, watch] {
                   // Each extension uses up one from a count shared by every send and not restored
                   // by forget. At half a second each, 20 of them allow about ten extra seconds in
                   // total, after which a busy application counts as hung like an idle one.
                   if (extensionsLeft_ == 0 || !watch->working()) return false;
                   --extensionsLeft_;
                   return true;
                 }});
}

}  // namespace linuxbackend
