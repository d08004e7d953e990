#include "process/login_item.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <sstream>

#include "foundation/build_settings.hpp"
#include "platform/tool_paths.hpp"
#include "support/test_support.hpp"

namespace fs = std::filesystem;
using testsupport::ScopedEnv;
using testsupport::TempDir;

namespace {

const std::string item_label(build_settings::login_item_label);

// HOME and the data root under one temporary directory, for the scope.
struct ItemEnv {
  // Member order matters: home and root are computed from dir, and the two environment settings
  // from them. Destruction runs the other way, so the variables are reset before the directory
  // object goes.
  TempDir dir;
  // Canonical because paths are later compared as text. On macOS /var is itself a link to
  // /private/var, so an unresolved temporary path could differ from a resolved one.
  fs::path home = fs::canonical(dir.path()) / "home";
  fs::path root = fs::canonical(dir.path()) / "root";
  ScopedEnv set_home{"HOME", home.string()};
  ScopedEnv set_root{"KESTRUNE_DESKTOP_DATA_ROOT", root.string()};
  // Only home is created. The data root starts out missing, so rendering has to work from the
  // variable's text alone.
  ItemEnv() { fs::create_directories(home); }
};

}  // namespace

// The data root in the expected text comes from the environment and not from an argument of
// render_plist, which is why the test needs ItemEnv.
TEST(LoginItemPlist, renders_exact_xml) {
  ItemEnv env;
  const auto text = login_item::render_plist(item_label, "/Applications/K & K.app/Contents/MacOS/Kestrune",
                                             {"--background", "a<b>\"c'"});
  ASSERT_TRUE(text.has_value()) << text.error();
  // Compared as a whole, so a change of key order or indentation fails too. RunAtLoad starts the
  // program when the item is loaded, KeepAlive false keeps launchd from restarting it after it
  // exits, and AbandonProcessGroup lets processes it started outlive it.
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

// An unusable data root does not fail the rendering: the environment block is left out as a whole.
// label() is stricter and returns the error for the same value.
TEST(LoginItemPlist, environment_block_only_with_a_resolvable_data_root) {
  ItemEnv env;
  // Declared after env, so it overrides that setting and is undone first.
  ScopedEnv bad_root("KESTRUNE_DESKTOP_DATA_ROOT", "relative/root");
  const auto text = login_item::render_plist(item_label, "/bin/app", {});
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(text->find("EnvironmentVariables"), std::string::npos);
  // The match runs from the end of the array straight to RunAtLoad, which shows that no empty key
  // or dict is left between them.
  EXPECT_NE(text->find("  <array>\n    <string>/bin/app</string>\n  </array>\n  <key>RunAtLoad</key>"),
            std::string::npos);
  // The label names the same failure.
  EXPECT_EQ(testsupport::error_of(login_item::label()),
            "data root must be an absolute path without parent traversal");
}

// Control characters are an error for all three inputs that reach the file: the program, its
// arguments and the data root. This differs from a relative data root, which render_plist merely
// leaves out.
TEST(LoginItemPlist, refuses_line_breaks_and_nul) {
  ItemEnv env;
  struct Case {
    fs::path program;
    std::vector<std::string> args;
    std::string error;
  };
  // Each case holds one bad value, so the message shows which input was refused. The explicit
  // length 3 keeps the NUL inside the string; built from the bare literal it would end at "a" and
  // be accepted.
  const std::vector<Case> cases = {
      {"/bin/a\nb", {}, "login item executable path contains illegal control characters"},
      {"/bin/app", {"--x\r"}, "program argument contains illegal control characters"},
      {"/bin/app", {std::string("a\0b", 3)}, "program argument contains illegal control characters"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(testsupport::error_of(login_item::render_plist(item_label, c.program, c.args)), c.error);
  // The path is absolute, so it is not dropped like a relative one and the line break inside it is
  // what gets reported.
  ScopedEnv line_root("KESTRUNE_DESKTOP_DATA_ROOT", (env.root / "a\nb").string());
  EXPECT_EQ(testsupport::error_of(login_item::render_plist(item_label, "/bin/app", {})),
            "data root contains illegal control characters");
}

// The inputs already contain entity text, so reading must undo exactly one level of escaping.
// "x&lt;y" is written as "x&amp;lt;y" and has to come back as "x&lt;y", not as "x<y".
TEST(LoginItemPlist, escaped_values_read_back_unchanged) {
  ItemEnv env;
  const fs::path program = "/opt/x&lt;y/\"q\"/a&amp;b>c";
  // The empty last argument must come back as an empty string; dropping it would shorten the list
  // and break the comparison.
  const std::vector<std::string> args = {"--background", "&quot;", ""};
  const auto text = login_item::render_plist(item_label, program, args);
  ASSERT_TRUE(text.has_value());
  EXPECT_NE(text->find("<string>/opt/x&amp;lt;y/&quot;q&quot;/a&amp;amp;b&gt;c</string>"), std::string::npos);
  EXPECT_EQ(login_item::current_program_arguments(*text), login_item::expected_program(program, args));
}

// The byte FF cannot occur in UTF-8, so it becomes U+FFFD, encoded as EF BF BD. The list to
// compare with therefore holds valid text, like the one read from a file.
TEST(LoginItemPlist, expected_program_uses_display_text) {
  EXPECT_EQ(login_item::expected_program("/a/b\xff", {"--background"}),
            (std::vector<std::string>{"/a/b\xEF\xBF\xBD", "--background"}));
}

// The reader looks for tags in the text and needs no complete document around them. An empty list
// means that an array was found without strings; nullopt means that no usable array was found.
TEST(LoginItemPlist, reads_current_arguments_by_text_search) {
  struct Case {
    std::string text;
    std::optional<std::vector<std::string>> args;
  };
  using Args = std::vector<std::string>;
  // The refused inputs are, in order: a key that only shares its beginning with ProgramArguments,
  // a key without an array, an array never closed, a string never closed, and a string whose
  // closing tag comes after the end of the array. The last one shows that the search for strings
  // must stop at the array's end.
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

// An ampersand is escaped even where it already starts an entity, so "&amp;" becomes "&amp;amp;".
// The ampersands that the other replacements bring in must not be escaped again: "<" gives "&lt;"
// and not "&amp;lt;". The apostrophe stays as it is.
TEST(LoginItemPlist, xml_escape_changes_only_four_characters) {
  EXPECT_EQ(login_item::xml_escape("a&b<c>d\"e'f&amp;"), "a&amp;b&lt;c&gt;d&quot;e'f&amp;amp;");
}

TEST(LoginItemPaths, plist_path_needs_a_home) {
  ItemEnv env;
  EXPECT_EQ(login_item::plist_path(), env.home / "Library/LaunchAgents" / (item_label + ".plist"));
  EXPECT_EQ(login_item::label(), item_label);
  {
    // HOME is set here but is not valid UTF-8, and the answer is the same as for a missing HOME.
    // The inner scope restores the good value before the next setting is made.
    ScopedEnv bad_home("HOME", "/home/\xff");
    EXPECT_EQ(testsupport::error_of(login_item::plist_path()), "user home directory unavailable");
  }
  ScopedEnv no_home("HOME", std::nullopt);
  EXPECT_EQ(testsupport::error_of(login_item::plist_path()), "user home directory unavailable");
}

// The text is made presentable for an error message: white space at the ends goes, invalid bytes
// are replaced, and text with nothing left gives a fixed sentence, so the message is not blank.
TEST(LoginItemDetail, trims_and_caps_standard_error) {
  EXPECT_EQ(login_item::trimmed_stderr(""), "system did not approve the background item");
  EXPECT_EQ(login_item::trimmed_stderr(" \n\t"), "system did not approve the background item");
  EXPECT_EQ(login_item::trimmed_stderr("  Bootstrap failed: 5: Input/output error\n"),
            "Bootstrap failed: 5: Input/output error");
  EXPECT_EQ(login_item::trimmed_stderr("bad \xff byte"), "bad \xEF\xBF\xBD byte");
  // The ellipsis appears only when something was cut: 300 characters become 200 and the mark,
  // while exactly 200 stay unchanged.
  EXPECT_EQ(login_item::trimmed_stderr(std::string(300, 'e')), std::string(200, 'e') + "…");
  EXPECT_EQ(login_item::trimmed_stderr(std::string(200, 'e')), std::string(200, 'e'));
  // A cut inside a two-byte character keeps the text valid.
  const std::string detail = std::string(199, 'x') + "é" + "tail";
  // The limit counts bytes. The accented letter takes bytes 200 and 201, so a cut after 200 would
  // keep half of it; the cut moves back to 199 and the whole letter is dropped.
  EXPECT_EQ(login_item::trimmed_stderr(detail), std::string(199, 'x') + "…");
}

// ---------------------------------------------------------------- through launchctl

namespace {

// An ItemEnv with the launchctl stand-in's state in a directory of its own.
struct LaunchdEnv : ItemEnv {
  fs::path standins = fs::canonical(dir.path()) / "standins";
  ScopedEnv set_standins{"KESTRUNE_STANDIN_DIR", standins.string()};
  fs::path plist = home / "Library/LaunchAgents" / (item_label + ".plist");

  // The launchctl verbs called so far, in order.
  std::vector<std::string> verbs() const {
    // A log line begins with the verb, followed by a tab and the rest. On a line without a tab,
    // find returns npos and substr keeps the whole line. Tests that expect no call check that the
    // log file is missing instead.
    std::vector<std::string> out;
    std::istringstream in(testsupport::read_file(standins / "launchctl/calls.log"));
    for (std::string line; std::getline(in, line);) out.push_back(line.substr(0, line.find('\t')));
    return out;
  }
  void fail_verb(const std::string& verb, const std::string& script) const {
    fs::create_directories(standins / "launchctl/fail");
    testsupport::write_file(standins / "launchctl/fail" / verb, script);
  }
};

mode_t mode_of(const fs::path& path) {
  // Zeroed so that a failed stat yields mode 0, which cannot pass for 0600. The check below is an
  // EXPECT because ASSERT macros return without a value and do not compile in a function that
  // returns one. The mask drops the file type bits.
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0);
  return st.st_mode & 0777;
}

const std::vector<std::string> background = {"--background"};

}  // namespace

TEST(LoginItemLaunchd, user_id_is_the_real_uid) {
  EXPECT_EQ(login_item::user_id(), std::to_string(::getuid()));
}

// Follows one item through its life: written, registered, started, then removed from both the disk
// and launchd.
TEST(LoginItemLaunchd, install_registers_item_that_starts_the_application) {
  LaunchdEnv env;
  const fs::path app = testsupport::test_program("fake_gui");
  ASSERT_EQ(testsupport::error_of(login_item::install(app, background)), "");
  // Rendering with the same inputs has just succeeded inside install, so the result can be
  // dereferenced here.
  EXPECT_EQ(testsupport::read_file(env.plist), *login_item::render_plist(item_label, app, background));
  EXPECT_EQ(mode_of(env.plist), 0600u);
  EXPECT_EQ(login_item::status().kind, login_item::ItemStatus::Kind::loaded);
  // launchd runs it at load: the application comes up on the data root.
  ASSERT_TRUE(testsupport::wait_until([&] { return fs::exists(env.root / "gui.sock"); }, std::chrono::seconds(10)));
  // The "print" comes from the status() call above, not from install. The log is read before
  // uninstall adds to it.
  EXPECT_EQ(env.verbs(), (std::vector<std::string>{"bootstrap", "print"}));

  ASSERT_EQ(testsupport::error_of(login_item::uninstall()), "");
  EXPECT_FALSE(fs::exists(env.plist));
  EXPECT_EQ(login_item::status().kind, login_item::ItemStatus::Kind::plist_missing);
  // launchctl is asked directly because status() already answers plist_missing when the file is
  // gone and would not reveal an item that is still registered.
  const auto printed = testsupport::run_program(
      {std::string(platform::tools::launchctl), "print", "gui/" + std::to_string(::getuid()) + "/" + item_label});
  EXPECT_EQ(printed.exit_code, 113);
}

// The second install finds the label taken: its first bootstrap fails, so it sends bootout and
// tries bootstrap again. With the single call of the first install that makes four verbs. They are
// compared before status() adds a "print".
TEST(LoginItemLaunchd, install_over_a_loaded_item_replaces_it) {
  LaunchdEnv env;
  ASSERT_EQ(testsupport::error_of(login_item::install("/bin/true", {"--old"})), "");
  ASSERT_EQ(testsupport::error_of(login_item::install("/bin/true", background)), "");
  EXPECT_EQ(env.verbs(), (std::vector<std::string>{"bootstrap", "bootstrap", "bootout", "bootstrap"}));
  EXPECT_EQ(login_item::status().kind, login_item::ItemStatus::Kind::loaded);
}

TEST(LoginItemLaunchd, install_reports_the_first_bootstrap_failure) {
  struct Case {
    std::string script;
    std::string error;
  };
  // The second case has nothing after its first line and so falls back to the fixed sentence. The
  // third has 300 characters and is cut to 200 with the ellipsis.
  const std::vector<Case> cases = {
      {"5\nBootstrap failed: 5: Input/output error\n", "Bootstrap failed: 5: Input/output error"},
      {"5\n", "system did not approve the background item"},
      {"1\n" + std::string(300, 'x') + "\n", std::string(200, 'x') + "…"},
  };
  for (const Case& c : cases) {
    // A new environment for each case, so neither the log nor the failure script carries over.
    LaunchdEnv env;
    env.fail_verb("bootstrap", c.script);
    EXPECT_EQ(testsupport::error_of(login_item::install("/bin/true", background)), c.error);
    // A failed bootstrap is retried once after a bootout, as the item might merely have been
    // loaded already. Here the retry fails as well and install gives up.
    EXPECT_EQ(env.verbs(), (std::vector<std::string>{"bootstrap", "bootout", "bootstrap"}));
    // The file stays; the status names launchd's answer.
    EXPECT_TRUE(fs::exists(env.plist));
    const auto state = login_item::status();
    EXPECT_EQ(state.kind, login_item::ItemStatus::Kind::failed);
    EXPECT_EQ(state.detail, "Could not find service \"" + item_label + "\" in domain for port");
  }
}

TEST(LoginItemLaunchd, install_failures_of_the_file) {
  {
    LaunchdEnv env;
    fs::create_directories(env.home / "Library");
    // A regular file where the directory belongs makes creating the directory fail. Only the start
    // of the message is compared, since the rest is the system's wording.
    testsupport::write_file(env.home / "Library/LaunchAgents", "a file");
    EXPECT_TRUE(testsupport::error_of(login_item::install("/bin/true", background))
                    .starts_with("failed to create login item directory: "));
  }
  {
    LaunchdEnv env;
    // Here the parent directory exists, but the plist path is a directory itself, so the error
    // comes from the write.
    fs::create_directories(env.plist);
    EXPECT_EQ(testsupport::error_of(login_item::install("/bin/true", background)),
              "failed to write login item: Is a directory (os error 21)");
    // The file is written before launchd is told, so a failed write must leave launchctl uncalled.
    EXPECT_FALSE(fs::exists(env.standins / "launchctl/calls.log"));
  }
}

// The bootout is sent even without a file, because an item can still be registered after its file
// was deleted. Neither the missing file nor the unregistered item counts as an error.
TEST(LoginItemLaunchd, uninstall_without_file_succeeds) {
  LaunchdEnv env;
  EXPECT_EQ(testsupport::error_of(login_item::uninstall()), "");
  EXPECT_EQ(env.verbs(), (std::vector<std::string>{"bootout"}));
}

TEST(LoginItemLaunchd, status_of_each_state) {
  LaunchdEnv env;
  EXPECT_EQ(login_item::status().kind, login_item::ItemStatus::Kind::plist_missing);
  fs::create_directories(env.plist.parent_path());
  // The content is no property list at all. status() still gets as far as asking launchctl, so the
  // file's presence is what it goes by.
  testsupport::write_file(env.plist, "present");
  const auto unloaded = login_item::status();
  EXPECT_EQ(unloaded.kind, login_item::ItemStatus::Kind::failed);
  EXPECT_EQ(unloaded.detail, "Could not find service \"" + item_label + "\" in domain for port");
  {
    ScopedEnv bad_root("KESTRUNE_DESKTOP_DATA_ROOT", "relative");
    const auto state = login_item::status();
    EXPECT_EQ(state.kind, login_item::ItemStatus::Kind::failed);
    EXPECT_EQ(state.detail, "failed to resolve user home directory");  // the path needs the label
  }
  // An unset HOME and an unusable data root give the same detail, so the text alone does not tell
  // which of the two was wrong.
  ScopedEnv no_home("HOME", std::nullopt);
  EXPECT_EQ(login_item::status().detail, "failed to resolve user home directory");
}

TEST(LoginItemMigrate, leaves_missing_and_matching_items_alone) {
  LaunchdEnv env;
  // The path contains entity text, so the match below holds only if the file's arguments are
  // unescaped before they are compared.
  const fs::path app = "/Apps/K&lt;K.app/Contents/MacOS/Kestrune";
  EXPECT_EQ(login_item::migrate(app, background), false);
  EXPECT_FALSE(fs::exists(env.plist));
  // Written by hand, not registered: arguments match, so nothing happens.
  fs::create_directories(env.plist.parent_path());
  // The label differs from the current one on purpose: the program and its arguments decide
  // whether an item is out of date, not the label.
  const std::string text = *login_item::render_plist("com.example.older", app, background);
  testsupport::write_file(env.plist, text);
  EXPECT_EQ(login_item::migrate(app, background), false);
  EXPECT_EQ(testsupport::read_file(env.plist), text);
  EXPECT_FALSE(fs::exists(env.standins / "launchctl/calls.log"));
}

TEST(LoginItemMigrate, rewrites_an_older_item_and_registers_it) {
  LaunchdEnv env;
  fs::create_directories(env.plist.parent_path());
  struct Case {
    std::string old_text;
    bool registered_before;
  };
  // The second case names the right program and argument but never closes the array, so its
  // arguments cannot be read and it is rewritten like an outdated one.
  const std::vector<Case> cases = {
      // An item of an older version: another label, no "--background".
      {"<plist><dict><key>Label</key><string>com.example.older</string><key>ProgramArguments</key>"
       "<array><string>/Apps/Old.app/Contents/MacOS/Kestrune</string></array></dict></plist>",
       false},
      {"<key>ProgramArguments</key><array><string>/bin/true</string><string>--background</string>", false},
      {"<key>ProgramArguments</key><array><string>/bin/false</string></array>", true},
  };
  for (const Case& c : cases) {
    // Clears the registration and the file left by the previous case. On the first pass there is
    // nothing to remove, which uninstall accepts. Its bootout is then dropped from the log, so the
    // verbs compared later belong to this case.
    login_item::uninstall();
    fs::remove(env.standins / "launchctl/calls.log");
    if (c.registered_before) {
      ASSERT_EQ(testsupport::error_of(login_item::install("/bin/false", {})), "");
      fs::remove(env.standins / "launchctl/calls.log");
    }
    // Replaces the file only. In the third case launchd still holds the registration made by the
    // install above, which is the state that migrate must recognise.
    testsupport::write_file(env.plist, c.old_text);
    EXPECT_EQ(login_item::migrate("/bin/true", background), true) << c.old_text;
    EXPECT_EQ(testsupport::read_file(env.plist), *login_item::render_plist(item_label, "/bin/true", background));
    EXPECT_EQ(mode_of(env.plist), 0600u);
    // A loaded item is left running as registered; otherwise it is bootstrapped.
    const std::vector<std::string> expected_verbs =
        c.registered_before ? std::vector<std::string>{"print"} : std::vector<std::string>{"print", "bootstrap"};
    // Compared before the status() call below, which would add a second "print".
    EXPECT_EQ(env.verbs(), expected_verbs);
    EXPECT_EQ(login_item::status().kind, login_item::ItemStatus::Kind::loaded);
    // A second run finds the rewritten file matching and changes nothing, so migrate can be called
    // repeatedly.
    EXPECT_EQ(login_item::migrate("/bin/true", background), false);
  }
}

TEST(LoginItemMigrate, failures) {
  LaunchdEnv env;
  fs::create_directories(env.plist);
  EXPECT_EQ(testsupport::error_of(login_item::migrate("/bin/true", background)),
            "failed to read login item: Is a directory (os error 21)");
  // remove also deletes an empty directory, and the parent stays, so the file can be written in
  // its place.
  fs::remove(env.plist);
  testsupport::write_file(env.plist, "<key>ProgramArguments</key><array><string>/old</string></array>");
  env.fail_verb("bootstrap", "5\nBootstrap failed: 5: Input/output error\n");
  EXPECT_EQ(testsupport::error_of(login_item::migrate("/bin/true", background)),
            "Bootstrap failed: 5: Input/output error");
  // migrate and install pass the data root error through unchanged, whereas status() reports its
  // own home directory message for the same cause.
  ScopedEnv bad_root("KESTRUNE_DESKTOP_DATA_ROOT", "relative");
  EXPECT_EQ(testsupport::error_of(login_item::migrate("/bin/true", background)),
            "data root must be an absolute path without parent traversal");
  EXPECT_EQ(testsupport::error_of(login_item::install("/bin/true", background)),
            "data root must be an absolute path without parent traversal");
}
