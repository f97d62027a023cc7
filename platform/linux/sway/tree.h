#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/desktop.h"
#include "platform/events.h"
#include "platform/linux/desktop_windows.h"

namespace linuxbackend {

// One output of the compositor, as its IPC describes it; `frame` in screen coordinates (points, the primary
// output's top-left corner at 0,0).
struct SwayOutput {
  uint32_t id = 0;
  std::string name;
  platform::Rect frame;
  double scale = 1;
};

// The active outputs, the primary first: the one at the layout's origin, else the first listed. The frames
// are shifted so that the primary's top-left corner is 0,0; `origin` is where that corner lies in the
// compositor's layout.
struct SwayOutputs {
  std::vector<SwayOutput> outputs;
  platform::Point origin;
};
SwayOutputs swayOutputs(const nlohmann::json& getOutputs);
// The same from the tree, whose output nodes describe the outputs as get_outputs does.
SwayOutputs treeOutputs(const nlohmann::json& getTree);

// Whether treeOutputs or swayLayout reads keys of this name (at whatever depth): a reading of the tree for them
// need keep no others (see SwayIpc::ask).
bool treeKey(std::string_view key);

// Where a window's pixels lie, beyond what the window list says: the top-left corner of its surface in
// screen coordinates (application coordinates are relative to it) and how it is laid out.
struct SwayView {
  uint32_t id = 0;
  int32_t pid = 0;
  platform::Point surface;
  // The size of its content: the window without title bar and borders.
  double contentWidth = 0;
  double contentHeight = 0;
  bool floating = false;
  bool focused = false;
  bool xwayland = false;
  bool fullscreen = false;  // drawn over the panels of its output
};

// The windows of the tree, front to back: the focused output's visible workspace first (floating windows
// over tiled ones, each group in focus order), then the other outputs', then hidden workspaces and the
// scratchpad. Frames include the title bar and borders; coordinates are shifted by `origin`.
struct SwayLayout {
  WindowSnapshot snapshot;
  std::vector<SwayView> views;  // in the snapshot's order
  // The shown workspaces' rectangles: what each output leaves to windows once the panels, prompts and bars
  // that reserve an edge (layer-shell surfaces with an exclusive zone) have taken theirs.
  std::vector<platform::Rect> usableAreas;
  const SwayView* view(uint32_t id) const;
};
SwayLayout swayLayout(const nlohmann::json& getTree, platform::Point origin);

// The seat of get_seats' answer whose focus counts and that input is sent on: sway's own seat ("seat0") when
// it is listed, else the first seat that has a focus, else the first seat. Null when none is listed.
const nlohmann::json* inputSeat(const nlohmann::json& getSeats);

}  // namespace linuxbackend
