/*
 * Parses JSON text through a SAX handler that builds the DOM itself, so nesting and duplicate keys
 * are checked before a container or member is stored. Both parse functions go through parse_with,
 * which turns a refusal or an exception into a failure text, and they differ only in the key
 * policy. A separate token scanner walks an accepted text again to find a number as it was
 * written, which the DOM no longer holds. The member readers check types first and answer a
 * missing or mistyped member with an empty result.
 */
#include "base/json.hpp"

#include <algorithm>
#include <set>
#include <vector>

namespace kestrune::json {
namespace {

// Builds the DOM like nlohmann's own SAX DOM parser, refusing nesting past
// `max_nesting_depth` and, when asked, duplicate keys on the way. nlohmann's
// parser keeps its own state on the heap, so no input reaches a recursion.
class Builder final : public nlohmann::json_sax<Value> {
 public:
  enum class Keys { last_wins, refuse_duplicates };

  Builder(Value& root, Keys keys) : root_(root), keys_policy_(keys) {}

  bool null() override { return put(Value(nullptr)); }
  bool boolean(bool v) override { return put(Value(v)); }
  bool number_integer(number_integer_t v) override { return put(Value(v)); }
  bool number_unsigned(number_unsigned_t v) override { return put(Value(v)); }
  bool number_float(number_float_t v, const string_t&) override { return put(Value(v)); }
  bool string(string_t& v) override { return put(Value(std::move(v))); }
  bool binary(binary_t& v) override { return put(Value::binary(std::move(v))); }

  bool start_object(std::size_t) override { return open(Value::object()); }
  bool key(string_t& k) override {
    // Only the innermost open object's set is consulted, so sibling or nested objects may reuse a
    // name. The insert copies `k`, which is why the move into pending_key_ has to come after it.
    if (keys_policy_ == Keys::refuse_duplicates && !keys_.back().insert(k).second) {
      error_ = "duplicate key \"" + k + "\"";
      return false;
    }
    pending_key_ = std::move(k);
    return true;
  }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(Value::array()); }
  bool end_array() override { return close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) override {
    error_ = ex.what();
    return false;
  }

  [[nodiscard]] const std::string& error() const { return error_; }

 private:
  bool open(Value container) {
    // The stack holds the containers still open, so with 128 open the next `[` or `{` is refused
    // before it is placed. Returning false ends the parse, and error_ keeps this text.
    if (stack_.size() >= max_nesting_depth) {
      error_ = "JSON nesting deeper than " + std::to_string(max_nesting_depth) + " levels";
      return false;
    }
    Value* slot = place(std::move(container));
    if (slot == nullptr) return false;
    stack_.push_back(slot);
    // Arrays get a set too, though they never fill it: keys_ stays level with stack_, and close()
    // can pop both without knowing which kind ended.
    if (keys_policy_ == Keys::refuse_duplicates) keys_.emplace_back();
    return true;
  }
  bool close() {
    stack_.pop_back();
    if (keys_policy_ == Keys::refuse_duplicates) keys_.pop_back();
    return true;
  }

  bool put(Value v) { return place(std::move(v)) != nullptr; }

  // Puts a value where the parse currently stands and returns its final address. The addresses
  // kept in stack_ stay valid because a parent only grows after its previous child has closed: a
  // push_back may move finished elements, but no open container is among them.
  Value* place(Value v) {
    if (stack_.empty()) {
      root_ = std::move(v);
      return &root_;
    }
    Value& parent = *stack_.back();
    if (parent.is_array()) {
      parent.push_back(std::move(v));
      return &parent.back();
    }
    // Creates the member or finds the one already there, so under last_wins `{"a":1,"a":2}` ends
    // with 2. The key is used up here, before a nested object's keys can overwrite it.
    Value& member = parent[pending_key_];
    member = std::move(v);
    return &member;
  }

  Value& root_;
  Keys keys_policy_;
  // The open containers, outermost first, as pointers into the tree under root_.
  std::vector<Value*> stack_;
  std::vector<std::set<std::string>> keys_;
  std::string pending_key_;
  std::string error_;
};

Result<Value> parse_with(std::string_view text, Builder::Keys keys) {
  Value root;
  Builder builder(root, keys);
  bool ok = false;
  try {
    // The final `true` makes the parser refuse content after the value.
    ok = Value::sax_parse(text.begin(), text.end(), &builder, nlohmann::detail::input_format_t::json, true);
  } catch (const std::exception& ex) {
    return fail(ex.what());
  }
  if (!ok) return fail(builder.error().empty() ? std::string("invalid JSON") : builder.error());
  return root;
}

// Walks a text the parser has accepted, token by token, without building
// anything: the grammar is known to hold, so only the token bounds matter.
class Scanner {
 public:
  explicit Scanner(std::string_view text) : text_(text) {}

  bool eat(char c) {
    skip_blanks();
    if (pos_ >= text_.size() || text_[pos_] != c) return false;
    ++pos_;
    return true;
  }

  // The string token at the position, quotes included.
  std::string_view string_token() {
    skip_blanks();
    // Steps over the opening quote unchecked, so the caller must stand at a string. In the loop a
    // backslash takes the next character with it: in `"a\"b"` the inner quote does not end the
    // token, which is 6 characters long.
    const std::size_t begin = pos_++;
    while (pos_ < text_.size() && text_[pos_] != '"') pos_ += text_[pos_] == '\\' ? 2 : 1;
    // Takes in the closing quote; the cap holds the position inside the text when the loop ran to
    // or past its end.
    pos_ = std::min(pos_ + 1, text_.size());
    return text_.substr(begin, pos_ - begin);
  }

