// kestrune-agent (test build): a small, real Agent for the daemon's tests.
//
// Command line, as the daemon builds it:
//   kestrune-agent [--config <agent.toml>] [--db-path <db>] --managed-socket-slot <slot> [--standby]
//
// It serves JSON-RPC 2.0 lines on <data root>/run/agent-<slot>.control.sock,
// listens on <data root>/run/agent-<slot>.relay.sock, and writes its own
// process record <data root>/run/agent-<slot>.json.
//
// The data root is the `data_dir` of the --config file, else that file's
// directory, else the working directory. The test directory is
// $KESTRUNE_TEST_AGENT_DIR, else <data root>/test-agent. In it:
//   script-<slot>.json or script.json   what to do (read at start; optional)
//   ledger-<slot>.jsonl                  every request line received, as sent
//   calls-<slot>.jsonl                   one line per request: {"pid", "method",
//                                        "params", "at_ns" (CLOCK_MONOTONIC),
//                                        "alive_agents": pids of the other Agents
//                                        whose run/agent-*.json records name a
//                                        live process when the request arrived}
//   starts-<slot>.jsonl                  one line per start: pid, argv, env,
//                                        cwd, session, process group, streams,
//                                        "at_ns" (CLOCK_MONOTONIC, as the process
//                                        began); "env" holds only the variables
//                                        the script's "record_env" names, those
//                                        that are set: the files stay in a data
//                                        root a user may hand on, so nothing of
//                                        the environment goes there unasked
//   ready-<slot>.jsonl                   one line per start, once its sockets
//                                        listen: {"pid", "at_ns"}
//   answers-<slot>.jsonl                 one line per answer, once it is written:
//                                        {"pid", "method", "at_ns"}
//
// Script (every member optional):
//   {
//     "ignore_term": true,               SIGTERM is ignored
//     "socket_delay_ms": 200,            wait before creating the sockets
//     "exit_before_socket": 3,           exit with this code instead of serving
//     "exit_after_ms": 500,              exit (code 0) this long after start
//     "write_record": false,             do not write run/agent-<slot>.json
//     "record_env": ["NAME", ...],       the variables a start records (none
//                                        by default)
//     "relay_socket": false,             do not listen on the relay socket: the
//                                        test's own listener stands in its place
//     "on_connect": [<line>...],         lines written when a connection opens
//     "initialize": {...},               merged over the built-in initialize result
//     "methods": { "<name>": <action> or [<action>, ...] },
//     "capability_scenario": {...},      a living capabilities tab (capability_scenario.hpp)
//     "handover": {...},                 its side of a hand-over (handover.hpp)
//     "relay_send": {"count": n, "interval_ms": m, "direction": d, "payload_bytes": k}
//                                        on the first relay connection, send n
//                                        frames (route ids 1..n) m ms apart;
//                                        with "await_file": <path> as well,
//                                        send them once that file exists, on
//                                        the newest relay connection then open
//     "relay_refuse_file": <path>        while this file exists, the relay
//                                        socket listens but takes no
//                                        connection, its queue of connections
//                                        kept full so that a connect does not
//                                        complete; when the file appears, the
//                                        relay connections taken so far end
//     "relay_drop_file": <path>          while this file exists, each relay
//                                        connection is taken and closed
//                                        unread, at once or, when the file
//                                        holds a number, that many ms later;
//                                        when the file appears, the relay
//                                        connections taken so far end
//   }
// Relay frames received on any relay connection are logged one line each,
// {"route", "direction", "bytes"}, to relay-received-<slot>.jsonl in the test
// directory, and those sent to relay-sent-<slot>.jsonl; a bad frame is
// logged as {"error": ...} and ends that connection. Each relay connection
// taken is logged as {"pid", "at_ns"} to relay-accepted-<slot>.jsonl
// ({"pid", "at_ns", "dropped": true, "after_ms"} for one the drop file
// closes).
// A list of actions is used one per call; the last one repeats.
// An action (every member optional):
//   "delay_ms": n           answer after n ms (other requests are served meanwhile)
//   "touch_file": <path>    create this file when the request arrives
//   "await_file": <path>    answer only once this file exists (at most 60 s;
//                           other requests are served meanwhile)
//   "answered_file": <path> create this file once the answer is written
//   "before": [<line>...]   lines written before the answer
//   "notify_repeat": {"count": n, "line": <line>}   n copies written before the answer
//   "result": v             answer {"id","jsonrpc","result"}
//   "error": v              answer {"error","id","jsonrpc"}
//   "result_line_bytes": n  answer with a string result padded so that the whole
//                           line, newline included, is exactly n bytes
//   "raw": [<line>...]      write these lines instead of an answer
//   "raw_hex": [<hex>...]   the same, each line given as hexadecimal bytes
//   "no_reply": true        write nothing
//   "close": true           close the connection afterwards
//   "exit": code            end the process afterwards
//   "default": true         answer as if the script did not name the method
// A <line> is a JSON value written compactly, or a string written as is; in
// either, the text {id} is replaced by the request's id.
// Without an action, a method the daemon's supervisor sends gets the answer
// an Agent would give (see default_action): "initialize" the process's true
// identity (role "standby" when started with --standby), "service.stop" a
// result and then the process ends, "role.set" and "provider.upgrades.pause"
// echo their params, "upgrade.idle" {"idle":true}, "self.check",
// "recover.previous", "relay.retire", "cloud.connect",
// "cloud.connect.commit", "authorization.refresh" and "upgrade.failure"
// {"ok":true}, "status.get" {"ok":true}; anything else
// a -32601 error. A scripted action replaces the default entirely, so
// {"result": {}} for "service.stop" answers without ending the process.
// The hand-over methods (handover.hpp) are answered from the Agent's own
// hand-over state; "initialize" reports as its version the one in the
// coexist-info.json beside its executable, when there is one.
// With a capability scenario, the methods it knows (the capability and
// model-provider methods, "status.get", the device, session and health-check
// methods) are answered by it unless the script names them.
//
// Coexistence declaration: run with the single argument --coexist-info, the
// Agent looks beside its own executable for coexist-info.json. When
// coexist-info.sleep-ms is there too, it first sleeps that many milliseconds
// (a decimal in the file); when coexist-info.answer-at-ns is there, it waits
// until CLOCK_MONOTONIC reaches that many nanoseconds (a decimal), so that a
// test can place the answer at a moment of its own clock however long the
// process took to start. It then writes the JSON file's bytes verbatim to
// standard output and exits 0. Without coexist-info.json it writes "no
// coexist-info.json beside the Agent" to standard error and exits 3. Nothing
// else happens in that mode: no sockets, no records, no test directory.
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <ctime>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <poll.h>
#include <spawn.h>
#include <sstream>
#include <string>
#include <string_view>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <nlohmann/json.hpp>
#include <toml++/toml.h>

