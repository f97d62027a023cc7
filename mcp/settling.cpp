#include "mcp/settling.h"

namespace mcp {

struct Settling::State {
  int32_t pid = 0;
};

Settling::Settling(int32_t pid) : state_(std::make_unique<State>()) { state_->pid = pid; }
Settling::~Settling() = default;

json Settling::finish(const SettleOptions&, std::stop_token) { return {{"settled", true}, {"waitedMs", 0}}; }

}  // namespace mcp
