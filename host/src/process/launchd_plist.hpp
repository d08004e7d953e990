// The one writer of launchd job property lists (the daemon's job, the login
// item): a job described as data, written as XML with every value escaped.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace launchd_plist {

// How the environment dictionary is laid out: one entry per line pair, or
// the whole dictionary on one line.
enum class DictLayout { lines, one_line };

// A job's keys, written in this order; an absent optional leaves its key
// out. The caller has checked every text for what launchd would misread.
struct Job {
  std::string label;
  std::vector<std::string> program_arguments;
  std::optional<std::vector<std::pair<std::string, std::string>>> environment;
  DictLayout environment_layout = DictLayout::lines;
  std::optional<std::string> limit_load_to_session_type;
  bool run_at_load = false;
  bool keep_alive = false;
  bool abandon_process_group = false;
  std::optional<std::string> standard_out_path;
  std::optional<std::string> standard_error_path;
};

// The XML property list of `job`.
std::string render(const Job& job);

}  // namespace launchd_plist
