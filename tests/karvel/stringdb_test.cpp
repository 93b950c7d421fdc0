// Configuration strings: the file search, first line and version, key lines, the format checks
// and every way start-up ends. HOME always points at a temporary directory.
#include "stringdb.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "log.h"
#include "mlex.h"
#include "toolkit_files.h"

namespace {

// The keys in the order in which file_of() writes them. A key that is in a test's map but not in
// this list never reaches the file, so a new key has to be added here as well.
const char* const kKeys[] = {"CGIURL", "LOGINCMD", "FIRSTPAGECMD", "NEXTPAGECMD", "SAVECMD",
                             "DELETECMD", "IDSTRINGREGEX", "NEWFILLMESGMLEXE", "NEWFILLMESGMLEXG",
                             "NEXTPAGEREGEX", "LOGINERRREGEX", "TIMEOUTREGEX", "UIDLREGEX",
                             "DELMSGCMD",
                             // Optional: written only when a test's values hold them.
                             "MSGCOUNTREGEX", "PAGEENDREGEX", "UNREADREGEX"};

// A complete, valid set of values.
std::map<std::string, std::string> good_values() {
  // The values satisfy the start-up checks together, not just one by one. LOGINCMD holds five
  // strings and then two integers, and NEWFILLMESGMLEXG matches NEWFILLMESGMLEXE item for item: a
  // tag against each tag, "[]" against "[]" and {O} against {^b$}. The optional keys are left out,
  // so a test that wants them adds them.
  return {
      {"CGIURL", "/cgi-bin/webmail"},
      {"LOGINCMD", "%s?login&domain=%s&user=%s&PASSWD=%s&choice=%s&x=%d&y=%d"},
      {"FIRSTPAGECMD", "%s?inbox&id=%s"},
      {"NEXTPAGECMD", "%s?inbox&next=1&id=%s"},
      {"SAVECMD", "%s?save&id=%s&uidl=%s"},
      {"DELETECMD", "%s?delete&id=%s&count=%d%s"},
      {"IDSTRINGREGEX", "\\?id=[A-Za-z0-9]+"},
      {"NEWFILLMESGMLEXE", "<^tr$><^td$>^[0-9]+$<^/td$><^td$>[]{^b$}KB<^/>"},
      {"NEWFILLMESGMLEXG", "<O><O>X<O><O>[]{O}X<O>"},
      {"NEXTPAGEREGEX", "Next page"},
      {"LOGINERRREGEX", "Login failed"},
      {"TIMEOUTREGEX", "Session expired"},
      {"UIDLREGEX", "^[0-9a-f]+$"},
      {"DELMSGCMD", "&msg%d=%s"},
  };
}

// Makes the text of a configuration file from a map. A test leaves a key out of the file by
// erasing it from the map, and changes the version through first, which is written as it is and
// followed by a newline.
std::string file_of(const std::map<std::string, std::string>& values,
                    const std::string& first = "#ZARNEO.CFG 0.1.1") {
  // A comment and an empty line stand in each generated file, so each load also shows that they
  // are passed over.
  std::string text = first + "\n# a comment line\n\n";
  for (const char* k : kKeys)
    if (auto it = values.find(k); it != values.end())
      text += std::string(k) + " " + it->second + "\n";
  return text;
}

// Gives each test an empty home directory of its own and resets the globals the loader reads, so
// that no configuration of the user running the tests is picked up. Tests load either in this
// process, when the file is good, or in a child, when start-up must end.
class StringDb : public ::testing::Test {
 protected:
  void SetUp() override {
    // Stays without a value when HOME was unset, so that TearDown can tell that from an empty
    // HOME.
    if (const char* h = std::getenv("HOME")) saved_home_ = h;
    ::setenv("HOME", home_.path().c_str(), 1);
    configfile = nullptr;
    verbose_output = 0;
  }
  void TearDown() override {
    // configfile may still point into path_ or into a string of the test body that is already
    // gone, so it is cleared before another test can read it.
    configfile = nullptr;
    if (saved_home_)
      ::setenv("HOME", saved_home_->c_str(), 1);
    else
      ::unsetenv("HOME");
  }

