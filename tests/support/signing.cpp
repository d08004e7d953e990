/*
 * Runs the signer script under the build's Python and throws when a run fails. A chain is made
 * through the fixture cache, under a key built from its options and the signer's own scripts, and
 * the folder that comes back is what seal_parts takes as its chain. Ad hoc seals go through the
 * same command builder without one.
 */
#include "support/signing.hpp"

#include <stdexcept>

#include "support/fixture_cache.hpp"
#include "support/fixture_step.hpp"
#include "support/test_support.hpp"

namespace testsupport {

namespace fs = std::filesystem;

namespace {

void run_signer(const std::string& command, const std::vector<std::string>& first, const SealParts& parts,
                const std::string& fixture) {
  std::vector<std::string> argv{python(), signer_script(), command};
  argv.insert(argv.end(), first.begin(), first.end());
  // The signer takes each part as identifier then path, the reverse of the pair, and in the
  // caller's order, which puts nested code before its bundle.
  for (const auto& [path, identifier] : parts) {
    argv.push_back(identifier);
    argv.push_back(path.string());
  }
  run_or_throw(argv, fixture);
}

}  // namespace

std::string signer_script() { return std::string(KESTRUNE_SOURCE_DIR) + "/tools/test_signer.py"; }

std::string signer_inputs() {
  return input_fingerprint({signer_script(), fs::path(KESTRUNE_SOURCE_DIR) / "tools" / "seal_format.py"});
}

fs::path signing_chain(const std::vector<std::string>& options) {
  // A chain under another root is told apart by that root, wherever it lies.
  std::string what = "chain";
  std::vector<std::string> args = options;
  for (std::size_t i = 0; i < args.size(); ++i) {
    what += " " + args[i];
    if (args[i] == "--root" && i + 1 < args.size()) {
      const std::string root = read_file(fs::path(args[i + 1]) / "root.pem");
      if (root.empty()) throw std::runtime_error("signing chain: no root.pem in " + args[i + 1]);
      what += " " + root;
      // Skips the folder, so its path stays out of the key: {"--root", "/a"} gives "chain --root "
      // and the text of /a/root.pem.
      ++i;
    }
  }
  return cached(what, signer_inputs(), [&](const fs::path& dir) {
    std::vector<std::string> argv{python(), signer_script(), "chain", dir.string()};
    argv.insert(argv.end(), args.begin(), args.end());
    run_or_throw(argv, "signing chain");
  });
}

void seal_parts(const fs::path& chain, const SealParts& parts, const std::string& fixture) {
  run_signer("sign", {chain.string()}, parts, fixture);
}

void seal_parts_adhoc(const SealParts& parts, const std::string& fixture) { run_signer("adhoc", {}, parts, fixture); }

}  // namespace testsupport