  // The whole value at the position: a scalar, a string, or an array or
  // object up to its closing bracket.
  std::string_view value_token() {
    skip_blanks();
    const std::size_t begin = pos_;
    if (pos_ >= text_.size()) return {};
    if (text_[pos_] == '"') return string_token();
    if (text_[pos_] == '{' || text_[pos_] == '[') {
      // Brackets of both kinds share one counter, which is enough because the grammar is known to
      // hold. Strings are skipped whole, so the bracket inside `["]"]` does not count.
      std::size_t depth = 0;
      while (pos_ < text_.size()) {
        const char c = text_[pos_];
        if (c == '"') {
          (void)string_token();
          continue;
        }
        ++pos_;
        if (c == '{' || c == '[') ++depth;
        if ((c == '}' || c == ']') && --depth == 0) break;
      }
      return text_.substr(begin, pos_ - begin);
    }
    while (pos_ < text_.size() && !is_blank(text_[pos_]) && text_[pos_] != ',' && text_[pos_] != '}' &&
           text_[pos_] != ']')
      ++pos_;
    return text_.substr(begin, pos_ - begin);
  }

 private:
  static bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
  void skip_blanks() {
    while (pos_ < text_.size() && is_blank(text_[pos_])) ++pos_;
  }

  std::string_view text_;
  std::size_t pos_ = 0;
};

// A key token's text; escapes are rare in keys, so only then is it decoded.
std::string key_of(std::string_view token) {
  if (token.size() < 2) return {};
  if (token.find('\\') == std::string_view::npos) return std::string(token.substr(1, token.size() - 2));
  // Parsed with exceptions off: a token that fails to decode yields a non-string value and so an
  // empty name.
  const Value decoded = Value::parse(token, nullptr, false);
  return decoded.is_string() ? decoded.get<std::string>() : std::string();
}

bool starts_number(std::string_view token) {
  return !token.empty() && (token.front() == '-' || (token.front() >= '0' && token.front() <= '9'));
}

}  // namespace

Result<Value> parse(std::string_view text) { return parse_with(text, Builder::Keys::last_wins); }

Result<Value> parse_strict(std::string_view text) { return parse_with(text, Builder::Keys::refuse_duplicates); }

// The returned view points into `text` and is valid only as long as those bytes are.
std::optional<std::string_view> member_number_text(std::string_view text, std::string_view key) {
  Scanner scanner(text);
  if (!scanner.eat('{') || scanner.eat('}')) return std::nullopt;
  std::optional<std::string_view> found;
  do {
    const std::string name = key_of(scanner.string_token());
    if (!scanner.eat(':')) return std::nullopt;
    const std::string_view value = scanner.value_token();
    // A repeated key replaces the earlier find even when its value is no number: `{"a":1,"a":"x"}`
    // gives nullopt, in step with the value parse keeps.
    if (name == key) found = starts_number(value) ? std::optional(value) : std::nullopt;
  } while (scanner.eat(','));
  return found;
}

std::string dump(const Value& value) { return value.dump(-1, ' ', false, Value::error_handler_t::replace); }

const Value* member_at(const Value& root, std::initializer_list<std::string_view> keys) {
  // An empty path yields `root` itself.
  const Value* at = &root;
  for (std::string_view key : keys) {
    if (!at->is_object()) return nullptr;
    auto it = at->find(key);
    if (it == at->end()) return nullptr;
    at = &*it;
  }
  return at;
}

std::optional<std::string> get_string(const Value& object, std::string_view key) {
  if (!object.is_object()) return std::nullopt;
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::optional<bool> get_bool(const Value& object, std::string_view key) {
  if (!object.is_object()) return std::nullopt;
  auto it = object.find(key);
  if (it == object.end() || !it->is_boolean()) return std::nullopt;
  return it->get<bool>();
}

std::optional<std::uint64_t> get_u64(const Value& object, std::string_view key) {
  if (!object.is_object()) return std::nullopt;
  auto it = object.find(key);
  if (it == object.end()) return std::nullopt;
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  // The parser stores non-negative integers as unsigned, but a Value built in code from a signed
  // integer stays signed, so 5 can arrive either way.
  if (it->is_number_integer() && it->get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(it->get<std::int64_t>());
  return std::nullopt;
}

std::optional<std::int64_t> get_i64(const Value& object, std::string_view key) {
  if (!object.is_object()) return std::nullopt;
  auto it = object.find(key);
  if (it == object.end()) return std::nullopt;
  if (it->is_number_unsigned()) {
    auto u = it->get<std::uint64_t>();
    // Checked before the cast: 9223372036854775808 is one too many and gives nullopt instead of a
    // negative number.
    if (u > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
    return static_cast<std::int64_t>(u);
  }
  if (it->is_number_integer()) return it->get<std::int64_t>();
  return std::nullopt;
}

// nlohmann's test also holds for unsigned values.
bool is_integer(const Value& value) { return value.is_number_integer(); }

bool is_non_negative_integer(const Value& value) {
  // Unsigned is tested first, since reading 18446744073709551615 as signed would give -1.
  return value.is_number_unsigned() || (value.is_number_integer() && value.get<std::int64_t>() >= 0);
}

}  // namespace kestrune::json
