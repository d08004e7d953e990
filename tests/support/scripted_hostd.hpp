// A stand-in daemon on a real hostd.sock for the desktop application's
// tests: it answers "ping" as the daemon does, answers every other method
// with the result or the failure text scripted for it (a null result when
// none is), and records each request it reads, connection after connection.
// The script can change while the application runs.
#pragma once

#include <sys/socket.h>
#include <sys/un.h>

#include <cstring>
#include <filesystem>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "base/thread.hpp"
#include "platform/unix_socket.hpp"

namespace testsupport {

class ScriptedHostd {
 public:
  using Value = kestrune::json::Value;
  static constexpr int backlog = 4;

  ScriptedHostd(const std::filesystem::path& root, std::map<std::string, Value> results)
      : results_(std::move(results)) {
    namespace us = kestrune::unix_socket;
    const std::string path = (root / "hostd.sock").string();
    listener_ = us::Fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    if (::bind(listener_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listener_.get(), backlog) != 0)
      throw std::runtime_error("listen failed");
    thread_ = std::move(*kestrune::OwnedThread::start("scripted-hostd", [this] { serve(); }));
  }
  ScriptedHostd(const ScriptedHostd&) = delete;
  ScriptedHostd& operator=(const ScriptedHostd&) = delete;
  ~ScriptedHostd() {
    ::shutdown(listener_.get(), SHUT_RDWR);
    thread_.join();
    {
      std::lock_guard guard(lock_);
      for (const auto& open : connections_) ::shutdown(open.get(), SHUT_RDWR);
    }
    (void)connections_threads_.join_until(std::chrono::steady_clock::now() + join_limit);
  }

  // From now on `method` answers `result`, or fails with `error`.
  void set_result(const std::string& method, Value result) {
    std::lock_guard guard(lock_);
    errors_.erase(method);
    results_[method] = std::move(result);
  }
  void set_error(const std::string& method, std::string error) {
    std::lock_guard guard(lock_);
    results_.erase(method);
    errors_[method] = std::move(error);
  }

  // Every request but the pings, as {"method", "params"}, in order.
  std::vector<Value> requests() {
    std::lock_guard guard(lock_);
    return requests_;
  }
  // The params of every request of `method`.
  std::vector<Value> params_of(const std::string& method) {
    std::vector<Value> out;
    for (const Value& request : requests())
      if (request["method"] == method) out.push_back(request["params"]);
    return out;
  }

 private:
  // Each connection is served on its own thread, as the daemon does: the
  // application keeps one open for its status reads while it opens others.
  void serve() {
    namespace us = kestrune::unix_socket;
    for (;;) {
      us::Fd connection(::accept(listener_.get(), nullptr, nullptr));
      if (!connection.valid()) return;
      {
        std::lock_guard guard(lock_);
        auto copy = us::duplicate(connection);
        if (copy) connections_.push_back(std::move(*copy));
      }
      auto shared = std::make_shared<us::Fd>(std::move(connection));
      (void)connections_threads_.start("scripted-hostd-connection", [this, shared] { answer(*shared); });
    }
  }

  void answer(const kestrune::unix_socket::Fd& connection) {
    namespace us = kestrune::unix_socket;
    us::LineReader reader(connection.get());
    for (;;) {
      auto read = reader.read_line(std::numeric_limits<std::size_t>::max());
      if (read.outcome != us::LineReader::Outcome::line) return;
      const Value request = Value::parse(read.line);
      const std::string method = request.value("method", "");
      Value reply{{"id", request["id"]}};
      if (method == "ping") {
        reply["result"] = Value{{"product", "kestrune-desktop-hostd"}};
      } else {
        std::lock_guard guard(lock_);
        requests_.push_back(Value{{"method", method}, {"params", request["params"]}});
        if (const auto failed = errors_.find(method); failed != errors_.end()) {
          reply["error"] = failed->second;
        } else {
          const auto scripted = results_.find(method);
          reply["result"] = scripted == results_.end() ? Value(nullptr) : scripted->second;
        }
      }
      if (!us::write_all(connection, reply.dump() + "\n")) return;
    }
  }

  static constexpr std::chrono::seconds join_limit{10};
  kestrune::unix_socket::Fd listener_;
  std::mutex lock_;  // guards the script and the requests
  std::map<std::string, Value> results_;
  std::map<std::string, std::string> errors_;
  std::vector<Value> requests_;
  std::vector<kestrune::unix_socket::Fd> connections_;  // copies, to end each one at the close
  kestrune::ThreadGroup connections_threads_;
  kestrune::OwnedThread thread_;
};

}  // namespace testsupport