#include "capability_scenario.hpp"
#include "handover.hpp"
#include "foundation/build_settings.hpp"
#include "platform/platform.hpp"

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

struct Options {
  std::optional<fs::path> config;
  std::string slot;
  bool standby = false;
  std::vector<std::string> argv;
};

struct Agent {
  Options options;
  fs::path data_root;
  fs::path test_dir;
  Json script = Json::object();
  std::mutex calls_lock;
  std::map<std::string, std::size_t> calls;  // per method, for action lists
  int ledger_fd = -1;
  std::unique_ptr<test_agent::CapabilityScenario> scenario;  // when the script asks for one
  std::unique_ptr<test_agent::Handover> handover;
};

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "kestrune-agent: %s\n", what.c_str());
  std::_Exit(2);
}

Options parse_options(int argc, char** argv) {
  Options o;
  for (int i = 0; i < argc; ++i) o.argv.emplace_back(argv[i]);
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--config" && i + 1 < argc) o.config = argv[++i];
    else if (arg == "--managed-socket-slot" && i + 1 < argc) o.slot = argv[++i];
    else if (arg == "--db-path" && i + 1 < argc) ++i;
    else if (arg == "--standby") o.standby = true;
  }
  if (o.slot.empty()) die("missing --managed-socket-slot");
  return o;
}

// The `data_dir` of agent.toml's [agent] table, read by a TOML parser so
// that the daemon's escaping is checked by an independent reader.
std::optional<std::string> data_dir_of(const fs::path& config) {
  std::error_code ec;
  if (!fs::exists(config, ec)) return std::nullopt;
  try {
    const toml::table table = toml::parse_file(config.string());
    if (auto dir = table["agent"]["data_dir"].value<std::string>()) return *dir;
  } catch (const std::exception& ex) {
    die("bad agent configuration " + config.string() + ": " + ex.what());
  }
  return std::nullopt;
}

fs::path resolve_data_root(const Options& o) {
  if (o.config) {
    if (auto dir = data_dir_of(*o.config)) return *dir;
    return o.config->parent_path();
  }
  return fs::current_path();
}

