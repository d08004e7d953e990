/*
 * Measures the nesting of a TOML text in one forward pass, without building tables or recursing.
 * Scanner::run looks at one character at a time and tells keys from values by in_key_, since dots
 * and brackets mean different things in each. A level is the sum of the current header or
 * container (base_) and the key components read so far (key_parts_); opening an array or inline
 * table pushes its level on a stack, and a comma returns to it. The first level found past the
 * limit ends the scan.
 */
#include "base/toml_bounds.hpp"

#include <string>
#include <vector>

namespace kestrune::toml_bounds {
namespace {

// Walks the text once, skipping strings and comments, and keeps the level
// the next key component or value would sit at.
class Scanner {
 public:
  explicit Scanner(std::string_view text) : text_(text) {}

  Status run() {
    start_statement();
    while (at_ < text_.size()) {
      const char c = text_[at_];
      // Strings are skipped whole, so brackets, dots and # inside them count for nothing.
      if (c == '"' || c == '\'') {
        skip_string(c);
        continue;
      }
      ++at_;
      switch (c) {
        case '#':
          skip_comment();
          break;
        case '\n':
          ++line_;
          // Inside an open array a line break is mere space; only outside all containers does it
          // begin a new key or header.
          if (containers_.empty()) start_statement();
          break;
        case '[':
          // A bracket is a table header only as the first thing of a statement; elsewhere it opens
          // an array.
          if (in_key_ && containers_.empty() && key_parts_ == 0) {
            if (!read_header()) return too_deep();
          } else if (!open(false)) {
            return too_deep();
          }
          break;
        case '{':
          if (!open(true)) return too_deep();
          break;
        case ']':
        case '}':
          close();
          break;
        case ',':
          next_element();
          break;
        case '=':
          // Under the header [a.b], the key c.d puts its value at level 2 + 2 = 4, so an array
          // opened there sits at level 5.
          if (in_key_) {
            in_key_ = false;
            value_level_ = base_ + key_parts_;
          }
          break;
        case '.':
          // A dot in a value, such as 1.5, adds no level.
          if (in_key_ && ++key_parts_ + base_ > max_nesting) return too_deep();
          break;
        case ' ':
        case '\t':
        case '\r':
          break;
        default:
          // The first character of a bare key counts as one component; later components are
          // counted by their dots.
          if (in_key_ && key_parts_ == 0) key_parts_ = 1;
          break;
      }
    }
    return {};
  }

 private:
  struct Container {
    bool table = false;
    std::size_t level = 0;
  };

  void start_statement() {
    in_key_ = true;
    key_parts_ = 0;
    base_ = header_level_;
  }

  // A table header: its components, one more for an array of tables.
  bool read_header() {
    std::size_t parts = 1;
    // For [[a.b]] the count goes from 1 to 2 here and to 3 at the dot.
    if (at_ < text_.size() && text_[at_] == '[') {
      ++parts;
      ++at_;
    }
    while (at_ < text_.size() && text_[at_] != ']' && text_[at_] != '\n') {
      const char c = text_[at_];
      if (c == '"' || c == '\'') {
        skip_string(c);
        continue;
      }
      ++at_;
      if (c == '.' && ++parts > max_nesting) return false;
    }
    header_level_ = parts;
    key_parts_ = parts;  // the rest of the line is no key
    in_key_ = false;
    return true;
  }

  // An array element may itself be an array or table, so value_level_ is set to the new level as
  // well: in [[1]] as a value, the inner array is one deeper than the outer.
  bool open(bool table) {
    const std::size_t level = (in_key_ ? base_ + key_parts_ : value_level_) + 1;
    if (level > max_nesting) return false;
    containers_.push_back({table, level});
    in_key_ = table;
    base_ = level;
    key_parts_ = 0;
    value_level_ = level;
    return true;
  }

  void close() {
    // A stray closing bracket finds the stack empty and is ignored.
    if (!containers_.empty()) containers_.pop_back();
    in_key_ = false;
    value_level_ = containers_.empty() ? base_ + key_parts_ : containers_.back().level;
  }

  void next_element() {
    if (containers_.empty()) return;
    const Container& inner = containers_.back();
    // After a comma an inline table expects another key, an array another value; both start again
    // from the container's own level.
    in_key_ = inner.table;
    base_ = inner.level;
    key_parts_ = 0;
    value_level_ = inner.level;
  }

  void skip_comment() {
    while (at_ < text_.size() && text_[at_] != '\n') ++at_;
  }

  // Past a basic or literal string, one line or many; an escape in a basic
  // string hides the character after the backslash.
  void skip_string(char quote) {
    // A quoted component counts like a bare one, and dots inside the quotes do not split it.
    if (in_key_ && key_parts_ == 0) key_parts_ = 1;
    const std::string delimiter(3, quote);
    const bool multi = text_.substr(at_, 3) == delimiter;
    at_ += multi ? 3 : 1;
    while (at_ < text_.size()) {
      const char c = text_[at_];
      if (c == '\\' && quote == '"') {
        // The escaped character is jumped over, so a line break there has to be counted here.
        if (at_ + 1 < text_.size() && text_[at_ + 1] == '\n') ++line_;
        at_ += 2;
        continue;
      }
      if (c == '\n') {
        // An unclosed one-line string stops before the line break, which run() then counts and
        // takes as the end of the statement.
        if (!multi) return;
        ++line_;
      }
      if (c == quote && (!multi || text_.substr(at_, 3) == delimiter)) {
        at_ += multi ? 3 : 1;
        // A closing delimiter may carry up to two more quotes of content.
        while (multi && at_ < text_.size() && text_[at_] == quote) ++at_;
        return;
      }
      ++at_;
    }
  }

  Status too_deep() const {
    return fail("keys, tables or arrays nested deeper than " + std::to_string(max_nesting) + " levels at line " +
                std::to_string(line_));
  }

  std::string_view text_;
  std::size_t at_ = 0;
  std::size_t line_ = 1;
  std::vector<Container> containers_;
  bool in_key_ = true;
  std::size_t header_level_ = 0;
  std::size_t base_ = 0;
  std::size_t key_parts_ = 0;
  std::size_t value_level_ = 0;
};

}  // namespace

Status check(std::string_view text) { return Scanner(text).run(); }

}  // namespace kestrune::toml_bounds
