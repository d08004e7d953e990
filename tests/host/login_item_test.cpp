/*
 * Checks the launch agent's property list as text, from rendering it to reading its program
 * arguments back, together with its label, its path and the message built from a failed command's
 * standard error. Rendering takes the data root from the environment, so tests that render or ask
 * for paths first build an ItemEnv, and some then override one variable in an inner scope.
 * Escaping and reading back are held against each other: what was rendered must come back as the
 * expected program list.
 */
#include "login_item.hpp"

#include "build_settings.hpp"
#include "support/test_support.hpp"

namespace fs = std::filesystem;
using testsupport::ScopedEnv;
using testsupport::TempDir;

namespace {

const std::string item_label(build_settings::login_item_label);

// HOME and the data root under one temporary directory, for the scope.
struct ItemEnv {
  // The order of the members matters: home and root are built from dir, and the two environment
  // guards from those paths. Destruction runs the other way, so the guards go before the directory
  // does.
  TempDir dir;
  // The canonical form is taken of the temporary directory, which exists, because fs::canonical
  // fails on a path that does not; the name of the child is appended afterwards.
  fs::path home = fs::canonical(dir.path()) / "home";
  fs::path root = fs::canonical(dir.path()) / "root";
  ScopedEnv set_home{"HOME", home.string()};
  ScopedEnv set_root{"KESTRUNE_DESKTOP_DATA_ROOT", root.string()};
  // Only home is created here; root is set as a path without making the directory, and rendering
  // has to work with that.
  ItemEnv() { fs::create_directories(home); }
};

}  // namespace

TEST(LoginItemPlist, renders_exact_xml) {
  ItemEnv env;
  // The values carry all four escaped characters and an apostrophe, which must stay as it is.
  const auto text = login_item::render_plist(item_label, "/Applications/K & K.app/Contents/MacOS/Kestrune",
                                             {"--background", "a<b>\"c'"});
  ASSERT_TRUE(text.has_value()) << text.error();
  const std::string expected =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
      "<plist version=\"1.0\">\n"
      "<dict>\n"
      "  <key>Label</key>\n"
      "  <string>" + item_label + "</string>\n"
      "  <key>ProgramArguments</key>\n"
      "  <array>\n"
      "    <string>/Applications/K &amp; K.app/Contents/MacOS/Kestrune</string>\n"
      "    <string>--background</string>\n"
      "    <string>a&lt;b&gt;&quot;c'</string>\n"
      "  </array>\n"
      "  <key>EnvironmentVariables</key>\n"
      "  <dict><key>KESTRUNE_DESKTOP_DATA_ROOT</key><string>" + env.root.string() + "</string></dict>\n"
      "  <key>RunAtLoad</key>\n"
      "  <true/>\n"
      "  <key>KeepAlive</key>\n"
      "  <false/>\n"
      "  <key>AbandonProcessGroup</key>\n"
      "  <true/>\n"
      "</dict>\n"
      "</plist>\n";
  EXPECT_EQ(*text, expected);
}

TEST(LoginItemPlist, environment_block_only_with_a_resolvable_data_root) {
  ItemEnv env;
  // A relative data root does not make rendering fail: the block is left out and RunAtLoad follows
  // the argument array directly. Asking for the label with the same root is an error.
  ScopedEnv bad_root("KESTRUNE_DESKTOP_DATA_ROOT", "relative/root");
  const auto text = login_item::render_plist(item_label, "/bin/app", {});
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(text->find("EnvironmentVariables"), std::string::npos);
  EXPECT_NE(text->find("  <array>\n    <string>/bin/app</string>\n  </array>\n  <key>RunAtLoad</key>"),
            std::string::npos);
  // The label names the same failure.
  EXPECT_EQ(testsupport::error_of(login_item::label()),
            "data root must be an absolute path without parent traversal");
}