std::string run_capture(const std::vector<std::string>& argv) {
  int pipefd[2];
  if (::pipe(pipefd) != 0) return {};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipefd[1], 1);
  posix_spawn_file_actions_addclose(&actions, pipefd[0]);
  std::vector<char*> cargv;
  for (const auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
  cargv.push_back(nullptr);
  std::vector<std::string> env = {"LC_ALL=C", "PATH=/usr/bin:/bin"};
  // The Agent's own time zone, as ps would see it from the Agent: its start
  // time reads in that zone.
  if (const char* zone = std::getenv("TZ")) env.push_back(std::string("TZ=") + zone);
  std::vector<char*> cenv;
  for (auto& e : env) cenv.push_back(e.data());
  cenv.push_back(nullptr);
  pid_t pid = 0;
  const int rc = ::posix_spawnp(&pid, cargv[0], &actions, nullptr, cargv.data(), cenv.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipefd[1]);
  std::string out;
  if (rc == 0) {
    char buf[512];
    ssize_t n;
    while ((n = ::read(pipefd[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
    int status = 0;
    ::waitpid(pid, &status, 0);
  }
  ::close(pipefd[0]);
  return out;
}

std::string trim(std::string s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.pop_back();
  std::size_t i = 0;
  while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) ++i;
  return s.substr(i);
}

// This process's start time as ps prints it, which is how the daemon
// identifies processes.
std::string own_start_time() {
  return trim(run_capture({"ps", "-ww", "-p", std::to_string(::getpid()), "-o", "lstart="}));
}

std::string own_executable() {
  auto exe = platform::self_executable();
  return exe ? exe->string() : std::string();
}

std::string stream_target(int fd) {
  auto link = fs::read_symlink("/proc/self/fd/" + std::to_string(fd));
  return link.string();
}

void append_line(const fs::path& path, const std::string& line) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return;
  const std::string bytes = line + "\n";
  (void)!::write(fd, bytes.data(), bytes.size());
  ::close(fd);
}

std::int64_t monotonic_ns() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

void record_start(Agent& agent, std::int64_t started_ns) {
  Json env = Json::object();
  for (const Json& name : agent.script.value("record_env", Json::array())) {
    const std::string text = name.get<std::string>();
    if (const char* value = std::getenv(text.c_str())) env[text] = value;
  }
  Json start = {
      {"pid", ::getpid()},       {"argv", agent.options.argv}, {"env", env},
      {"cwd", fs::current_path().string()}, {"sid", ::getsid(0)},          {"pgid", ::getpgid(0)},
      {"stdin", stream_target(0)}, {"stdout", stream_target(1)}, {"stderr", stream_target(2)},
      {"at_ns", started_ns},
  };
  append_line(agent.test_dir / ("starts-" + agent.options.slot + ".jsonl"), start.dump());
}

void load_script(Agent& agent) {
  for (const std::string& name : {"script-" + agent.options.slot + ".json", std::string("script.json")}) {
    std::ifstream in(agent.test_dir / name);
    if (!in) continue;
    std::stringstream ss;
    ss << in.rdbuf();
    try {
      agent.script = Json::parse(ss.str());
    } catch (const std::exception& ex) {
      die("bad script " + name + ": " + ex.what());
    }
    return;
  }
}

int listen_at(const fs::path& path) {
  ::unlink(path.c_str());
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.native().size() >= sizeof addr.sun_path) die("socket path too long: " + path.string());
  std::memcpy(addr.sun_path, path.c_str(), path.native().size() + 1);
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 64) != 0)
    die("cannot listen at " + path.string() + ": " + std::strerror(errno));
  return fd;
}

