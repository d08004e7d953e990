/*
 * Turns a job description into the text of a launchd property list. The lines gather in a small
 * writer that knows indentation and line ends but not XML, so the element helpers escape keys and
 * values before they reach it. The render function fixes the order of the keys, skips absent
 * optionals and sets the fixed head and tail around the gathered lines. No text is refused here.
 */
#include "process/launchd_plist.hpp"

#include <string_view>

#include "base/text.hpp"

namespace launchd_plist {
namespace {

// The XML declaration, the doctype, and the opening of the top dictionary.
constexpr std::string_view head =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
    "<plist version=\"1.0\">\n"
    "<dict>\n";
// The closing of the top dictionary and of the document.
constexpr std::string_view tail = "</dict>\n</plist>\n";
constexpr int key_indent = 2;
constexpr int entry_indent = 4;

std::string key_element(std::string_view name) { return "<key>" + kestrune::text::xml_escape(name) + "</key>"; }
std::string string_element(std::string_view value) {
  return "<string>" + kestrune::text::xml_escape(value) + "</string>";
}

class Writer {
 public:
  // Appends the text as it stands, so it must already be escaped markup. An indent of 4 gives four
  // spaces, the text and one line feed.
  void line(int indent, std::string_view text) {
    out_.append(static_cast<std::size_t>(indent), ' ').append(text).push_back('\n');
  }
  void string(std::string_view key, std::string_view value) {
    line(key_indent, key_element(key));
    line(key_indent, string_element(value));
  }
  void boolean(std::string_view key, bool value) {
    line(key_indent, key_element(key));
    line(key_indent, value ? "<true/>" : "<false/>");
  }
  void optional_string(std::string_view key, const std::optional<std::string>& value) {
    if (value) string(key, *value);
  }
  // Moves the text out, so the writer is finished after this call.
  std::string take() { return std::move(out_); }

 private:
  std::string out_;
};

// An empty list still writes the key with an empty dictionary; only an absent environment leaves
// the key out, and render decides that before calling. Both layouts keep the order of the list and
// differ only in white space.
void write_environment(Writer& w, const std::vector<std::pair<std::string, std::string>>& environment,
                       DictLayout layout) {
  w.line(key_indent, key_element("EnvironmentVariables"));
  if (layout == DictLayout::one_line) {
    std::string dict = "<dict>";
    for (const auto& [name, value] : environment) dict += key_element(name) + string_element(value);
    w.line(key_indent, dict + "</dict>");
    return;
  }
  w.line(key_indent, "<dict>");
  for (const auto& [name, value] : environment) {
    w.line(entry_indent, key_element(name));
    w.line(entry_indent, string_element(value));
  }
  w.line(key_indent, "</dict>");
}

}  // namespace

// An empty argument list still yields the array element. The three booleans are written even when
// false, so the file states them rather than leaving them to launchd's defaults.
std::string render(const Job& job) {
  Writer w;
  w.string("Label", job.label);
  w.line(key_indent, key_element("ProgramArguments"));
  w.line(key_indent, "<array>");
  for (const std::string& argument : job.program_arguments) w.line(entry_indent, string_element(argument));
  w.line(key_indent, "</array>");
  if (job.environment) write_environment(w, *job.environment, job.environment_layout);
  w.optional_string("LimitLoadToSessionType", job.limit_load_to_session_type);
  w.boolean("RunAtLoad", job.run_at_load);
  w.boolean("KeepAlive", job.keep_alive);
  w.boolean("AbandonProcessGroup", job.abandon_process_group);
  w.optional_string("StandardOutPath", job.standard_out_path);
  w.optional_string("StandardErrorPath", job.standard_error_path);
  return std::string(head) + w.take() + std::string(tail);
}

}  // namespace launchd_plist