TEST(LoginItemPlist, refuses_line_breaks_and_nul) {
  ItemEnv env;
  struct Case {
    fs::path program;
    std::vector<std::string> args;
    std::string error;
  };
  // The NUL case passes its length, since a string built from the bare literal would end at the
  // NUL and hold only "a".
  const std::vector<Case> cases = {
      {"/bin/a\nb", {}, "login item executable path contains illegal control characters"},
      {"/bin/app", {"--x\r"}, "program argument contains illegal control characters"},
      {"/bin/app", {std::string("a\0b", 3)}, "program argument contains illegal control characters"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(testsupport::error_of(login_item::render_plist(item_label, c.program, c.args)), c.error);
  // This root is absolute, unlike the relative one that merely drops the environment block, so it
  // is the line break that turns rendering into an error.
  ScopedEnv line_root("KESTRUNE_DESKTOP_DATA_ROOT", (env.root / "a\nb").string());
  EXPECT_EQ(testsupport::error_of(login_item::render_plist(item_label, "/bin/app", {})),
            "data root contains illegal control characters");
}

TEST(LoginItemPlist, escaped_values_read_back_unchanged) {
  ItemEnv env;
  // The values already look like escaped XML. Reading back must undo exactly one level: &lt; is
  // written as &amp;lt; and has to return as &lt;, not as a bare bracket. The empty argument must
  // survive as an element of its own.
  const fs::path program = "/opt/x&lt;y/\"q\"/a&amp;b>c";
  const std::vector<std::string> args = {"--background", "&quot;", ""};
  const auto text = login_item::render_plist(item_label, program, args);
  ASSERT_TRUE(text.has_value());
  EXPECT_NE(text->find("<string>/opt/x&amp;lt;y/&quot;q&quot;/a&amp;amp;b&gt;c</string>"), std::string::npos);
  EXPECT_EQ(login_item::current_program_arguments(*text), login_item::expected_program(program, args));
}

TEST(LoginItemPlist, expected_program_uses_display_text) {
  // The byte FF is not valid UTF-8, so the expected list holds the replacement character U+FFFD,
  // encoded as EF BF BD, in its place.
  EXPECT_EQ(login_item::expected_program("/a/b\xff", {"--background"}),
            (std::vector<std::string>{"/a/b\xEF\xBF\xBD", "--background"}));
}

TEST(LoginItemPlist, reads_current_arguments_by_text_search) {
  struct Case {
    std::string text;
    std::optional<std::vector<std::string>> args;
  };
  using Args = std::vector<std::string>;
  // An empty array is a valid, empty list, while a missing key, a missing array or an unclosed
  // element gives no list at all. In the last case the closing string tag comes after the end of
  // the array and so does not count.
  const std::vector<Case> cases = {
      {"<key>ProgramArguments</key><array><string>/a</string>\n<string>b&amp;lt;</string></array>",
       Args{"/a", "b&lt;"}},
      {"<key>ProgramArguments</key><array></array>", Args{}},
      // Only the first array after the key counts; strings after it do not.
      {"<key>X</key><array><string>no</string></array><key>ProgramArguments</key>\n<array><string>/p</string>"
       "</array><string>later</string>",
       Args{"/p"}},
      {"<key>Program</key><array><string>/a</string></array>", std::nullopt},
      {"<key>ProgramArguments</key><string>/a</string>", std::nullopt},
      {"<key>ProgramArguments</key><array><string>/a</string>", std::nullopt},
      {"<key>ProgramArguments</key><array><string>/a</array>", std::nullopt},
      {"<key>ProgramArguments</key><array><string>/a</array></string>", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(login_item::current_program_arguments(c.text), c.args) << c.text;
}

TEST(LoginItemPlist, xml_escape_changes_only_four_characters) {
  // The & of an entity already in the text is escaped again, so escaping twice is not the same as
  // escaping once.
  EXPECT_EQ(login_item::xml_escape("a&b<c>d\"e'f&amp;"), "a&amp;b&lt;c&gt;d&quot;e'f&amp;amp;");
}

TEST(LoginItemPaths, plist_path_needs_a_home) {
  ItemEnv env;
  EXPECT_EQ(login_item::plist_path(), env.home / "Library/LaunchAgents" / (item_label + ".plist"));
  EXPECT_EQ(login_item::label(), item_label);
  {
    // A HOME that is not valid UTF-8 gives the same error as having none.
    ScopedEnv bad_home("HOME", "/home/\xff");
    EXPECT_EQ(testsupport::error_of(login_item::plist_path()), "user home directory unavailable");
  }
  ScopedEnv no_home("HOME", std::nullopt);
  EXPECT_EQ(testsupport::error_of(login_item::plist_path()), "user home directory unavailable");
}

TEST(LoginItemDetail, trims_and_caps_standard_error) {
  EXPECT_EQ(login_item::trimmed_stderr(""), "system did not approve the background item");
  EXPECT_EQ(login_item::trimmed_stderr(" \n\t"), "system did not approve the background item");
  EXPECT_EQ(login_item::trimmed_stderr("  Bootstrap failed: 5: Input/output error\n"),
            "Bootstrap failed: 5: Input/output error");
  EXPECT_EQ(login_item::trimmed_stderr("bad \xff byte"), "bad \xEF\xBF\xBD byte");
  // The cap is 200 bytes and the ellipsis comes on top of it; a text of exactly 200 bytes stays
  // whole and gets no ellipsis.
  EXPECT_EQ(login_item::trimmed_stderr(std::string(300, 'e')), std::string(200, 'e') + "…");
  EXPECT_EQ(login_item::trimmed_stderr(std::string(200, 'e')), std::string(200, 'e'));
  // A cut inside a two-byte character keeps the text valid.
  const std::string detail = std::string(199, 'x') + "é" + "tail";
  // The two bytes of é are the 200th and 201st, so the cap falls between them; the whole character
  // is dropped and 199 bytes remain before the ellipsis.
  EXPECT_EQ(login_item::trimmed_stderr(detail), std::string(199, 'x') + "…");
}