// One accepted control connection; shared by the threads answering on it.
struct Conn {
  int fd;
  std::mutex write_lock;
  std::atomic<bool> closed{false};
  explicit Conn(int f) : fd(f) {}
  ~Conn() { ::close(fd); }
  void write_line(const std::string& line) {
    std::lock_guard lock(write_lock);
    if (closed) return;
    std::string bytes = line + "\n";
    std::size_t off = 0;
    while (off < bytes.size()) {
      const ssize_t n = ::send(fd, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
      if (n <= 0) return;
      off += static_cast<std::size_t>(n);
    }
  }
  void close_now() {
    std::lock_guard lock(write_lock);
    closed = true;
    ::shutdown(fd, SHUT_RDWR);
  }
};

std::string replace_id(std::string text, const std::string& id) {
  for (std::size_t at = text.find("{id}"); at != std::string::npos; at = text.find("{id}", at + id.size()))
    text.replace(at, 4, id);
  return text;
}

std::string from_hex(const std::string& hex) {
  std::string bytes;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    bytes.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return bytes;
}

std::string line_of(const Json& given, const std::string& id) {
  return replace_id(given.is_string() ? given.get<std::string>() : given.dump(), id);
}

Json initialize_result(Agent& agent, const Json& params) {
  Json result = {
      {"agent", {{"pid", ::getpid()}, {"version", {{"commit", "7e57a6e47"}, {"tag", "v0.0.0-test"}}}}},
      {"program_path", own_executable()},
      {"process_started_at", own_start_time()},
      {"data_root", agent.data_root.string()},
      {"instance_id", "test-" + agent.options.slot + "-" + std::to_string(::getpid())},
      {"role", agent.options.standby ? "standby" : "current"},
  };
  if (const auto self = platform::self_executable()) {
    std::ifstream declaration(self->parent_path() / "coexist-info.json");
    const Json info = declaration ? Json::parse(declaration, nullptr, false) : Json();
    if (info.is_object() && info.contains("version") && info["version"].is_object())
      result["agent"]["version"] = {{"commit", info["version"].value("commit", std::string())},
                                    {"tag", info["version"].value("tag", std::string())}};
  }
  if (params.is_object() && params.contains("host_macos_audit_session_id"))
    result["macos_audit_session_id"] = params["host_macos_audit_session_id"];
  if (agent.script.contains("initialize")) result.merge_patch(agent.script["initialize"]);
  return result;
}

std::string method_of(const Json& request) {
  auto it = request.find("method");
  return it != request.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// What an Agent answers by default to the methods the daemon's supervisor
// sends; nullopt leaves the answer to `answer` (initialize, status.get and
// the unknown-method error).
std::optional<Json> default_action(const std::string& method, const Json& params) {
  static const char* const plain_ok[] = {"self.check",           "recover.previous",      "relay.retire",
                                         "cloud.connect",        "cloud.connect.commit",  "authorization.refresh",
                                         "upgrade.failure"};
  for (const char* name : plain_ok)
    if (method == name) return Json{{"result", {{"ok", true}}}};
  if (method == "service.stop") return Json{{"result", {{"stopping", true}}}, {"exit", 0}};
  if (method == "role.set" || method == "provider.upgrades.pause")
    return Json{{"result", params.is_object() ? params : Json::object()}};
  if (method == "upgrade.idle") return Json{{"result", {{"idle", true}}}};
  return std::nullopt;
}

// The pids of the other Agents of this data root whose own records name a
// process that still runs (a zombie does not count).
Json alive_agents(const Agent& agent) {
  Json pids = Json::array();
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(agent.data_root / "run", ec)) {
    const std::string name = entry.path().filename().string();
    if (!name.starts_with("agent-") || !name.ends_with(".json") || name.ends_with(".launch.json")) continue;
    std::ifstream in(entry.path());
    Json record = Json::parse(in, nullptr, false);
    if (!record.is_object() || !record.contains("pid") || !record["pid"].is_number_unsigned()) continue;
    const auto pid = record["pid"].get<pid_t>();
    if (pid == ::getpid()) continue;
    if (platform::executable_of(pid)) pids.push_back(pid);
  }
  return pids;
}

void record_call(const Agent& agent, const Json& request) {
  const Json params = request.contains("params") ? request["params"] : Json(nullptr);
  const Json call = {{"pid", ::getpid()},
                     {"method", request.contains("method") ? request["method"] : Json(nullptr)},
                     {"params", params},
                     {"at_ns", monotonic_ns()},
                     {"alive_agents", alive_agents(agent)}};
  append_line(agent.test_dir / ("calls-" + agent.options.slot + ".jsonl"), call.dump());
}

// The answer an unscripted method gets.
std::optional<Json> built_in_action(Agent& agent, const std::string& method, const Json& params) {
  if (agent.scenario)
    if (auto action = agent.scenario->handle(method, params)) return action;
  if (auto action = agent.handover->handle(method, params)) return action;
  return default_action(method, params);
}

std::optional<Json> action_for(Agent& agent, const std::string& method, const Json& params) {
  if (!agent.script.contains("methods") || !agent.script["methods"].contains(method))
    return built_in_action(agent, method, params);
  const Json& entry = agent.script["methods"][method];
  Json action;
  if (!entry.is_array()) {
    action = entry;
  } else {
    if (entry.empty()) return std::nullopt;
    std::lock_guard lock(agent.calls_lock);
    const std::size_t n = agent.calls[method]++;
    action = entry[std::min(n, entry.size() - 1)];
  }
  if (action.is_object() && action.value("default", false)) return built_in_action(agent, method, params);
  return action;
}

void answer(Agent& agent, const std::shared_ptr<Conn>& conn, const Json& request, const Json& action) {
  const Json id = request.contains("id") ? request["id"] : Json(nullptr);
  const std::string id_text = id.dump();
  const std::string method = method_of(request);
  const Json params = request.contains("params") ? request["params"] : Json(nullptr);

  if (action.contains("touch_file")) std::ofstream(action["touch_file"].get<std::string>()).flush();
  if (action.contains("await_file")) {
    const fs::path awaited = action["await_file"].get<std::string>();
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!fs::exists(awaited) && std::chrono::steady_clock::now() < give_up)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (action.contains("delay_ms")) std::this_thread::sleep_for(std::chrono::milliseconds(action["delay_ms"].get<int>()));
  for (const Json& line : action.value("before", Json::array())) conn->write_line(line_of(line, id_text));
  if (action.contains("notify_repeat")) {
    const Json& rep = action["notify_repeat"];
    const int count = rep.value("count", 0);
    for (int i = 0; i < count; ++i) conn->write_line(line_of(rep["line"], id_text));
  }
  if (action.contains("raw")) {
    for (const Json& line : action["raw"]) conn->write_line(line_of(line, id_text));
  } else if (action.contains("raw_hex")) {
    for (const Json& line : action["raw_hex"]) conn->write_line(from_hex(line.get<std::string>()));
  } else if (action.contains("result_line_bytes")) {
    const std::size_t want = action["result_line_bytes"].get<std::size_t>();
    Json reply = {{"id", id}, {"jsonrpc", "2.0"}, {"result", ""}};
    const std::size_t base = reply.dump().size() + 1;
    reply["result"] = std::string(want > base ? want - base : 0, 'x');
    conn->write_line(reply.dump());
  } else if (action.contains("error")) {
    conn->write_line(Json{{"error", action["error"]}, {"id", id}, {"jsonrpc", "2.0"}}.dump());
  } else if (action.contains("result")) {
    conn->write_line(Json{{"id", id}, {"jsonrpc", "2.0"}, {"result", action["result"]}}.dump());
  } else if (!action.value("no_reply", false)) {
    Json reply = {{"id", id}, {"jsonrpc", "2.0"}};
    if (method == "initialize") reply["result"] = initialize_result(agent, params);
    else if (method == "status.get") reply["result"] = Json{{"ok", true}};
    else reply["error"] = Json{{"code", -32601}, {"message", "method not found: " + method}};
    conn->write_line(reply.dump());
  }
  append_line(agent.test_dir / ("answers-" + agent.options.slot + ".jsonl"),
              Json{{"pid", ::getpid()}, {"method", method}, {"at_ns", monotonic_ns()}}.dump());
  if (action.contains("answered_file")) std::ofstream(action["answered_file"].get<std::string>()).flush();
  if (action.value("close", false)) conn->close_now();
  if (action.contains("exit")) std::_Exit(action["exit"].get<int>());
}

void serve_connection(Agent& agent, int fd) {
  auto conn = std::make_shared<Conn>(fd);
  for (const Json& line : agent.script.value("on_connect", Json::array())) conn->write_line(line_of(line, "null"));
  const fs::path ledger = agent.test_dir / ("ledger-" + agent.options.slot + ".jsonl");
  std::string buffer;
  char chunk[8192];
  for (;;) {
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n <= 0) break;
    buffer.append(chunk, static_cast<std::size_t>(n));
    std::size_t nl;
    while ((nl = buffer.find('\n')) != std::string::npos) {
      const std::string line = buffer.substr(0, nl);
      buffer.erase(0, nl + 1);
      append_line(ledger, line);
      Json request;
      try {
        request = Json::parse(line);
      } catch (const std::exception&) {
        continue;
      }
      if (!request.is_object()) continue;
      record_call(agent, request);
      const std::string method = method_of(request);
      const Json params = request.contains("params") ? request["params"] : Json(nullptr);
      const Json action = action_for(agent, method, params).value_or(Json::object());
      // A delayed answer runs on its own thread so that later requests can
      // overtake it, as a busy Agent's would.
      if (action.contains("delay_ms") || action.contains("await_file")) {
        std::thread([&agent, conn, request, action] { answer(agent, conn, request, action); }).detach();
      } else {
        answer(agent, conn, request, action);
      }
    }
  }
}

