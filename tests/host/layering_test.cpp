// The host library is layered: a folder of host/src may include only the
// folders below it, and no group of modules may include each other in a
// ring. This test reads every quoted include of host/src, hostd and app and
// names each one that breaks either rule; what each may use comes from the
// layer table the build writes.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

// Each layer with the layers it may use: those it links, as the build's copy
// of the layer table names them ("layer: used used"), and everything they may
// use in turn. A missing or unreadable table is an empty one, which the tests
// below report as layers nobody knows.
// Each layer with the layers its row of the table names, as written.
std::map<std::string, std::set<std::string>> read_direct_links(const fs::path& file) {
  std::map<std::string, std::set<std::string>> direct;
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);) {
    const auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::istringstream uses(line.substr(colon + 1));
    auto& entry = direct[line.substr(0, colon)];
    for (std::string used; uses >> used;) entry.insert(used);
  }
  return direct;
}

std::map<std::string, std::set<std::string>> read_layer_table(const fs::path& file) {
  auto direct = read_direct_links(file);
  std::map<std::string, std::set<std::string>> table;
  std::function<const std::set<std::string>&(const std::string&)> closure =
      [&](const std::string& layer) -> const std::set<std::string>& {
    if (const auto done = table.find(layer); done != table.end()) return done->second;
    std::set<std::string> all;
    table[layer];  // a ring in the table ends here instead of recursing forever
    for (const std::string& used : direct[layer]) {
      all.insert(used);
      const auto& below = closure(used);
      all.insert(below.begin(), below.end());
    }
    return table[layer] = std::move(all);
  };
  for (const auto& [layer, _] : direct) closure(layer);
  return table;
}

const std::map<std::string, std::set<std::string>>& layer_table() {
  static const auto table = read_layer_table(fs::path(KESTRUNE_BUILD_DIR) / "generated" / "layers.txt");
  return table;
}

const std::map<std::string, std::set<std::string>>& direct_links() {
  static const auto table = read_direct_links(fs::path(KESTRUNE_BUILD_DIR) / "generated" / "layers.txt");
  return table;
}

// One source file: its module (the path without extension, so that a
// header and its implementation are one module) and its quoted includes,
// resolved to modules.
struct Source {
  std::string file;
  std::string module;
  std::string layer;
  std::vector<std::pair<std::string, std::string>> includes;  // include text, module
};

std::string first_component(const std::string& path) { return path.substr(0, path.find('/')); }

std::string stem_of(const std::string& path) {
  const auto dot = path.rfind('.');
  return dot == std::string::npos ? path : path.substr(0, dot);
}

