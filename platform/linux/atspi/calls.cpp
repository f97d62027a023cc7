#include "platform/linux/atspi/calls.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>

namespace linuxbackend {
namespace {

// Past the stall detection, only a safety net: sd-bus needs some per-call limit.
constexpr uint64_t backstopMicroseconds = 60'000'000;
constexpr size_t callsInFlight = 512;

uint64_t nowMicroseconds() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

struct Batch {
  std::vector<CallResult>* results = nullptr;
  size_t outstanding = 0;
  uint64_t lastHeard = 0;
};

struct Pending {
  Batch* batch = nullptr;
  size_t index = 0;
  bool answered = false;
};

Answer answerOf(sd_bus_message* message) {
  const sd_bus_error* error = sd_bus_message_get_error(message);
  if (error == nullptr) return Answer::reply;
  const char* name = error->name != nullptr ? error->name : "";
  for (const char* vanished :
       {"org.freedesktop.DBus.Error.ServiceUnknown", "org.freedesktop.DBus.Error.NameHasNoOwner",
        "org.freedesktop.DBus.Error.Disconnected"})
    if (std::strcmp(name, vanished) == 0) return Answer::gone;
  // The bus daemon's answer for a call whose receiver disconnected with the call pending. (sd-bus would say
  // the same of its own time limit, but that is far beyond the stall detection.)
  if (std::strcmp(name, "org.freedesktop.DBus.Error.NoReply") == 0) return Answer::left;
  for (const char* late : {"org.freedesktop.DBus.Error.Timeout", "org.freedesktop.DBus.Error.TimedOut"})
    if (std::strcmp(name, late) == 0) return Answer::hung;
  return Answer::refused;
}

int onReply(sd_bus_message* message, void* userdata, sd_bus_error*) {
  auto* pending = static_cast<Pending*>(userdata);
  pending->answered = true;
  Batch& batch = *pending->batch;
  CallResult& result = (*batch.results)[pending->index];
  result.answer = answerOf(message);
  if (result.answer == Answer::reply) result.reply.reset(sd_bus_message_ref(message));
  --batch.outstanding;
  batch.lastHeard = nowMicroseconds();
  return 0;
}

}  // namespace

Message methodCall(sd_bus* bus, const std::string& destination, const std::string& path, const char* interface,
                   const char* member) {
  sd_bus_message* raw = nullptr;
  if (bus == nullptr || destination.empty() ||
      sd_bus_message_new_method_call(bus, &raw, destination.c_str(), path.c_str(), interface, member) < 0)
    return nullptr;
  return Message(raw);
}

std::vector<CallResult> callAll(sd_bus* bus, std::vector<Message>& calls, const Patience& patience) {
  std::vector<CallResult> results(calls.size());
  if (bus == nullptr) {
    for (auto& result : results) result.answer = Answer::gone;
    return results;
  }
  Batch batch;
  batch.results = &results;
  std::vector<Pending> pending(calls.size());
  std::vector<Slot> slots(calls.size());
  size_t next = 0;
  // Keeps a bounded number of calls in flight: enough to keep the peer busy, few enough that sd-bus's write
  // queue stays short (it shifts the whole queue after each message written).
  const auto sendMore = [&] {
    for (; next < calls.size() && batch.outstanding < callsInFlight; ++next) {
      pending[next] = {&batch, next, false};
      sd_bus_slot* slot = nullptr;
      if (!calls[next] ||
          sd_bus_call_async(bus, &slot, calls[next].get(), onReply, &pending[next], backstopMicroseconds) < 0) {
        results[next].answer = Answer::refused;
        continue;
      }
      slots[next].reset(slot);
      ++batch.outstanding;
    }
  };
  sendMore();
  batch.lastHeard = nowMicroseconds();
  uint64_t heardBefore = batch.lastHeard;
  uint64_t deadline = batch.lastHeard + patience.stallMicroseconds;
  bool broken = false;
  while (batch.outstanding > 0) {
    const int processed = sd_bus_process(bus, nullptr);
    if (processed < 0) {
      broken = true;
      break;
    }
    if (processed > 0) {
      sendMore();
      continue;
    }
    const uint64_t now = nowMicroseconds();
    if (batch.lastHeard != heardBefore) {
      heardBefore = batch.lastHeard;
      deadline = batch.lastHeard + patience.stallMicroseconds;
    }
    if (now >= deadline) {
      // A peer still computing its answers gets more time, a little at a time.
      if (!patience.working || !patience.working()) break;
      deadline = now + std::min<uint64_t>(patience.stallMicroseconds, 500'000);
    }
    if (sd_bus_wait(bus, deadline - now) < 0) {
      broken = true;
      break;
    }
  }
  // Calls never sent share the fate of those in flight.
  for (size_t i = 0; i < calls.size(); ++i)
    if ((slots[i] && !pending[i].answered) || i >= next) results[i].answer = broken ? Answer::gone : Answer::hung;
  // Dropping the slots drops unanswered calls: a late answer then finds no callback.
  slots.clear();
  return results;
}

ProcessWatch::ProcessWatch(std::vector<int32_t> pids) : pids_(std::move(pids)), ticks_(pids_.size(), 0) {
  working();
}

bool ProcessWatch::working() {
  bool any = false;
  for (size_t i = 0; i < pids_.size(); ++i) {
    std::ifstream stat("/proc/" + std::to_string(pids_[i]) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    // The command name may hold spaces and parentheses; the fields follow its last ')'.
    const size_t close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream fields(line.substr(close + 1));
    std::string state;
    fields >> state;
    std::string skipped;
    for (int field = 4; field <= 13; ++field) fields >> skipped;
    uint64_t user = 0;
    uint64_t system = 0;
    fields >> user >> system;
    const uint64_t ticks = user + system;
    const bool stopped = state == "T" || state == "t" || state == "Z" || state == "X";
    if (!stopped && ticks > ticks_[i]) any = true;
    ticks_[i] = ticks;
  }
  return any;
}

}  // namespace linuxbackend
