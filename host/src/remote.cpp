/*
 * Sends the word "show" to the application already running on the data root and succeeds only when
 * the trimmed reply equals the expected product name.
 */
#include "remote.hpp"

#include "base/text.hpp"
#include "gui_launch.hpp"

namespace remote {
namespace {

constexpr std::string_view verify_failed_text = "failed to verify management window identity";
constexpr std::string_view identity_mismatch_text = "management window product identity mismatch";

}  // namespace

kestrune::Status show_existing_window(const std::filesystem::path& data_root) {
  auto line = gui_launch::exchange_word(data_root, "show", gui_launch::show_io_timeout);
  if (!line) {
    // An error flagged as connecting gets the identity prefix; any other is passed on with its own
    // text.
    if (line.error().connecting) return kestrune::fail(kestrune::failure(verify_failed_text, line.error().text));
    return kestrune::fail(line.error().text);
  }
  if (kestrune::text::trim(*line) != gui_launch::gui_product) return kestrune::fail(std::string(identity_mismatch_text));
  return {};
}

}  // namespace remote