  // Loads text as the -c file.
  void load(const std::string& text) {
    // The path is kept in a member because configfile holds only a pointer; a local string would
    // end with this function and leave the pointer dangling for the rest of the test.
    path_ = dir_.write("given.cfg", text);
    configfile = path_.c_str();
    zarneo_init_string_db();
  }

  // Runs a load of text in a child that must end with status 1 and write something that
  // matches told on standard error, then returns the child's log.
  std::string log_of_failed_load(const std::string& text, const std::string& told = "") {
    path_ = dir_.write("given.cfg", text);
    const std::string log = dir_.path() + "/log.txt";
    // Tests call this in a loop with the same log name. Without the removal, lines from an earlier
    // row could satisfy the checks of a later one.
    std::filesystem::remove(log);
    // The loader ends the process, so it runs in a child. What the child assigns to configfile and
    // verbose_output does not reach this process, and its log comes back through the file. The
    // argument told is a regular expression, searched for in standard error, so callers escape
    // special characters.
    EXPECT_EXIT(
        {
          log_init(log, 0);
          verbose_output = 2;
          configfile = path_.c_str();
          zarneo_init_string_db();
        },
        ::testing::ExitedWithCode(1), told);
    return toolkit_read_file(log);
  }

  // Two separate directories, so that a file written for -c or as working directory file is never
  // found through HOME.
  toolkit_tempdir home_, dir_;
  std::string path_;
  std::optional<std::string> saved_home_;
};

// An installed configuration in one of the places searched after HOME.
bool installed_config() {
  // Only absolute places count: the relative one is the working directory, which the tests choose
  // themselves. The place under HOME is absolute too, but the callers ask before anything is
  // written there, so it cannot give a hit.
  for (const std::string& place : zarneo_file_places("zarneo.cfg"))
    if (place[0] == '/' && std::filesystem::exists(place)) return true;
  return false;
}

bool ends_with(const std::string& s, const std::string& tail) {
  // The length is compared first, because the subtraction is unsigned and would wrap for a tail
  // longer than s.
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

}  // namespace

TEST_F(StringDb, LoadsEveryKey) {
  load(file_of(good_values()));
  for (const auto& [key, value] : good_values())
    EXPECT_EQ(value, zarneo_search_string_db(key.c_str())) << key;
}

TEST_F(StringDb, ValuesAreTakenVerbatimAfterOneSeparator) {
  // The value is what follows the key and exactly one more character, up to the end of the line.
  // In the row with four lines only the first sets the value: the others begin with a blank, a "#"
  // and a tab, and a key must stand at the start of its line.
  static const struct {
    const char* line;
    const char* value;
  } cases[] = {
      {"CGIURL /a b ", "/a b "},  // a trailing blank is kept
      {"CGIURL=/a", "/a"},        // the separator may be any character
      {"CGIURL  /a", " /a"},      // only one separator is skipped
      {"CGIURL /a\rb", "/a\rb"},  // a "\r" inside a line stays
      {"CGIURL \"q\" \\n", "\"q\" \\n"},
      {"CGIURL", ""},                                            // a bare key stores an empty value
      {"CGIURL /a\n CGIURL /b\n#CGIURL /c\n\tCGIURL /d", "/a"},  // comments and others set nothing
      {"CGIURL /first\nCGIURL /second", "/second"},              // the last one wins
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    auto values = good_values();
    // The usual CGIURL line is taken out, so the value found can only come from the row's own
    // line, which is added at the end of the file.
    values.erase("CGIURL");
    load(file_of(values) + c.line + "\n");
    EXPECT_EQ(c.value, std::string(zarneo_search_string_db("CGIURL")));
  }
}

TEST_F(StringDb, CrLfFilesAndAMissingLastNewlineReadTheSame) {
  std::string unix_text = file_of(good_values());
  std::string dos_text;
  // Each newline, the last included, becomes "\r\n". The "\r" before a newline must not end up in
  // the value, whereas one inside a line is kept, as the test above shows.
  for (char ch : unix_text) dos_text += ch == '\n' ? std::string("\r\n") : std::string(1, ch);
  // Leaves the line of DELMSGCMD, the last key written, ended by the end of the file instead of a
  // newline.
  std::string no_last_newline = unix_text.substr(0, unix_text.size() - 1);
  for (const std::string* text : {&dos_text, &no_last_newline}) {
    load(*text);
    for (const auto& [key, value] : good_values())
      EXPECT_EQ(value, zarneo_search_string_db(key.c_str())) << key;
  }
}

TEST_F(StringDb, FirstLinesAndVersionsAccepted) {
  // The lowest version accepted is 0.1.1, which counts as 101. The version 0.0.101 gives 101 as
  // well and so passes. The blank after the magic is not needed, the number may follow on the next
  // line since leading white space is skipped, and text after it is ignored.
  static const char* const accepted[] = {
      "#ZARNEO.CFG 0.1.1",  "#ZARNEO.CFG0.1.1",    "#ZARNEO.CFG\n0.1.1",
      "#ZARNEO.CFG 0.1.99", "#ZARNEO.CFG 0.0.101", "#ZARNEO.CFG 0.2.0",
      "#ZARNEO.CFG 1.0.0",  "#ZARNEO.CFG 1.0",     "#ZARNEO.CFG 0.1.1 and a note",
  };
  for (const char* first : accepted) {
    SCOPED_TRACE(first);
    load(file_of(good_values(), first));
    EXPECT_STREQ("/cgi-bin/webmail", zarneo_search_string_db("CGIURL"));
  }
}

TEST(StrToNum, ComputesTheVersionValue) {
  // The value is first * 10000 + second * 100 + third, so 2.3.4 gives 20000 + 300 + 4 = 20304.
  // Missing parts count as 0 and reading stops at the first character that does not fit. The third
  // part is not limited to 99, so 0.0.101 and 0.1.1 are equal. In the last row the first part is
  // held at 2147483647 before the multiplication, and the product needs a 64-bit long.
  static const struct {
    const char* text;
    long value;
  } cases[] = {
      {"0.1.1", 101},
      {"0.1.0", 100},
      {"0.1.99", 199},
      {"0.0.101", 101},
      {"0.2.0", 200},
      {"1.0.0", 10000},
      {" \n\t2.3.4", 20304},
      {"1.0", 10000},
      {"", 0},
      {"x", 0},
      {"1.2.3junk", 10203},
      {"99999999999.0.0", 2147483647L * 10000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(c.value, str_to_num(c.text));
  }
}

TEST_F(StringDb, SearchOrder) {
  // Both files are complete and differ only in CGIURL, so that value tells which one was read.
  auto values = good_values();
  values["CGIURL"] = "/home";
  home_.write(".karvel/zarneo.cfg", file_of(values));

  values["CGIURL"] = "/given";
  const std::string given = dir_.write("given.cfg", file_of(values));
  configfile = given.c_str();
  zarneo_init_string_db();
  EXPECT_STREQ("/given", zarneo_search_string_db("CGIURL"));

  // The second load happens in the same process and must replace the values of the first.
  configfile = nullptr;
  zarneo_init_string_db();
  EXPECT_STREQ("/home", zarneo_search_string_db("CGIURL"));
}

// The -c file is the configuration: when it cannot be read, start-up ends with the reason
// instead of going on to the file in HOME.
TEST_F(StringDb, GivenFileThatCannotBeReadEndsStartUp) {
  // A good file waits in HOME, so a loader that went on searching would succeed and the child
  // would not end with status 1.
  home_.write(".karvel/zarneo.cfg", file_of(good_values()));
  const std::string plain = dir_.write("plain.txt", "not a directory");
  static const struct {
    const char* name;  // under dir_
    const char* reason;
  } cases[] = {
      {"/typo.cfg", "No such file or directory"},
      {"", "Is a directory"},  // opens, but reading fails
      {"/plain.txt/zarneo.cfg", "Not a directory"},
  };
  for (const auto& c : cases) {
    const std::string given = dir_.path() + c.name;
    SCOPED_TRACE(given);
    const std::string told = "cannot read configuration " + given + ": " + c.reason;
    const std::string log = dir_.path() + "/log.txt";
    std::filesystem::remove(log);
    // The expression is anchored at both ends, so this one line has to be all that is written to
    // standard error.
    EXPECT_EXIT(
        {
          log_init(log, 0);
          configfile = given.c_str();
          zarneo_init_string_db();
        },
        ::testing::ExitedWithCode(1), "^karvel: " + told + "\n$");
    const std::string written = toolkit_read_file(log);
    // The log line begins with ABORT and the module; what stands between that and the message is
    // left unchecked.
    EXPECT_TRUE(written.rfind("ABORT(stringdb,", 0) == 0) << written;
    EXPECT_TRUE(ends_with(written, "): " + told + "\n")) << written;
  }
}

TEST_F(StringDb, WorkingDirectoryFileComesAfterHome) {
  if (installed_config()) GTEST_SKIP() << "an installed zarneo.cfg comes first";
  auto values = good_values();
  values["CGIURL"] = "/cwd";
  dir_.write("zarneo.cfg", file_of(values));
  // The working directory belongs to the whole process, so it is remembered here and restored
  // right after the load, before dir_ is removed and before a failed check could matter.
  const auto cwd = std::filesystem::current_path();
  std::filesystem::current_path(dir_.path());
  ::unsetenv("HOME");  // no home candidate at all
  zarneo_init_string_db();
  std::filesystem::current_path(cwd);
  EXPECT_STREQ("/cwd", zarneo_search_string_db("CGIURL"));
}

TEST(StringDbPlaces, HomeSystemWorkingDirectoryThenTheInstallation) {
  ::setenv("HOME", "/home/anna", 1);
  const std::vector<std::string> places = zarneo_file_places("browsers.txt");
  // Checked with ASSERT, as the lines below index the list and would read past its end if it were
  // shorter.
  ASSERT_GE(places.size(), 3u);
  EXPECT_EQ("/home/anna/.karvel/browsers.txt", places[0]);
  EXPECT_EQ("/usr/share/karvel/browsers.txt", places[1]);
  EXPECT_EQ("browsers.txt", places[2]);
  ASSERT_LE(places.size(), 4u);
  // The fourth place depends on where the program is installed and may be missing, so only its
  // form is checked: an absolute path with the usual ending.
  if (places.size() == 4) {
    EXPECT_EQ(0u, places[3].find('/'));
    EXPECT_TRUE(ends_with(places[3], "/karvel/browsers.txt")) << places[3];
  }
  ::unsetenv("HOME");
  // Without HOME the first place is left out altogether and the list starts with the system one.
  EXPECT_EQ("/usr/share/karvel/browsers.txt", zarneo_file_places("browsers.txt").at(0));
}

TEST_F(StringDb, NoFileEndsStartUpNamingThePlacesSearched) {
  if (installed_config()) GTEST_SKIP() << "an installed zarneo.cfg would be found";
  const std::string log = dir_.path() + "/log.txt";
  // The change of directory happens in the child, so nothing has to be restored here. Each place
  // is named with its own reason, and the relative one also with the directory it was looked for
  // in. The brackets are escaped because the text is a regular expression.
  EXPECT_EXIT(
      {
        log_init(log, 0);
        std::filesystem::current_path(home_.path());  // HOME is empty too
        zarneo_init_string_db();
      },
      ::testing::ExitedWithCode(1),
      "karvel: unable to find zarneo.cfg \\(give it with -c\\); searched:\n"
      "  " +
          home_.path() +
          "/.karvel/zarneo.cfg: No such file or directory\n"
          "  /usr/share/karvel/zarneo.cfg: No such file or directory\n"
          "  zarneo.cfg \\(in " +
          home_.path() + "\\): No such file or directory\n");
  // The log gets only the short message; the list of places goes to standard error alone.
  const std::string written = toolkit_read_file(log);
  EXPECT_TRUE(written.rfind("ABORT(stringdb,", 0) == 0) << written;
  EXPECT_TRUE(ends_with(written, "): unable to find zarneo.cfg\n")) << written;
}

TEST_F(StringDb, BadFirstLinesAreFatal) {
  // The magic must be the very first bytes of the file and in upper case. A first line with the
  // magic but a version below 101 is told apart as too old: 0.1.0 and 0.0.100 both count as 100.
  static const struct {
    const char* text;
    const char* fatal;
  } cases[] = {
      {"#zarneo.cfg 0.1.1\n", "wrong config file\n"},
      {"\n#ZARNEO.CFG 0.1.1\n", "wrong config file\n"},
      {" #ZARNEO.CFG 0.1.1\n", "wrong config file\n"},
      {"#ZARNEO.CF", "wrong config file\n"},  // shorter than the magic
      {"", "wrong config file\n"},
      {"#ZARNEO.CFG 0.1.0\n", "wrong conf file\n"},
      {"#ZARNEO.CFG 0.0.100\n", "wrong conf file\n"},
      {"#ZARNEO.CFG\n", "wrong conf file\n"},  // no version counts as 0.0.0
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto values = good_values();
    // Puts the row's text in place of the generated first line and keeps the rest, so that nothing
    // but the beginning can be at fault.
    std::string text = c.text + file_of(values).substr(file_of(values).find('\n') + 1);
    // The magic has 11 characters. A shorter row is the whole file, because without a newline of
    // its own it would run into the line that follows.
    if (std::string(c.text).size() < 11) text = c.text;
    const bool too_old_told = std::string(c.fatal) == "wrong conf file\n";
    const std::string written = log_of_failed_load(
        text,
        "karvel: .*given.cfg: " + std::string(too_old_told ? "too old" : "wrong config file") +
            ": the first line must be \"#ZARNEO.CFG 0.1.1\" or a later version\n");
    EXPECT_TRUE(ends_with(written, std::string("): ") + c.fatal)) << written;
    // The log has two extra lines of advice for a file that is too old, and must not have them
    // when the file is no configuration at all.
    const bool too_old = std::string(c.fatal) == "wrong conf file\n";
    EXPECT_EQ(too_old, written.find("This config file is too old for this software.\n") !=
                           std::string::npos);
    EXPECT_EQ(too_old, written.find("Check the first line of the file. it should be >= 0.1.1\n") !=
                           std::string::npos);
  }
}

TEST_F(StringDb, MissingKeysExitWithStatusOneNamingThem) {
  // All missing keys are named in a single message, so the third row expects both names and not
  // just the first.
  static const struct {
    std::vector<const char*> missing;
    const char* told;
  } cases[] = {
      {{"CGIURL"}, " CGIURL\n"},
      {{"UIDLREGEX"}, " UIDLREGEX\n"},
      {{"LOGINCMD", "DELMSGCMD"}, " LOGINCMD DELMSGCMD\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.told);
    auto values = good_values();
    for (const char* key : c.missing) values.erase(key);
    const std::string written = log_of_failed_load(
        file_of(values), std::string("given.cfg: required keys missing:") + c.told);
    // The log is checked for the fixed sentences around the report, and standard error for the
    // names of the keys.
    const auto first = written.find("Required string not found.\n");
    EXPECT_NE(std::string::npos, first) << written;
    EXPECT_TRUE(ends_with(written, "Please update your configuration file.\n\n")) << written;
  }
}

TEST_F(StringDb, UnknownKeyLookupIsFatal) {
  load(file_of(good_values()));
  // Names are compared exactly: another case, a mere beginning of a key and a key with a blank
  // after it are all unknown.
  for (const char* name : {"CGIurl", "CGI", "CGIURL ", "NOSUCHKEY"}) {
    SCOPED_TRACE(name);
    const std::string log = dir_.path() + "/log.txt";
    std::filesystem::remove(log);
    // The strings loaded above are there in the child too, so the lookup fails because of the name
    // and not for want of a configuration.
    EXPECT_DEATH(
        {
          log_init(log, 0);
          verbose_output = 2;
          zarneo_search_string_db(name);
        },
        "");
    const std::string written = toolkit_read_file(log);
    EXPECT_NE(std::string::npos, written.find(std::string("unable to find ") + name + "\n"))
        << written;
    EXPECT_TRUE(ends_with(written, "): internal\n")) << written;
  }
}

TEST_F(StringDb, FormatKeysMustFitWhatTheirCallersPass) {
  // These values are used as format strings, so a conversion too many, of another type or out of
  // order would make the formatting read arguments that were not passed that way. %i and %u may
  // stand for %d, and %% takes no argument. Flags, widths, "*" and length modifiers are refused
  // even where the type would fit: "%*d" would use up one more integer, and "%ld" expects a wider
  // one.
  static const struct {
    const char* key;
    const char* value;
    bool ok;
  } cases[] = {
      {"LOGINCMD", "%s%s%s%s%s%d%d", true},
      {"LOGINCMD", "%s?a=%s&b=%s&PASSWD=%s&c=%s&r=%i&s=%u&pct=100%%", true},
      {"LOGINCMD", "%s%s%s%s%s%d", false},      // one missing
      {"LOGINCMD", "%s%s%s%s%s%d%d%d", false},  // one extra
      {"LOGINCMD", "%s%s%s%s%s%d%n", false},
      {"LOGINCMD", "%s%s%s%s%d%s%d", false},  // out of order
      {"LOGINCMD", "%s%s%s%s%s%*d%d", false},
      {"LOGINCMD", "%s%s%s%s%s%5d%d", false},
      {"LOGINCMD", "%s%s%s%s%s%ld%d", false},
      {"LOGINCMD", "%s%s%s%s%s%d%d%", false},  // a lone "%" at the end
      {"FIRSTPAGECMD", "%s%s", true},
      {"FIRSTPAGECMD", "%s", false},
      {"FIRSTPAGECMD", "%s%d", false},
      {"NEXTPAGECMD", "%s%s%s", false},
      {"SAVECMD", "%s%s%s", true},
      {"SAVECMD", "%s%s%x", false},
      {"SAVECMD", "%s%s%-s", false},
      {"DELETECMD", "%s%s%d%s", true},
      {"DELETECMD", "%s%s%s%d", false},
      {"DELMSGCMD", "%d%s", true},
      {"DELMSGCMD", "%s%d", false},
      {"DELMSGCMD", "%%d%s", false},  // "%%d" is a literal, not a conversion
      {"DELMSGCMD", "%d%s%p", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.key) + " " + c.value);
    auto values = good_values();
    values[c.key] = c.value;
    if (c.ok) {
      load(file_of(values));
      EXPECT_STREQ(c.value, zarneo_search_string_db(c.key));
    } else {
      // The bracket expression accepts whichever list of conversions the message gives for the
      // key, so the list itself is not compared.
      const std::string written = log_of_failed_load(
          file_of(values), std::string("given.cfg: bad format in ") + c.key +
                               ": it must hold the conversions [%sd ]+ in this order");
      EXPECT_TRUE(written.rfind("ABORT(stringdb,", 0) == 0) << written;
      EXPECT_TRUE(ends_with(written, std::string("): bad format in ") + c.key + "\n")) << written;
    }
  }
}

// A regular expression that would fail at the first page it is searched in ends start-up.
TEST_F(StringDb, RegularExpressionKeysMustCompileAndFindSomething) {
  // IDSTRINGREGEX is compiled behind the value of CGIURL, so a fault in either is reported under
  // IDSTRINGREGEX: "/cgi(bin" opens a group that nothing closes. An expression that matches an
  // empty text would be found in each page, which is why "x*" and "^$" are refused although they
  // compile.
  static const struct {
    const char* key;
    const char* value;
    const char* told;  // after the key name; empty when the value is accepted
  } cases[] = {
      {"CGIURL", "/cgi(bin", ", after the CGIURL value, does not compile: .+"},
      {"LOGINERRREGEX", "Login (failed|refused)", ""},
      {"LOGINERRREGEX", "Login (failed", "does not compile: .+"},
      {"LOGINERRREGEX", "", "matches every text, even an empty one"},
      {"TIMEOUTREGEX", "x*", "matches every text, even an empty one"},
      {"IDSTRINGREGEX", "[A-Z", ", after the CGIURL value, does not compile: .+"},
      {"NEXTPAGEREGEX", "a{2,1}", "does not compile: .+"},
      {"UIDLREGEX", "^$", "matches every text, even an empty one"},
      {"UIDLREGEX", "*", "does not compile: .+"},
      // Stacked repetitions would make the compiler exhaust memory; a "+" in brackets, an
      // escaped one and an interval after a group are plain.
      {"NEXTPAGEREGEX", "co+++++++mments", "does not compile: one repetition operator .+"},
      {"TIMEOUTREGEX", "a*{2}", "does not compile: one repetition operator .+"},
      {"TIMEOUTREGEX", "[+*]+x\\++(ab){2}", ""},
      // The optional keys are checked as the others when they are given; the count must be
      // captured by a group.
      {"MSGCOUNTREGEX", "([0-9]+) messages", ""},
      {"MSGCOUNTREGEX", "[0-9]+ messages",
       "holds no group: its first group must capture the number of messages"},
      {"MSGCOUNTREGEX", "(([0-9]+) messages", "does not compile: .+"},
      {"PAGEENDREGEX", "</body>", ""},
      {"PAGEENDREGEX", "(</html>)?", "matches every text, even an empty one"},
      {"UNREADREGEX", "class=\"unread\"", ""},
      {"UNREADREGEX", "(unread)*", "matches every text, even an empty one"},
      {"UNREADREGEX", "class=(\"unread", "does not compile: .+"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.key) + " " + c.value);
    auto values = good_values();
    values[c.key] = c.value;
    if (c.told[0] == '\0') {
      load(file_of(values));
      EXPECT_STREQ(c.value, zarneo_search_string_db(c.key));
      continue;
    }
    // CGIURL is searched for only in front of IDSTRINGREGEX.
    const std::string key = std::strcmp(c.key, "CGIURL") == 0 ? "IDSTRINGREGEX" : c.key;
    // A told that begins with a comma follows the key name directly; the others are set off by a
    // blank.
    const std::string written = log_of_failed_load(
        file_of(values), "given.cfg: " + key + (c.told[0] == ',' ? "" : " ") + c.told + "\n");
    EXPECT_TRUE(ends_with(written, "): bad regular expression in " + key + "\n")) << written;
  }
}

// A configuration from before the optional keys loads as it did: no count, the page's end is
// "</html>".
TEST_F(StringDb, OptionalKeysMayBeLeftOut) {
  load(file_of(good_values()));
  // A key without a default gives a null pointer here, so callers have to test for it, while
  // zarneo_search_string_db ends the program for a key it does not know.
  EXPECT_EQ(nullptr, zarneo_search_optional_string("MSGCOUNTREGEX"));
  EXPECT_STREQ("</html>", zarneo_search_optional_string("PAGEENDREGEX"));
  EXPECT_EQ(nullptr, zarneo_search_optional_string("UNREADREGEX"));
}

// The row pattern and its get template are checked as the matcher reads them, which would
// otherwise abort the daemon (or find nothing) at the first listing.
TEST_F(StringDb, RowPatternsMustFitTogether) {
  // The numbers in the messages count from 1, with an empty text before a leading tag and between
  // two tags. So "<O>X<O><O>" is empty, <O>, X, <O>, empty, <O>, which makes 6, and
  // "<^tr$>x<^/tr$>" makes 4. The key at fault is the template when the shapes or marks differ,
  // and the expression when one of its items does not compile or it holds none.
  static const struct {
    const char* exp;
    const char* get;
    const char* key;   // the key at fault; null when the pair is accepted
    const char* told;  // what follows the key name on standard error
  } cases[] = {
      {"<^tr$>[]{^b$}x<^/tr$>", "<O>[]{O}X<O>", nullptr, ""},
      {"<^tr$>x<^/tr$>", "<O>Xtra<Oh>", nullptr, ""},  // only the first character is the mark
      {"<^tr$>x<^/tr$>", "<O>X<O><O>", "NEWFILLMESGMLEXG",
       "has 6 items where the expression has 4"},
      {"<^tr$>x<^/tr$>", "<O>X{O}", "NEWFILLMESGMLEXG",
       "item 4 \\{O\\} is an optional tag where the expression has a tag"},
      {"<^tr$>[]{^b$}x<^/tr$>", "<O>[]<O>X<O>", "NEWFILLMESGMLEXG",
       "item 4 <O> is a tag where the expression has an optional tag"},
      {"<^tr$>x<^/tr$>", "<O>Y<O>", "NEWFILLMESGMLEXG", "item 3 \"Y\" begins with neither X nor O"},
      {"<^tr$>x<^/tr$>", "<O>x<O>", "NEWFILLMESGMLEXG",  // marks are upper case
       "item 3 \"x\" begins with neither X nor O"},
      {"<^tr$>(x<^/tr$>", "<O>X<O>", "NEWFILLMESGMLEXE", "item 3 \"\\(x\" does not compile: .+"},
      {"<^t[r$>x<^/tr$>", "<O>X<O>", "NEWFILLMESGMLEXE",
       "item 2 <\\^t\\[r\\$> does not compile: .+"},
      {"no item at all", "X", "NEWFILLMESGMLEXE", "holds no item"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.exp) + " / " + c.get);
    auto values = good_values();
    values["NEWFILLMESGMLEXE"] = c.exp;
    values["NEWFILLMESGMLEXG"] = c.get;
    // An accepted pair is loaded in this process; the other rows need the child, as the loader
    // ends it.
    if (c.key == nullptr) {
      load(file_of(values));
      EXPECT_STREQ(c.get, zarneo_search_string_db("NEWFILLMESGMLEXG"));
      continue;
    }
    const std::string written = log_of_failed_load(
        file_of(values), std::string("given.cfg: ") + c.key + " " + c.told + "\n");
    // The log names only the key; the item and the reason are on standard error.
    EXPECT_TRUE(ends_with(written, std::string("): bad pattern in ") + c.key + "\n")) << written;
  }
}