bool read_exact(int fd, char* out, std::size_t size) {
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = ::read(fd, out + done, size - done);
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

std::uint64_t load_be(const unsigned char* bytes, std::size_t size) {
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < size; ++i) value = (value << 8) | bytes[i];
  return value;
}

// Logs every frame that arrives until the connection ends or a frame is bad.
void log_relay_frames(const Agent& agent, int fd) {
  const fs::path log = agent.test_dir / ("relay-received-" + agent.options.slot + ".jsonl");
  for (;;) {
    unsigned char length_field[4];
    if (!read_exact(fd, reinterpret_cast<char*>(length_field), 4)) return;
    const std::uint64_t length = load_be(length_field, 4);
    if (length < 9 || length > 4'194'304) {
      append_line(log, Json{{"error", "invalid relay frame size"}}.dump());
      return;
    }
    std::string body(length, '\0');
    if (!read_exact(fd, body.data(), body.size())) return;
    const auto* bytes = reinterpret_cast<const unsigned char*>(body.data());
    append_line(log, Json{{"route", load_be(bytes, 8)}, {"direction", bytes[8]}, {"bytes", length - 9}}.dump());
  }
}

// Sends the scripted frames on the connection, one at a time.
void send_relay_frames(const Agent& agent, int fd, const Json& plan) {
  const fs::path log = agent.test_dir / ("relay-sent-" + agent.options.slot + ".jsonl");
  const auto count = plan.value("count", std::uint64_t{0});
  const auto interval = std::chrono::milliseconds(plan.value("interval_ms", 0));
  const auto direction = plan.value("direction", 0);
  const auto payload = plan.value("payload_bytes", std::size_t{16});
  for (std::uint64_t route = 1; route <= count; ++route) {
    std::string frame;
    const std::uint64_t length = payload + 9;
    for (int i = 3; i >= 0; --i) frame.push_back(static_cast<char>((length >> (8 * i)) & 0xFF));
    for (int i = 7; i >= 0; --i) frame.push_back(static_cast<char>((route >> (8 * i)) & 0xFF));
    frame.push_back(static_cast<char>(direction));
    frame.append(payload, static_cast<char>('a' + route % 26));
    std::size_t off = 0;
    while (off < frame.size()) {
      const ssize_t n = ::send(fd, frame.data() + off, frame.size() - off, MSG_NOSIGNAL);
      if (n <= 0) return;
      off += static_cast<std::size_t>(n);
    }
    append_line(log, Json{{"route", route}, {"direction", direction}, {"bytes", payload}}.dump());
    std::this_thread::sleep_for(interval);
  }
}

