// The test Agent's side of a hand-over between two Agent generations: its
// routing role, the routing freeze towards a new generation, the sessions it
// holds and releases one by one, the detach and the cloud hand-off.
//
// Scripted by the "handover" member of the script (every member optional):
//   {
//     "sessions": [{"id": "claude:s1", "busy": 2}, ...]
//                                     sessions held at start; each answers
//                                     busy (idle false) to its first `busy`
//                                     probes, then idle
//     "pristine_unbound": true,       an Agent never bound to an account
//     "restoring": true,              "routing.state" says it is restoring
//     "frozen_towards": "b",          starts with its routing frozen towards
//                                     that slot (a generation left so by an
//                                     earlier daemon)
//     "acknowledge_after": n,         "detach.state" acknowledges only from
//                                     its (n+1)-th call on
//     "exit_on_finish": false,        stay alive after "detach.finish" (the
//                                     default ends the process at once)
//     "pages": [...]                  the `pages` of "detach.connecting"
//   }
// Every call is answered from this state unless the script's "methods" name
// the method; an action with "default": true there falls back to this.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace test_agent {

class Handover {
 public:
  Handover(const nlohmann::json& script, bool standby);

  // The action for a hand-over method, or nullopt for any other method.
  std::optional<nlohmann::json> handle(const std::string& method, const nlohmann::json& params);

 private:
  struct Session {
    std::string id;
    std::uint64_t busy = 0;
  };

  nlohmann::json session_ids() const;
  Session* find(const nlohmann::json& params);

  std::mutex lock_;
  std::string role_;
  bool frozen_ = false;
  bool enabled_ = false;
  std::optional<std::string> target_;
  bool restoring_ = false;
  bool pristine_unbound_ = false;
  std::vector<Session> sessions_;
  bool detach_active_ = false;
  bool closing_ = false;
  std::uint64_t acknowledge_after_ = 0;
  std::uint64_t state_calls_ = 0;
  bool exit_on_finish_ = true;
  nlohmann::json pages_ = nlohmann::json::array();
};

}  // namespace test_agent
