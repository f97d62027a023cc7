#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/linux/dbus.h"

namespace linuxbackend {

// How a peer answered one method call.
enum class Answer {
  reply,    // a method return, in `reply`
  refused,  // an error reply: the object, interface or method is not there, or the peer declined
  gone,     // the peer was not on the bus (or the bus itself closed): the call never reached it
  left,     // the peer left the bus after the call reached it, without answering
  hung,     // the peer sent nothing for the stall time while answers were due
};

struct CallResult {
  Answer answer = Answer::hung;
  Message reply;
};

// How long to wait for answers. A peer that sends nothing for `stallMicroseconds` while answers are due is
// hung, unless `working` says it is busy computing them: then it gets another half second (or stall, if
// shorter), and `working` is asked again. `working` keeps its own bound.
struct Patience {
  uint64_t stallMicroseconds = 1'500'000;
  std::function<bool()> working;
};

// Sends every call at once and collects the answers in the order of `calls`; unanswered calls of a hung peer
// are dropped. A null call is answered as refused. Calls to several peers may be mixed; the patience then
// counts for all of them.
std::vector<CallResult> callAll(sd_bus* bus, std::vector<Message>& calls, const Patience& patience);

// Tells a process that is computing from one that is stopped or stuck: `working` is true when one of the
// processes is not stopped and has used processor time since the previous look (or since construction).
class ProcessWatch {
 public:
  explicit ProcessWatch(std::vector<int32_t> pids);
  bool working();

 private:
  std::vector<int32_t> pids_;
  std::vector<uint64_t> ticks_;
};

// A new method call, or null when it cannot be built.
Message methodCall(sd_bus* bus, const std::string& destination, const std::string& path, const char* interface,
                   const char* member);

}  // namespace linuxbackend