// The relay connections taken and not yet ended by a refusal, oldest
// first: a descriptor of each, of this list's own.
struct RelayConnections {
  std::mutex lock;
  std::vector<int> fds;
};
RelayConnections relay_connections;

// A relay connection: its frames are logged, and the first one carries the
// scripted frames (unless they wait for a file).
void serve_relay(Agent& agent, int fd) {
  static std::atomic<bool> sending{false};
  append_line(agent.test_dir / ("relay-accepted-" + agent.options.slot + ".jsonl"),
              Json{{"pid", ::getpid()}, {"at_ns", monotonic_ns()}}.dump());
  const int listed = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  {
    std::lock_guard hold(relay_connections.lock);
    relay_connections.fds.push_back(listed);
  }
  if (agent.script.contains("relay_send") && !agent.script["relay_send"].contains("await_file") &&
      !sending.exchange(true)) {
    const int sender = ::dup(fd);
    std::thread([&agent, sender] {
      send_relay_frames(agent, sender, agent.script["relay_send"]);
      ::close(sender);
    }).detach();
  }
  std::thread([&agent, fd, listed] {
    log_relay_frames(agent, fd);
    {
      // The list's descriptor goes too (unless a refusal took it already),
      // and the connection ends for the other side, as if it held no other.
      std::lock_guard hold(relay_connections.lock);
      auto& fds = relay_connections.fds;
      if (auto it = std::find(fds.begin(), fds.end(), listed); it != fds.end()) {
        fds.erase(it);
        ::close(listed);
      }
    }
    ::shutdown(fd, SHUT_RDWR);
    ::close(fd);
  }).detach();
}