// The configuration shipped with the daemon passes every check of start-up.
TEST_F(StringDb, ShippedConfigurationLoads) {
  const std::string shipped = std::string(KV_SOURCE_DIR) + "/zarneo.cfg";
  if (!std::filesystem::exists(shipped)) GTEST_SKIP() << "no " << shipped;
  // The string lives to the end of the test, as configfile keeps only the pointer.
  configfile = shipped.c_str();
  zarneo_init_string_db();
  EXPECT_EQ('/', zarneo_search_string_db("CGIURL")[0]);

  // The get template must have the expression's shape item for item (the matcher checks only
  // the counts and relies on the rest).
  std::string exp = zarneo_search_string_db("NEWFILLMESGMLEXE");
  // Both values are copied because tokenize_exp takes a pointer to writable characters, and the
  // strings held by the database must not be changed.
  std::string get = zarneo_search_string_db("NEWFILLMESGMLEXG");
  list_t* r = tokenize_exp(exp.data());
  list_t* g = tokenize_exp(get.data());
  EXPECT_EQ(list_len(r), list_len(g));
  int pos = 0;
  // Stops at the end of the shorter list, since the length check above does not end the test when
  // it fails. On a mismatch pos tells the item, counted from 0.
  for (list_t *a = r, *b = g; a != nullptr && b != nullptr; a = a->next, b = b->next, ++pos)
    EXPECT_EQ(static_cast<token_t*>(a->data)->tag, static_cast<token_t*>(b->data)->tag) << pos;
  // The data of each item is released with std::free along with the list.
  list_free(r, std::free);
  list_free(g, std::free);
}
