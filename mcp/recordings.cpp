#include "mcp/recordings.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include "mcp/arguments.h"
#include "mcp/command_tools.h"

extern char** environ;

namespace mcp {
namespace {

using Clock = std::chrono::steady_clock;

constexpr auto startLimit = std::chrono::seconds(20);
// A stopped recording finishes its last fragment and closes the movie; a frozen X server may hold it a while.
constexpr auto stopLimit = std::chrono::seconds(30);

struct Pipe {
  int read = -1;
  int write = -1;
};

Pipe makePipe() {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) fail(std::string("Could not start recording: ") + std::strerror(errno));
  return {ends[0], ends[1]};
}

}  // namespace

struct Recordings::Recording {
  std::string handle;
  std::string output;
  pid_t pid = -1;
  int input = -1;  // the record process's standard input; closing it stops the recording
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<json> events;
  std::string errors;
  bool ended = false;
  int status = 0;
  std::thread reader;

  // Reads the process's output and error until both end, then reaps it.
  void readUntilEnd(int out, int err) {
    std::string outLine;
    pollfd fds[2] = {{out, POLLIN, 0}, {err, POLLIN, 0}};
    int open = 2;
    char buffer[4096];
    while (open > 0) {
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        break;
      }
      for (auto& fd : fds) {
        if (fd.fd < 0 || !(fd.revents & (POLLIN | POLLHUP | POLLERR))) continue;
        const ssize_t got = ::read(fd.fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) {
          ::close(fd.fd);
          fd.fd = -1;
          --open;
          continue;
        }
        const std::lock_guard<std::mutex> hold(mutex);
        if (fd.fd == out) {
          outLine.append(buffer, static_cast<size_t>(got));
          size_t end;
          while ((end = outLine.find('\n')) != std::string::npos) {
            json event = json::parse(outLine.substr(0, end), nullptr, false);
            if (!event.is_discarded()) events.push_back(std::move(event));
            outLine.erase(0, end + 1);
          }
        } else if (errors.size() < 65536) {
          errors.append(buffer, static_cast<size_t>(got));
        }
        changed.notify_all();
      }
    }
    int waitStatus = 0;
    while (::waitpid(pid, &waitStatus, 0) < 0 && errno == EINTR) {
    }
    const std::lock_guard<std::mutex> hold(mutex);
    ended = true;
    status = WIFEXITED(waitStatus) ? WEXITSTATUS(waitStatus) : 128 + WTERMSIG(waitStatus);
    changed.notify_all();
  }

  void closeInput() {
    if (input >= 0) ::close(input);
    input = -1;
  }

  std::optional<json> summary() const {
    for (const auto& event : events)
      if (event.value("event", "") == "stopped") return event;
    return std::nullopt;
  }

  std::string failureLine() const {
    std::string line = errors;
    while (!line.empty() && line.back() == '\n') line.pop_back();
    if (const size_t cut = line.rfind('\n'); cut != std::string::npos) line = line.substr(cut + 1);
    return line.empty() ? "The recording ended with status " + std::to_string(status) : line;
  }
};

Recordings::Recordings(std::string commandLine) : commandLine_(std::move(commandLine)) {}

Recordings::~Recordings() {
  for (auto& recording : running_) recording->closeInput();
  const auto deadline = Clock::now() + stopLimit;
  for (auto& recording : running_) {
    {
      std::unique_lock<std::mutex> lock(recording->mutex);
      if (!recording->changed.wait_until(lock, deadline, [&] { return recording->ended; })) {
        ::kill(recording->pid, SIGTERM);  // still finishes its movie: SIGTERM stops a recording in order
        if (!recording->changed.wait_for(lock, std::chrono::seconds(5), [&] { return recording->ended; }))
          ::kill(recording->pid, SIGKILL);  // the fragments written so far stay playable
      }
    }
    if (recording->reader.joinable()) recording->reader.join();
  }
}