// The scripted frames that wait for a file: sent once it exists, on the
// newest relay connection then open (waiting for one when there is none).
void send_relay_frames_later(Agent& agent) {
  const Json& plan = agent.script["relay_send"];
  const fs::path awaited = plan["await_file"].get<std::string>();
  for (;;) {
    if (fs::exists(awaited)) {
      int sender = -1;
      {
        std::lock_guard hold(relay_connections.lock);
        if (!relay_connections.fds.empty()) sender = ::dup(relay_connections.fds.back());
      }
      if (sender >= 0) {
        send_relay_frames(agent, sender, plan);
        ::close(sender);
        return;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// Fills the listener's queue of connections: with room for no more than one
// waiting connection, a connection of its own takes that room. The
// connecting end, or -1.
int fill_relay_queue(int listener, const fs::path& path) {
  ::listen(listener, 0);
  const int filler = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.c_str(), path.native().size() + 1);
  // A connect that finds the queue full already leaves it full as well.
  (void)::connect(filler, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  return filler;
}

// Ends every relay connection taken so far, for the other side as well.
void end_relay_connections() {
  std::lock_guard hold(relay_connections.lock);
  for (int fd : relay_connections.fds) {
    ::shutdown(fd, SHUT_RDWR);
    ::close(fd);
  }
  relay_connections.fds.clear();
}

// How long a relay connection taken while the drop file exists is kept
// before it is closed: the number of milliseconds the file holds, else none.
std::chrono::milliseconds drop_delay(const fs::path& file) {
  std::ifstream in(file);
  long long ms = 0;
  if (!(in >> ms) || ms < 0) ms = 0;
  return std::chrono::milliseconds(ms);
}

// Takes relay connections, or refuses them while the script's refuse file
// exists: the queue is then kept full, so that a connect does not complete,
// and the connections taken so far end. While the script's drop file
// exists, each connection is taken and closed at once instead.
void relay_loop(Agent& agent, int listener, const fs::path& path) {
  const std::string refuse = agent.script.value("relay_refuse_file", std::string());
  const std::string drop = agent.script.value("relay_drop_file", std::string());
  const int flags = ::fcntl(listener, F_GETFL);
  ::fcntl(listener, F_SETFL, flags | O_NONBLOCK);
  int filler = -1;
  bool was_dropping = false;
  for (;;) {
    const bool refusing = !refuse.empty() && fs::exists(refuse);
    const bool dropping = !drop.empty() && fs::exists(drop);
    if (dropping && !was_dropping) end_relay_connections();
    was_dropping = dropping;
    if (refusing && filler < 0) {
      // Connections that wait in the queue are dropped first, so that the
      // agent's own takes the only room.
      for (int waiting; (waiting = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC)) >= 0;) ::close(waiting);
      filler = fill_relay_queue(listener, path);
      end_relay_connections();
    } else if (!refusing && filler >= 0) {
      ::close(filler);
      filler = -1;
      // The agent's own connection, first in the queue, is taken and dropped.
      if (const int own = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC); own >= 0) ::close(own);
      ::listen(listener, 64);
    }
    if (filler >= 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      continue;
    }
    pollfd ready{listener, POLLIN, 0};
    if (::poll(&ready, 1, 10) <= 0) continue;
    const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    // Looked at once the connection is taken, so that a test that removed
    // the file before connecting is never dropped.
    if (!drop.empty() && fs::exists(drop)) {
      const auto after = drop_delay(drop);
      append_line(agent.test_dir / ("relay-accepted-" + agent.options.slot + ".jsonl"),
                  Json{{"pid", ::getpid()}, {"at_ns", monotonic_ns()}, {"dropped", true}, {"after_ms", after.count()}}
                      .dump());
      if (after.count() == 0) {
        ::close(fd);
        continue;
      }
      std::thread([fd, after] {
        std::this_thread::sleep_for(after);
        ::shutdown(fd, SHUT_RDWR);
        ::close(fd);
      }).detach();
      continue;
    }
    serve_relay(agent, fd);
  }
}

void accept_loop(Agent& agent, int listener) {
  for (;;) {
    const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR) continue;
      return;
    }
    std::thread([&agent, fd] { serve_connection(agent, fd); }).detach();
  }
}

