// The test signer (tools/test_signer.py) from the tests: certificate chains
// made once for the build tree, and seals written in one run of the signer
// for all the parts of a bundle or release.
#pragma once

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace testsupport {

// What to seal, in order (nested code before the bundle that holds it): a
// path and the identifier it is sealed under.
using SealParts = std::vector<std::pair<std::filesystem::path, std::string>>;

std::string signer_script();

// The fingerprint (input_fingerprint) of the signer's scripts, for a cached
// fixture that holds seals.
std::string signer_inputs();

// The chain the signer makes with `options` ("--team T", "--no-marker",
// "--name N", "--root DIR"): the same options give the same chain (and,
// without --root, the same root) in every test process of the build tree;
// other options give another one. Read-only: sealing only reads it, and
// trusting it means copying its root.pem.
std::filesystem::path signing_chain(const std::vector<std::string>& options = {});

// Seals the parts with the chain in `chain`; throws, naming `fixture`, when
// the signer fails.
void seal_parts(const std::filesystem::path& chain, const SealParts& parts, const std::string& fixture);

// Seals the parts ad hoc, without a chain.
void seal_parts_adhoc(const SealParts& parts, const std::string& fixture);

}  // namespace testsupport