json Recordings::start(const std::vector<std::string>& words, CallContext& context) {
  // Out of descriptors half-way, the pipes made so far are closed again.
  Pipe input, output, errors;
  try {
    input = makePipe();
    output = makePipe();
    errors = makePipe();
  } catch (...) {
    for (const Pipe& made : {input, output, errors})
      for (const int end : {made.read, made.write})
        if (end >= 0) ::close(end);
    throw;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, input.read, STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, output.write, STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, errors.write, STDERR_FILENO);
  std::vector<std::string> argv{commandLine_, "record"};
  argv.insert(argv.end(), words.begin(), words.end());
  std::vector<char*> pointers;
  for (auto& word : argv) pointers.push_back(word.data());
  pointers.push_back(nullptr);
  pid_t pid = -1;
  // The server holds its stop signals for a descriptor to read; the recording takes its own.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK);
  const int spawned = ::posix_spawnp(&pid, commandLine_.c_str(), &actions, &attributes, pointers.data(), environ);
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  ::close(input.read);
  ::close(output.write);
  ::close(errors.write);
  if (spawned != 0) {
    ::close(input.write);
    ::close(output.read);
    ::close(errors.read);
    fail("Could not start recording: cannot run " + commandLine_ + ": " + std::strerror(spawned));
  }

  auto recording = std::make_shared<Recording>();
  recording->handle = "r" + std::to_string(next_++);
  recording->pid = pid;
  recording->input = input.write;
  for (size_t i = 0; i + 1 < words.size(); ++i)
    if (words[i] == "--output") recording->output = words[i + 1];
  recording->reader = std::thread([raw = recording.get(), out = output.read, err = errors.read] {
    raw->readUntilEnd(out, err);
  });
  running_.push_back(recording);

  std::unique_lock<std::mutex> lock(recording->mutex);
  const auto capturing = [&] {
    return recording->ended || std::any_of(recording->events.begin(), recording->events.end(),
                                           [](const json& e) { return e.value("event", "") == "capturing"; });
  };
  const bool ready = recording->changed.wait_until(lock, Clock::now() + startLimit, capturing);
  if (context.stop.stop_requested() || !ready) {
    lock.unlock();
    recording->closeInput();  // a recording nobody holds a handle to is finished at once
    if (!ready) fail("Could not start recording: the capture did not start within 20 s");
    return json::object();
  }
  if (recording->ended) {
    if (const auto summary = recording->summary())
      return {{"recording", recording->handle}, {"output", recording->output}, {"running", false},
              {"summary", *summary}};
    fail(recording->failureLine());
  }
  json answer = {{"recording", recording->handle}, {"output", recording->output}, {"running", true}};
  for (const auto& event : recording->events)
    if (event.value("event", "") == "capturing") answer["capturing"] = event;
  return answer;
}

json Recordings::stop(const std::string& handle, CallContext& context) {
  const auto found = std::find_if(running_.begin(), running_.end(),
                                  [&](const auto& recording) { return recording->handle == handle; });
  if (found == running_.end()) {
    std::string known;
    for (const auto& recording : running_) known += (known.empty() ? "" : ", ") + recording->handle;
    throw CommandFailure{"No recording " + handle + (known.empty() ? " (none is running)" : " (known: " + known + ")")};
  }
  auto recording = *found;
  recording->closeInput();
  std::unique_lock<std::mutex> lock(recording->mutex);
  const auto deadline = Clock::now() + stopLimit;
  double tick = 0;
  while (!recording->ended && Clock::now() < deadline) {
    recording->changed.wait_for(lock, std::chrono::milliseconds(500), [&] { return recording->ended; });
    if (!recording->ended && context.progress) {
      lock.unlock();
      context.progress(tick += 0.5, std::nullopt, "finishing the movie");
      lock.lock();
    }
  }
  if (!recording->ended) throw CommandFailure{"Recording " + handle + " did not finish within 30 s; it goes on finishing"};
  const auto summary = recording->summary();
  lock.unlock();
  if (recording->reader.joinable()) recording->reader.join();
  running_.erase(std::find(running_.begin(), running_.end(), recording));
  if (!summary) throw CommandFailure{recording->failureLine()};
  json answer = *summary;
  answer["recording"] = handle;
  answer["output"] = recording->output;
  return answer;
}

namespace {

json handleSchema() {
  return {{"type", "object"},
          {"properties",
           {{"recording", {{"type", "string"}, {"description", "The handle that record_stop takes."}}},
            {"output", {{"type", "string"}}},
            {"running", {{"type", "boolean"}}},
            {"capturing", answerSchema("record-capturing")},
            {"summary", answerSchema("record-stopped")}}},
          {"required", {"recording", "output", "running"}}};
}

}  // namespace