void write_record(const Agent& agent, const fs::path& run) {
  const Json record = {{"pid", ::getpid()}, {"path", own_executable()}, {"started_at", own_start_time()}};
  const fs::path target = run / ("agent-" + agent.options.slot + ".json");
  const fs::path temp = run / (".agent-" + agent.options.slot + "-record.tmp");
  // Only a record written whole replaces the old one: a full disk must leave
  // no empty or cut-short record behind.
  bool written = false;
  {
    std::ofstream out(temp, std::ios::trunc);
    out << record.dump();
    out.flush();
    written = static_cast<bool>(out);
    out.close();
    written = written && static_cast<bool>(out);
  }
  if (!written) {
    std::error_code ignored;
    fs::remove(temp, ignored);
    std::fputs("test agent: failed to write its process record\n", stderr);
    return;
  }
  ::chmod(temp.c_str(), 0600);
  fs::rename(temp, target);
}

// The --coexist-info mode: what a release ships beside the Agent, verbatim.
int print_coexist_info() {
  const auto self = platform::self_executable();
  const fs::path dir = self ? self->parent_path() : fs::path(".");
  std::ifstream declaration(dir / "coexist-info.json", std::ios::binary);
  if (!declaration) {
    std::fputs("no coexist-info.json beside the Agent\n", stderr);
    return 3;
  }
  if (std::ifstream sleep_file(dir / "coexist-info.sleep-ms"); sleep_file) {
    long long ms = 0;
    if (sleep_file >> ms && ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
  }
  if (std::ifstream at_file(dir / "coexist-info.answer-at-ns"); at_file) {
    long long at_ns = 0;
    if (at_file >> at_ns)
      std::this_thread::sleep_until(std::chrono::steady_clock::time_point(std::chrono::nanoseconds(at_ns)));
  }
  std::cout << declaration.rdbuf();
  std::cout.flush();
  // The daemon gives the declaration 3 s. That is for the answer alone: the
  // process ends here, so the exit-time work of a sanitized build (its leak
  // scan of the whole process) does not count against it on a busy machine.
  std::_Exit(std::cout ? 0 : 1);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::string_view(argv[1]) == "--coexist-info") return print_coexist_info();
  const std::int64_t started_ns = monotonic_ns();
  static Agent agent;
  agent.options = parse_options(argc, argv);
  agent.data_root = resolve_data_root(agent.options);
  if (const char* dir = std::getenv("KESTRUNE_TEST_AGENT_DIR"); dir != nullptr && *dir != '\0') agent.test_dir = dir;
  else agent.test_dir = agent.data_root / "test-agent";
  std::error_code ec;
  fs::create_directories(agent.test_dir, ec);
  load_script(agent);
  if (agent.script.contains("capability_scenario"))
    agent.scenario = std::make_unique<test_agent::CapabilityScenario>(agent.script["capability_scenario"], agent.data_root);
  agent.handover = std::make_unique<test_agent::Handover>(agent.script, agent.options.standby);
  record_start(agent, started_ns);

  if (agent.script.value("ignore_term", false)) std::signal(SIGTERM, SIG_IGN);
  std::signal(SIGPIPE, SIG_IGN);
  if (agent.script.contains("socket_delay_ms"))
    std::this_thread::sleep_for(std::chrono::milliseconds(agent.script["socket_delay_ms"].get<int>()));
  if (agent.script.contains("exit_before_socket")) return agent.script["exit_before_socket"].get<int>();
  if (agent.script.contains("exit_after_ms")) {
    std::thread([ms = agent.script["exit_after_ms"].get<int>()] {
      std::this_thread::sleep_for(std::chrono::milliseconds(ms));
      std::_Exit(0);
    }).detach();
  }

  const fs::path run = agent.data_root / "run";
  fs::create_directories(run, ec);
  const int control = listen_at(run / ("agent-" + agent.options.slot + ".control.sock"));
  if (agent.script.value("relay_socket", true)) {
    const fs::path relay_path = run / ("agent-" + agent.options.slot + ".relay.sock");
    const int relay = listen_at(relay_path);
    std::thread([relay, relay_path] { relay_loop(agent, relay, relay_path); }).detach();
    if (agent.script.contains("relay_send") && agent.script["relay_send"].contains("await_file"))
      std::thread([] { send_relay_frames_later(agent); }).detach();
  }
  if (agent.script.value("write_record", true)) write_record(agent, run);
  append_line(agent.test_dir / ("ready-" + agent.options.slot + ".jsonl"),
              Json{{"pid", ::getpid()}, {"at_ns", monotonic_ns()}}.dump());
  accept_loop(agent, control);
  return 0;
}
