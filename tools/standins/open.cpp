// Stand-in for /usr/bin/open on Linux: LaunchServices starting an
// application bundle.
//
// Command lines it implements:
//   open [-n] [-g] -a <bundle> [--env NAME=VALUE]... [--args ARG...]
//   open <url>
// The URL form hands an address to the application that handles its scheme:
// the browser for "http" and "https", System Settings for
// "x-apple.systempreferences". There is no such application here, so it
// only records the call and answers exit 0 at once, as the real tool does
// once it has passed the address on; any other scheme fails as the real
// tool does when no application claims it.
// It reads CFBundleExecutable from <bundle>/Contents/Info.plist (XML or
// binary) and starts <bundle>/Contents/MacOS/<executable> with the
// arguments after --args, detached: in a session of its own, not a child of
// the caller, standard streams on /dev/null (so the caller's output pipes
// close), then returns at once with exit 0. "-n" and "-g" are accepted
// (every launch here is a new instance; there is no front to bring it to).
//
// Like an application launched by LaunchServices, the program does not
// inherit the caller's environment: it gets the user session's variables
// (HOME, USER, LOGNAME, PATH, SHELL, TMPDIR, LANG, the display and session
// bus variables, this stand-in's KESTRUNE_STANDIN_DIR and the sanitizer
// options) and then each --env pair in order.
//
// Every call is recorded as one JSON array of its arguments per line in
// $KESTRUNE_STANDIN_DIR/open.log (default $HOME/.kestrune-standins).
//
// Failures, exit 1 with a line on standard error:
//   "Unable to find application named '<bundle>'" (no such bundle)
//   "No application knows how to open URL <url>" (a scheme nothing handles)
//   "The application cannot be opened because its executable is missing."
//   "open: <system error>" when the program cannot be started
//   a usage text for any other command line.
#include <fcntl.h>
#include <plist/plist.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace {

namespace fs = std::filesystem;

constexpr std::array<const char*, 17> session_variables = {
    "HOME",    "USER",         "LOGNAME",         "PATH",          "SHELL",
    "TMPDIR",  "LANG",         "DISPLAY",         "WAYLAND_DISPLAY", "XAUTHORITY",
    "XDG_RUNTIME_DIR", "DBUS_SESSION_BUS_ADDRESS", "KESTRUNE_STANDIN_DIR", "ASAN_OPTIONS",
    "UBSAN_OPTIONS", "LSAN_OPTIONS", "LC_ALL"};

struct Request {
  fs::path bundle;
  std::vector<std::string> env;  // NAME=VALUE, in order
  std::vector<std::string> args;
};

int usage() {
  std::cerr << "Usage: open [-n] [-g] -a <application> [--env NAME=VALUE]... [--args arguments]\n";
  return 1;
}

fs::path state_dir() {
  if (const char* dir = std::getenv("KESTRUNE_STANDIN_DIR"); dir != nullptr && *dir != '\0') return dir;
  const char* home = std::getenv("HOME");
  return fs::path(home != nullptr ? home : "/") / ".kestrune-standins";
}

void record_call(int argc, char** argv) {
  const fs::path dir = state_dir();
  std::error_code ec;
  fs::create_directories(dir, ec);
  nlohmann::json line = nlohmann::json::array();
  for (int i = 1; i < argc; ++i) line.push_back(argv[i]);
  std::ofstream(dir / "open.log", std::ios::app) << line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)
                                                 << "\n";
}

// A URL's scheme: a letter, then letters, digits, "+", "-" or ".", then ":".
std::optional<std::string_view> url_scheme(std::string_view arg) {
  const std::size_t colon = arg.find(':');
  if (colon == 0 || colon == std::string_view::npos) return std::nullopt;
  const auto alpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  if (!alpha(arg[0])) return std::nullopt;
  for (const char c : arg.substr(0, colon))
    if (!alpha(c) && !(c >= '0' && c <= '9') && c != '+' && c != '-' && c != '.') return std::nullopt;
  return arg.substr(0, colon);
}

int open_url(std::string_view url, std::string_view scheme) {
  std::string lower(scheme);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (std::string_view handled : {"http", "https", "x-apple.systempreferences"})
    if (lower == handled) return 0;
  std::cerr << "No application knows how to open URL " << url << "\n";
  return 1;
}

std::optional<Request> parse(int argc, char** argv) {
  Request request;
  bool have_bundle = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "-n" || arg == "-g") continue;
    if (arg == "-a" && i + 1 < argc) {
      request.bundle = argv[++i];
      have_bundle = true;
    } else if (arg == "--env" && i + 1 < argc) {
      const std::string pair = argv[++i];
      if (pair.find('=') == std::string::npos || pair.front() == '=') return std::nullopt;
      request.env.push_back(pair);
    } else if (arg == "--args") {
      request.args.assign(argv + i + 1, argv + argc);
      break;
    } else {
      return std::nullopt;
    }
  }
  if (!have_bundle) return std::nullopt;
  return request;
}

