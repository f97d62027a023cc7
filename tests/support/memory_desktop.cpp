#include "tests/support/memory_desktop.h"

#include <algorithm>
#include <cstdio>
#include <thread>

#include "main/commands.h"

namespace memdesk {

ElementPtr element(const std::string& role, const std::string& title, std::optional<platform::Rect> frame) {
  auto made = std::make_shared<MemoryElement>(title.empty() ? role : role + ":" + title);
  if (!role.empty()) made->attributes["AXRole"] = role;
  if (!title.empty()) made->attributes["AXTitle"] = title;
  if (frame) {
    made->attributes["AXPosition"] = platform::Geometry{platform::Geometry::Kind::point, frame->x, frame->y};
    made->attributes["AXSize"] = platform::Geometry{platform::Geometry::Kind::size, frame->width, frame->height};
  }
  return made;
}

ElementPtr withChildren(ElementPtr parent, const std::vector<ElementPtr>& children) {
  parent->attributes["AXChildren"] = list(children);
  return parent;
}

platform::ElementList list(const std::vector<ElementPtr>& elements) {
  return platform::ElementList(elements.begin(), elements.end());
}

ElementPtr MemoryDesktop::addApplication(int32_t pid, const std::string& name) {
  auto app = std::make_shared<MemoryElement>(name);
  app->pid = pid;
  app->attributes["AXRole"] = std::string("AXApplication");
  applications[pid] = app;
  return app;
}

platform::Platform MemoryDesktop::services() {
  platform::Platform services;
  services.accessibility = this;
  services.events = this;
  services.windowServer = this;
  services.workspace = this;
  services.screens = this;
  services.capturePermission = this;
  services.console = this;
  services.pacing = this;
  services.screenCapture = &capture;
  services.movieWriters = &movies;
  services.clock = &clock;
  services.activity = &activity;
  services.health = this;
  return services;
}

MemoryElement& MemoryDesktop::resolve(const platform::Element& element) {
  // Every element handed out by this desktop is a MemoryElement.
  auto& found = const_cast<MemoryElement&>(static_cast<const MemoryElement&>(*element));
  if (found.unresponsive) throw platform::ApplicationUnavailable("That app is not responding");
  return found;
}

platform::Element MemoryDesktop::application(int32_t pid) {
  if (auto found = applications.find(pid); found != applications.end()) return found->second;
  auto& empty = emptyApplications_[pid];
  if (!empty) {
    empty = std::make_shared<MemoryElement>("no app " + std::to_string(pid));
    empty->pid = pid;
  }
  return empty;
}

std::optional<platform::Value> MemoryDesktop::read(const platform::Element& element, const std::string& attribute) {
  MemoryElement& target = resolve(element);
  Effect effect;
  effect.kind = Effect::Kind::read;
  effect.element = target.label;
  effect.name = attribute;
  effects.push_back(effect);
  if (target.failingReads.count(attribute)) return std::nullopt;
  if (auto hidden = target.hiddenForReads.find(attribute); hidden != target.hiddenForReads.end() && hidden->second > 0) {
    --hidden->second;
    return std::nullopt;
  }
  auto found = target.attributes.find(attribute);
  if (found == target.attributes.end()) return std::nullopt;
  return found->second;
}

bool MemoryDesktop::write(const platform::Element& element, const std::string& attribute, const platform::Value& value) {
  MemoryElement& target = resolve(element);
  bool accepted = !target.refusedWrites.count(attribute);
  if (auto budget = target.acceptedWritesBefore.find(attribute); budget != target.acceptedWritesBefore.end()) {
    if (budget->second > 0)
      --budget->second;
    else
      accepted = false;
  }
  Effect effect;
  effect.kind = Effect::Kind::write;
  effect.element = target.label;
  effect.name = attribute;
  effect.value = value;
  effect.accepted = accepted;
  effects.push_back(effect);
  if (!accepted) return false;
  target.attributes[attribute] = value;
  if (attribute == "AXFrontmost" && applications.count(target.pid) && !activationRefused) frontmost = target.pid;
  return true;
}

std::vector<std::string> MemoryDesktop::actionNames(const platform::Element& element) {
  MemoryElement& target = resolve(element);
  if (target.actionsUnreadable) return {};
  return target.actions;
}

bool MemoryDesktop::perform(const platform::Element& element, const std::string& action) {
  MemoryElement& target = resolve(element);
  const bool known = std::find(target.actions.begin(), target.actions.end(), action) != target.actions.end();
  Effect effect;
  effect.kind = Effect::Kind::perform;
  effect.element = target.label;
  effect.name = action;
  effect.accepted = known && !target.refusedActions.count(action);
  effects.push_back(effect);
  return effect.accepted;
}

std::optional<std::string> MemoryDesktop::address(const platform::Element& element) {
  resolve(element);
  auto held = std::const_pointer_cast<MemoryElement>(std::static_pointer_cast<const MemoryElement>(element));
  const std::string text = "memory/" + std::to_string(held->serial);
  addressed_[text] = held;
  return text;
}

platform::Element MemoryDesktop::elementAt(const std::string& address) {
  if (auto found = addressed_.find(address); found != addressed_.end())
    if (auto held = found->second.lock()) return held;
  return std::make_shared<MemoryElement>("gone " + address);
}

bool MemoryDesktop::requestTrust() {
  Effect effect;
  effect.kind = Effect::Kind::request;
  effect.name = "accessibility";
  effects.push_back(effect);
  if (trustGrantedOnRequest) accessibilityTrusted = true;
  return accessibilityTrusted;
}

std::optional<platform::InputEvent> MemoryDesktop::mouseEvent(int type, platform::Point at, int button) {
  if (eventsCannotBeCreated) return std::nullopt;
  platform::InputEvent event;
  event.kind = platform::InputEvent::Kind::mouse;
  event.type = type;
  event.location = at;
  event.button = button;
  return event;
}

std::optional<platform::InputEvent> MemoryDesktop::keyEvent(uint16_t code, bool down) {
  if (eventsCannotBeCreated) return std::nullopt;
  platform::InputEvent event;
  event.kind = platform::InputEvent::Kind::key;
  event.keyCode = code;
  event.keyDown = down;
  return event;
}

std::optional<platform::InputEvent> MemoryDesktop::scrollEvent(int32_t vertical, int32_t horizontal) {
  if (eventsCannotBeCreated) return std::nullopt;
  platform::InputEvent event;
  event.kind = platform::InputEvent::Kind::scroll;
  event.wheel1 = vertical;
  event.wheel2 = horizontal;
  return event;
}

void MemoryDesktop::post(int32_t pid, const platform::InputEvent& event) {
  Effect effect;
  effect.kind = Effect::Kind::post;
  effect.pid = pid;
  effect.event = event;
  effects.push_back(effect);
}

nlohmann::json MemoryDesktop::windowList(platform::WindowListScope scope) {
  if (scope == platform::WindowListScope::withoutDesktopElements || !windowEntries.is_array()) return windowEntries;
  nlohmann::json all = windowEntries;
  for (const auto& entry : desktopElementEntries) all.push_back(entry);
  return all;
}

std::optional<platform::RunningApplication> MemoryDesktop::runningApplication(int32_t pid) {
  for (const auto& app : running)
    if (app.pid == pid) return app;
  return std::nullopt;
}

std::optional<std::string> MemoryDesktop::applicationPath(const std::string& bundleId) {
  auto found = applicationPaths.find(bundleId);
  if (found == applicationPaths.end()) return std::nullopt;
  return found->second;
}

bool MemoryDesktop::runsApplication(int32_t pid, const std::string& bundleId) {
  const auto found = programs.find(pid);
  return found != programs.end() && found->second == bundleId;
}

void MemoryDesktop::activate(int32_t pid) {
  Effect effect;
  effect.kind = Effect::Kind::activate;
  effect.pid = pid;
  effects.push_back(effect);
  if (!activationRefused && runningApplication(pid)) frontmost = pid;
}

bool MemoryDesktop::request() {
  Effect effect;
  effect.kind = Effect::Kind::request;
  effect.name = "screenRecording";
  effects.push_back(effect);
  if (captureGrantedOnRequest) captureAllowed = true;
  return captureAllowed;
}

void MemoryDesktop::sleepMicroseconds(uint64_t microseconds) {
  Effect effect;
  effect.kind = Effect::Kind::pause;
  effect.microseconds = microseconds;
  effects.push_back(effect);
  if (pausesSleep) std::this_thread::sleep_for(std::chrono::microseconds(microseconds));
  if (onPause) onPause();
}

double MemoryDesktop::uniform(double low, double high) {
  const double fraction = randomFractions.empty() ? 0.5 : randomFractions[nextRandom_++ % randomFractions.size()];
  return low + (high - low) * fraction;
}

std::vector<platform::InputEvent> MemoryDesktop::posted() const {
  std::vector<platform::InputEvent> events;
  for (const auto& effect : effects)
    if (effect.kind == Effect::Kind::post) events.push_back(effect.event);
  return events;
}

std::vector<uint64_t> MemoryDesktop::pauses() const {
  std::vector<uint64_t> pauses;
  for (const auto& effect : effects)
    if (effect.kind == Effect::Kind::pause) pauses.push_back(effect.microseconds);
  return pauses;
}

std::vector<std::string> MemoryDesktop::reads() const {
  std::vector<std::string> reads;
  for (const auto& effect : effects)
    if (effect.kind == Effect::Kind::read) reads.push_back(effect.element + "." + effect.name);
  return reads;
}

std::vector<Effect> MemoryDesktop::writes() const {
  std::vector<Effect> writes;
  for (const auto& effect : effects)
    if (effect.kind == Effect::Kind::write) writes.push_back(effect);
  return writes;
}

std::vector<std::string> MemoryDesktop::performed() const {
  std::vector<std::string> performed;
  for (const auto& effect : effects)
    if (effect.kind == Effect::Kind::perform) performed.push_back(effect.element + "." + effect.name);
  return performed;
}

void MemoryDesktop::forgetEffects() { effects.clear(); }

RunResult run(MemoryDesktop& desktop, const std::vector<std::string>& words) {
  desktop.output.clear();
  desktop.error.clear();
  platform::install(desktop.services());
  RunResult result;
  try {
    result.status = runCommandLine(words);
  } catch (const ProcessExit& exit) {
    result.status = exit.status;
  }
  platform::uninstall();
  size_t start = 0;
  while (start < desktop.output.size()) {
    const size_t end = desktop.output.find('\n', start);
    if (end == std::string::npos) {
      result.lines.push_back(desktop.output.substr(start));
      break;
    }
    result.lines.push_back(desktop.output.substr(start, end - start));
    start = end + 1;
  }
  result.error = desktop.error;
  return result;
}

namespace {

std::string seconds(platform::MediaTime time) {
  char text[32];
  std::snprintf(text, sizeof text, "%.3f", platform::mediaTimeSeconds(time));
  return text;
}

}  // namespace

void MemoryCapture::shareableContent(
    std::function<void(std::optional<platform::ShareableContent>, std::optional<std::string>)> completion) {
  completion(content, contentError);
}

std::unique_ptr<platform::CaptureStream> MemoryCapture::makeStream(const platform::ContentFilter& filter,
                                                                   const platform::StreamConfiguration& configuration,
                                                                   platform::StreamOutput& output) {
  log.push_back("makeStream");
  return std::make_unique<MemoryStream>(*this, filter, configuration, output);
}

platform::Still MemoryCapture::grab(const platform::ContentFilter& filter) {
  const bool window = filter.kind == platform::ContentFilter::Kind::window;
  log.push_back(std::string("grab ") + (window ? "window " : "display ") + std::to_string(filter.id));
  const auto& stills = window ? windowStills : displayStills;
  if (const auto found = stills.find(filter.id); found != stills.end()) return found->second;
  if (grabError) return *grabError;
  return std::string(window ? "Window " : "Display ") + std::to_string(filter.id) + " is gone";
}

MemoryStream::MemoryStream(MemoryCapture& capture, platform::ContentFilter filter,
                           platform::StreamConfiguration configuration, platform::StreamOutput& output)
    : filter(filter), configuration(configuration), capture_(capture), delegate_(output) {
  capture_.streams.push_back(this);
}

MemoryStream::~MemoryStream() { std::erase(capture_.streams, this); }

void MemoryStream::push(platform::Sample sample) {
  queue_([this, sample] { output_->didOutputSample(sample); });
}

void MemoryStream::stopWithError(const std::string& description) { delegate_.didStopWithError(description); }

void MemoryStream::completeStop() {
  if (pendingStop_) std::exchange(pendingStop_, nullptr)(std::nullopt);
}

std::optional<std::string> MemoryStream::addOutput(platform::StreamOutput& output, platform::SerialQueue queue) {
  capture_.log.push_back("addOutput");
  if (capture_.addOutputError) return capture_.addOutputError;
  output_ = &output;
  queue_ = std::move(queue);
  return std::nullopt;
}

void MemoryStream::startCapture(platform::Completion completion) {
  capture_.log.push_back("startCapture");
  if (capture_.startCompletesAtOnce) {
    completion(capture_.startError);
    return;
  }
  pendingStart_ = std::move(completion);
}

void MemoryStream::completeStart(std::optional<std::string> error) {
  if (pendingStart_) std::exchange(pendingStart_, nullptr)(std::move(error));
}

void MemoryStream::stopCapture(platform::Completion completion) {
  capture_.log.push_back("stopCapture");
  // A stop overtakes a start that has not been answered yet.
  completeStart("The capture was stopped before it started");
  pendingStop_ = std::move(completion);
  if (capture_.stopCompletesAtOnce) completeStop();
}

bool MemoryWriter::startWriting() {
  log_.push_back("startWriting");
  return true;
}

void MemoryWriter::startSession(platform::MediaTime sourceTime) { log_.push_back("startSession " + seconds(sourceTime)); }

bool MemoryWriter::readyForMoreMediaData() { return ready; }

bool MemoryWriter::append(const platform::Sample& sample) {
  log_.push_back("append " + seconds(sample.presentationTime));
  return true;
}

void MemoryWriter::endSession(platform::MediaTime sourceTime) { log_.push_back("endSession " + seconds(sourceTime)); }

void MemoryWriter::markAsFinished() { log_.push_back("markAsFinished"); }

void MemoryWriter::finishWriting(std::function<void(bool, std::optional<std::string>)> completion) {
  log_.push_back("finishWriting");
  pending_ = std::move(completion);
  if (completesAtOnce) complete();
}

void MemoryWriter::complete() {
  if (pending_) std::exchange(pending_, nullptr)(completed, completed ? std::nullopt : error);
}

void MemoryMovies::removeItem(const std::string& path) { log.push_back("removeItem " + path); }

std::variant<std::unique_ptr<platform::MovieWriter>, std::string> MemoryMovies::create(
    const std::string& path, const platform::VideoSettings& videoSettings) {
  log.push_back("create " + path);
  if (createError) return *createError;
  settings = videoSettings;
  auto made = std::make_unique<MemoryWriter>(log);
  made->ready = readyAtFirst;
  writer = made.get();
  return made;
}

}  // namespace memdesk
