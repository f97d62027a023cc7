#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/linux/dbus.h"

namespace linuxbackend {

// How a peer answered one method call.
enum class Answer {
  reply,    // a method return, in `reply`
  refused,  // an error reply: the object, interface or method is not there, or the peer declined
  gone,     // the peer left the bus (or the bus itself closed)
  hung,     // the peer sent nothing for the stall time while answers were due
};

struct CallResult {
  Answer answer = Answer::hung;
  Message reply;
};

// Sends every call at once and collects the answers in the order of `calls`. A peer that sends nothing at all
// for `stallMicroseconds` while answers are due is taken as hung: its unanswered calls are dropped. A null
// call is answered as refused. Calls to several peers may be mixed; the stall then counts for all of them.
std::vector<CallResult> callAll(sd_bus* bus, std::vector<Message>& calls, uint64_t stallMicroseconds);

// A new method call, or null when it cannot be built.
Message methodCall(sd_bus* bus, const std::string& destination, const std::string& path, const char* interface,
                   const char* member);

}  // namespace linuxbackend
