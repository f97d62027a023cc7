#pragma once

#include <functional>
#include <memory>

#include "platform/capture.h"
#include "platform/linux/capture/source.h"

namespace linuxbackend {

// Opens a stream's source; runs on the capture thread, once, when the capture starts.
using SourceOpener = std::function<OpenedSource()>;

// A capture stream over any source: a capture thread opens the source when the capture starts, then asks it
// for a sample at each slot of the frame interval on the monotonic clock; a second thread runs the
// completions and the stop notice, in order, so that none of them waits for a source that is stuck in a
// round trip. `notice` hears the stream stop by itself, and must outlive the stream.
std::unique_ptr<platform::CaptureStream> makeCaptureStream(const platform::StreamConfiguration& configuration,
                                                           platform::StreamOutput& notice, SourceOpener open);

}  // namespace linuxbackend
