// The check of an update source address the user types in settings.
#pragma once

#include <string_view>

#include "base/result.hpp"

namespace settings_writer {

// The one failure text of a refused update source.
inline constexpr std::string_view invalid_update_base_text =
    "更新源必须是有效的 HTTP(S) 地址，且不能包含凭据、查询参数或片段";

// Success for the empty text (no override) and for an http or https address
// with a host and neither credentials, a query nor a fragment, checked as
// given (not trimmed) and parsed as a browser parses an address. A host
// that is not plain ASCII, or a label in its ASCII-compatible international
// form ("xn--"), is refused: its mapping cannot be checked here.
kestrune::Status validate_update_base(std::string_view text);

}  // namespace settings_writer
