// Writing the XML property lists of launchd jobs: the fixed head and tail
// and the indented lines between them, with every value escaped.
#pragma once

#include <string>
#include <string_view>

#include "base/text.hpp"

namespace plist_text {

// The XML declaration, the doctype, and the opening of the top dictionary.
inline constexpr std::string_view head =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
    "<plist version=\"1.0\">\n"
    "<dict>\n";
// The closing of the top dictionary and of the document.
inline constexpr std::string_view tail = "</dict>\n</plist>\n";

inline void line(std::string& out, int indent, std::string_view text) {
  out.append(static_cast<std::size_t>(indent), ' ').append(text).push_back('\n');
}
inline void key(std::string& out, int indent, std::string_view name) {
  line(out, indent, "<key>" + kestrune::text::xml_escape(name) + "</key>");
}
inline void string(std::string& out, int indent, std::string_view value) {
  line(out, indent, "<string>" + kestrune::text::xml_escape(value) + "</string>");
}

}  // namespace plist_text