std::vector<Tool> recordingTools(Services& services, Recordings& recordings) {
  Tool start;
  start.name = "record_start";
  start.title = "Start recording";
  start.description =
      "Records a display or a window into a .mov movie until record_stop or the server's end; answers a handle "
      "at once.";
  start.inputSchema = {
      {"type", "object"},
      {"properties",
       {{"output", {{"type", "string"}, {"minLength", 1}, {"description", "The .mov file to write."}}},
        {"fps", {{"type", "integer"}, {"minimum", 1}, {"maximum", 1000}, {"description", "Default 60."}}},
        {"window-id",
         {{"type", "integer"},
          {"minimum", 0},
          {"maximum", 4294967295.0},
          {"description", "A window id from windows."}}},
        {"display", {{"type", "integer"}, {"minimum", 1}, {"description", "Default 1."}}},
        {"max", {{"type", "number"}, {"minimum", 0}, {"description", "Seconds, then it stops."}}},
        {"cursor", {{"type", "boolean"}, {"description", "Show the pointer."}}},
        {"overwrite", {{"type", "boolean"}, {"default", false}, {"description", "Replace an existing file."}}}}},
      {"required", {"output"}},
      {"additionalProperties", false}};
  start.outputSchema = handleSchema();
  start.annotations = {.readOnly = false, .destructive = true, .idempotent = false};
  start.call = [&services, &recordings, schema = start.inputSchema](const json& arguments, CallContext& context) -> ToolOutcome {
    if (const auto fault = argumentFault(schema, arguments)) return ToolFailure{"Invalid arguments for record_start: " + *fault};
    return inScope(services, context, [&](CallScope&) -> json {
      std::vector<std::string> words;
      for (const auto& [name, value] : arguments.items()) {
        if (name == "overwrite") continue;  // the command line replaces the file as a matter of course
        if (value.is_boolean()) {
          if (value.get<bool>()) words.push_back("--" + name);
          continue;
        }
        words.push_back("--" + name);
        words.push_back(value.is_string() ? value.get<std::string>() : value.dump());
      }
      if (arguments.contains("window-id")) {
        const auto id = arguments["window-id"].get<int64_t>();
        const json list = platform::windowServer().windowList(platform::WindowListScope::all);
        for (const auto& window : list.is_array() ? list : json::array())
          if (window.value("number", int64_t{-1}) == id && window.contains("ownerPid") && window["ownerPid"].is_number_integer())
            checkAllowed(services, window["ownerPid"].get<int32_t>());
      } else if (!services.options.allowedApps.empty()) {
        fail("A display recording shows every application, which --allow-app forbids: record a window of an "
             "allowed application (window-id)");
      }
      const std::string output = arguments["output"].get<std::string>();
      if (output.rfind("--", 0) == 0) fail("record_start needs an output path that does not start with --");
      struct stat existing {};
      if (!flagArgument(arguments, "overwrite") && ::lstat(output.c_str(), &existing) == 0)
        fail("A file exists at " + output + ": give another output, or overwrite: true to replace it");
      return recordings.start(words, context);
    });
  };

  Tool stop;
  stop.name = "record_stop";
  stop.title = "Stop recording";
  stop.description = "Stops a recording and answers once its movie is finished.";
  stop.inputSchema = {{"type", "object"},
                      {"properties", {{"recording", {{"type", "string"}, {"description", "record_start's handle."}}}}},
                      {"required", {"recording"}},
                      {"additionalProperties", false}};
  json stopped = answerSchema("record-stopped");
  stopped.erase("$id");
  stopped["properties"]["recording"] = {{"type", "string"}};
  stopped["properties"]["output"] = {{"type", "string"}};
  stop.outputSchema = stopped;
  stop.annotations = {false, false, false};
  stop.call = [&recordings, schema = stop.inputSchema](const json& arguments, CallContext& context) -> ToolOutcome {
    if (const auto fault = argumentFault(schema, arguments)) return ToolFailure{"Invalid arguments for record_stop: " + *fault};
    try {
      return recordings.stop(arguments["recording"].get<std::string>(), context);
    } catch (const CommandFailure& failure) {
      return ToolFailure{failure.line};
    }
  };
  return {start, stop};
}

}  // namespace mcp