std::optional<std::string> bundle_executable_name(const fs::path& bundle) {
  std::ifstream in(bundle / "Contents" / "Info.plist", std::ios::binary);
  if (!in) return std::nullopt;
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (bytes.empty()) return std::nullopt;
  plist_t root = nullptr;
  plist_from_memory(bytes.data(), static_cast<uint32_t>(bytes.size()), &root);
  if (root == nullptr) return std::nullopt;
  std::optional<std::string> name;
  if (plist_get_node_type(root) == PLIST_DICT) {
    plist_t node = plist_dict_get_item(root, "CFBundleExecutable");
    if (node != nullptr && plist_get_node_type(node) == PLIST_STRING) {
      char* raw = nullptr;
      plist_get_string_val(node, &raw);
      if (raw != nullptr) name = raw;
      std::free(raw);
    }
  }
  plist_free(root);
  if (name && (name->empty() || fs::path(*name).filename() != fs::path(*name))) return std::nullopt;
  return name;
}

std::vector<std::string> session_environment(const std::vector<std::string>& extra) {
  std::vector<std::string> env;
  for (const char* name : session_variables)
    if (const char* value = std::getenv(name)) env.push_back(std::string(name) + "=" + value);
  for (const std::string& pair : extra) {
    const std::string prefix = pair.substr(0, pair.find('=') + 1);
    std::erase_if(env, [&](const std::string& e) { return e.starts_with(prefix); });
    env.push_back(pair);
  }
  return env;
}

std::vector<char*> c_strings(std::vector<std::string>& values) {
  std::vector<char*> out;
  for (std::string& v : values) out.push_back(v.data());
  out.push_back(nullptr);
  return out;
}

// Starts the program as a grandchild in a new session, so that it belongs
// to neither the caller's process tree nor its session. Returns the errno
// of a failed start, 0 on success.
int start_detached(const fs::path& program, std::vector<std::string> argv, std::vector<std::string> env) {
  std::array<int, 2> report{};
  if (::pipe2(report.data(), O_CLOEXEC) != 0) return errno;
  std::vector<char*> c_argv = c_strings(argv);
  std::vector<char*> c_env = c_strings(env);
  const pid_t middle = ::fork();
  if (middle < 0) return errno;
  if (middle == 0) {
    ::close(report[0]);
    int err = 0;
    if (::setsid() < 0) err = errno;
    const pid_t app = err == 0 ? ::fork() : -1;
    if (err == 0 && app < 0) err = errno;
    if (app == 0) {
      const int null_fd = ::open("/dev/null", O_RDWR);
      if (null_fd < 0 || ::dup2(null_fd, 0) < 0 || ::dup2(null_fd, 1) < 0 || ::dup2(null_fd, 2) < 0) {
        err = errno;
      } else {
        if (null_fd > 2) ::close(null_fd);
        ::execve(program.c_str(), c_argv.data(), c_env.data());
        err = errno;
      }
      [[maybe_unused]] const ssize_t n = ::write(report[1], &err, sizeof err);
      ::_exit(127);
    }
    if (err != 0) {
      [[maybe_unused]] const ssize_t n = ::write(report[1], &err, sizeof err);
    }
    ::_exit(0);
  }
  ::close(report[1]);
  int status = 0;
  while (::waitpid(middle, &status, 0) < 0 && errno == EINTR) {
  }
  int err = 0;
  ssize_t n = 0;
  do {
    n = ::read(report[0], &err, sizeof err);
  } while (n < 0 && errno == EINTR);
  ::close(report[0]);
  return n == static_cast<ssize_t>(sizeof err) ? err : 0;
}

}  // namespace

int main(int argc, char** argv) {
  record_call(argc, argv);
  if (argc == 2)
    if (const auto scheme = url_scheme(argv[1])) return open_url(argv[1], *scheme);
  const auto request = parse(argc, argv);
  if (!request) return usage();
  std::error_code ec;
  if (!fs::is_directory(request->bundle, ec)) {
    std::cerr << "Unable to find application named '" << request->bundle.string() << "'\n";
    return 1;
  }
  const auto name = bundle_executable_name(request->bundle);
  const fs::path program = name ? request->bundle / "Contents" / "MacOS" / *name : fs::path();
  if (!name || ::access(program.c_str(), X_OK) != 0) {
    std::cerr << "The application cannot be opened because its executable is missing.\n";
    return 1;
  }
  std::vector<std::string> child_argv{program.string()};
  child_argv.insert(child_argv.end(), request->args.begin(), request->args.end());
  if (const int err = start_detached(program, child_argv, session_environment(request->env)); err != 0) {
    std::cerr << "open: " << std::strerror(err) << "\n";
    return 1;
  }
  return 0;
}