// Reads the include directives of every source below the three roots.
std::vector<Source> read_tree(const fs::path& root) {
  const fs::path host = root / "host" / "src";
  const fs::path app = root / "app" / "src";
  const std::regex include_line(R"re(^\s*#\s*include\s+"([^"]+)")re");
  std::vector<Source> sources;
  auto scan = [&](const fs::path& dir, const std::string& prefix, const std::optional<std::string>& fixed_layer) {
    if (!fs::exists(dir)) return;
    for (const auto& entry : fs::recursive_directory_iterator(dir)) {
      if (!entry.is_regular_file()) continue;
      const std::string ext = entry.path().extension().string();
      if (ext != ".cpp" && ext != ".hpp" && ext != ".in") continue;
      Source source;
      const std::string rel = fs::relative(entry.path(), dir).generic_string();
      source.file = (fs::relative(entry.path(), root)).generic_string();
      source.module = prefix + stem_of(ext == ".in" ? stem_of(rel) : rel);
      source.layer = fixed_layer ? *fixed_layer : first_component(rel);
      std::ifstream in(entry.path());
      for (std::string line; std::getline(in, line);) {
        std::smatch m;
        if (!std::regex_search(line, m, include_line)) continue;
        const std::string text = m[1];
        std::string module;
        if (fs::exists(host / text) || fs::exists(host / (text + ".in")))
          module = stem_of(text);
        else if (fixed_layer == "app" && fs::exists(app / text))
          module = "app/" + stem_of(text);
        else
          continue;  // generated elsewhere or outside the checked tree
        source.includes.emplace_back(text, module);
      }
      sources.push_back(std::move(source));
    }
  };
  scan(host, "", std::nullopt);
  scan(root / "hostd", "hostd/", "hostd");
  scan(app, "app/", "app");
  return sources;
}

std::string layer_of_module(const std::string& module) {
  if (module.starts_with("app/")) return "app";
  if (module.starts_with("hostd/")) return "hostd";
  return first_component(module);
}

// Every include that points to a layer its file may not use.
std::vector<std::string> upward_includes(const std::vector<Source>& sources) {
  std::vector<std::string> found;
  for (const Source& source : sources) {
    const auto allowed = layer_table().find(source.layer);
    if (allowed == layer_table().end()) {
      found.push_back(source.file + ": not in a known layer");
      continue;
    }
    for (const auto& [text, module] : source.includes) {
      const std::string target = layer_of_module(module);
      if (target == source.layer || allowed->second.contains(target)) continue;
      found.push_back(source.file + " includes \"" + text + "\" (" + source.layer + " may not use " + target + ")");
    }
  }
  return found;
}

// Every layer a row of the table links although no file of that layer
// includes from it: such a link only hides where the layers above really get
// what they use.
std::vector<std::string> unused_links(const std::vector<Source>& sources,
                                      const std::map<std::string, std::set<std::string>>& direct) {
  std::map<std::string, std::set<std::string>> included;
  for (const Source& source : sources)
    for (const auto& [_, module] : source.includes) included[source.layer].insert(layer_of_module(module));
  std::vector<std::string> found;
  for (const auto& [layer, links] : direct)
    for (const std::string& used : links)
      if (!included[layer].contains(used)) found.push_back(layer + " links " + used + " and includes nothing of it");
  return found;
}

// Every ring of modules, each named by the modules on it in include order.
std::vector<std::string> include_cycles(const std::vector<Source>& sources) {
  std::map<std::string, std::set<std::string>> edges;
  for (const Source& source : sources) {
    edges[source.module];
    for (const auto& [_, module] : source.includes)
      if (module != source.module) edges[source.module].insert(module);
  }
  enum class Mark { none, open, done };
  std::map<std::string, Mark> mark;
  std::vector<std::string> stack;
  std::vector<std::string> cycles;
  std::function<void(const std::string&)> visit = [&](const std::string& node) {
    mark[node] = Mark::open;
    stack.push_back(node);
    for (const std::string& next : edges[node]) {
      if (mark[next] == Mark::open) {
        auto from = std::find(stack.begin(), stack.end(), next);
        std::string ring;
        for (auto it = from; it != stack.end(); ++it) ring += *it + " -> ";
        cycles.push_back(ring + next);
      } else if (mark[next] == Mark::none) {
        visit(next);
      }
    }
    stack.pop_back();
    mark[node] = Mark::done;
  };
  for (const auto& [node, _] : edges)
    if (mark[node] == Mark::none) visit(node);
  return cycles;
}

std::string joined(const std::vector<std::string>& lines) {
  std::string out;
  for (const std::string& line : lines) out += "\n  " + line;
  return out;
}

Source planted(std::string file, std::string layer, std::vector<std::pair<std::string, std::string>> includes) {
  return Source{file, stem_of(fs::path(file).lexically_relative("host/src").generic_string()), std::move(layer),
                std::move(includes)};
}

// The table is the build's: every layer links what it may use, and the
// desktop application links neither the daemon's control layer nor its Agent
// upgrades.
TEST(Layering, reads_the_builds_table_with_both_programs_in_it) {
  const auto& table = layer_table();
  ASSERT_TRUE(table.contains("app") && table.contains("hostd") && table.contains("control"));
  EXPECT_EQ(table.at("base"), std::set<std::string>{});
  EXPECT_EQ(table.at("process"), (std::set<std::string>{"base", "platform", "foundation"}));
  EXPECT_TRUE(table.at("hostd").contains("control") && table.at("hostd").contains("base"));
  EXPECT_TRUE(table.at("app").contains("supervisor") && table.at("app").contains("update"));
  EXPECT_FALSE(table.at("app").contains("control"));
  EXPECT_FALSE(table.at("app").contains("upgrade"));
}

TEST(Layering, no_include_points_up_or_closes_a_cycle) {
  const auto sources = read_tree(KESTRUNE_SOURCE_DIR);
  ASSERT_GT(sources.size(), 50u) << "the source tree was not found";
  const auto upward = upward_includes(sources);
  EXPECT_TRUE(upward.empty()) << "includes that point to a higher layer:" << joined(upward);
  const auto cycles = include_cycles(sources);
  EXPECT_TRUE(cycles.empty()) << "include cycles:" << joined(cycles);
}

TEST(Layering, every_link_of_the_table_is_used_by_its_layer) {
  const auto sources = read_tree(KESTRUNE_SOURCE_DIR);
  ASSERT_GT(sources.size(), 50u) << "the source tree was not found";
  ASSERT_TRUE(direct_links().contains("supervisor") && direct_links().contains("app"));
  const auto unused = unused_links(sources, direct_links());
  EXPECT_TRUE(unused.empty()) << "links no file of the layer uses:" << joined(unused);
}

TEST(Layering, names_a_planted_link_its_layer_never_includes) {
  const std::vector<Source> tree = {
      planted("host/src/supervisor/slots.cpp", "supervisor", {{"channel/rpc.hpp", "channel/rpc"}}),
      planted("host/src/upgrade/staging.cpp", "upgrade",
              {{"supervisor/slots.hpp", "supervisor/slots"}, {"diagnostics/hash.hpp", "diagnostics/hash"}}),
  };
  const std::map<std::string, std::set<std::string>> direct = {
      {"supervisor", {"channel", "diagnostics"}},
      {"upgrade", {"supervisor", "diagnostics"}},
  };
  EXPECT_EQ(unused_links(tree, direct),
            std::vector<std::string>{"supervisor links diagnostics and includes nothing of it"});
}

TEST(Layering, names_a_planted_upward_include_and_a_planted_cycle) {
  std::vector<Source> tree = {
      planted("host/src/base/text.cpp", "base", {{"base/text.hpp", "base/text"}}),
      planted("host/src/foundation/settings.cpp", "foundation", {{"control/state.hpp", "control/state"}}),
      planted("host/src/control/state.hpp", "control", {{"foundation/settings.hpp", "foundation/settings"}}),
      Source{"app/src/backend.cpp", "app/backend", "app",
             {{"backend.hpp", "app/backend"}, {"upgrade/release.hpp", "upgrade/release"}}},
  };
  EXPECT_EQ(upward_includes(tree),
            (std::vector<std::string>{
                "host/src/foundation/settings.cpp includes \"control/state.hpp\" (foundation may not use control)",
                "app/src/backend.cpp includes \"upgrade/release.hpp\" (app may not use upgrade)"}));
  EXPECT_EQ(include_cycles(tree),
            std::vector<std::string>{"control/state -> foundation/settings -> control/state"});
}

}  // namespace
