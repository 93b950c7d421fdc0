// Browser identity: which file is read, which line is chosen, and what is kept of it.
#include "useragent.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "log.h"

namespace fs = std::filesystem;

namespace {

// Runs each test in a fresh temporary directory, since the fallback name is relative.
class UserAgent : public ::testing::Test {
 protected:
  void SetUp() override {
    old_cwd_ = fs::current_path();
    char tmpl[] = "/tmp/kv_useragent_XXXXXX";
    ASSERT_NE(nullptr, ::mkdtemp(tmpl));
    dir_ = tmpl;
    fs::current_path(dir_);
  }
  void TearDown() override {
    fs::current_path(old_cwd_);
    fs::remove_all(dir_);
  }
  static void write(const std::string& name, const std::string& text) {
    std::ofstream(name, std::ios::binary) << text;
  }
  // A list whose first line is a comment and whose identities are all of the given length.
  static std::string list_of(std::vector<std::string> ids) {
    std::string text = "# browser identities, one a line\n";
    for (const auto& id : ids) text += id + "\n";
    return text;
  }

  fs::path old_cwd_, dir_;
};

TEST_F(UserAgent, ReadsTheFallbackWhenTheGivenFileIsMissing) {
  const std::string id = "Mozilla/5.0 (X11; Linux x86_64; rv:109.0) Gecko/20100101 Firefox/115.0";
  write("browsers_linux.txt", list_of({id, id, id}));
  EXPECT_EQ(id, get_useragent("browsers.txt").value_or("<none>"));
  EXPECT_EQ(id, get_useragent(nullptr).value_or("<none>"));
}

TEST_F(UserAgent, NothingWhenBothFilesAreMissing) {
  EXPECT_FALSE(get_useragent("browsers.txt").has_value());
}

TEST_F(UserAgent, GivenFileWinsOverTheFallback) {
  write("browsers.txt", list_of({std::string(60, 'g'), std::string(60, 'g')}));
  write("browsers_linux.txt", list_of({std::string(60, 'f'), std::string(60, 'f')}));
  EXPECT_EQ(std::string(60, 'g'), get_useragent("browsers.txt").value_or("<none>"));
}

// Every line but the first is a 98-character identity; whatever the offset, the chosen
// identity is one of them, whole and without its "\n", and the first line never comes.
TEST_F(UserAgent, ChoosesWholeLinesButNeverTheFirst) {
  std::vector<std::string> ids;
  for (char c = 'a'; c <= 'e'; ++c) ids.push_back(std::string(97, c) + "Z");
  write("browsers.txt", list_of(ids));
  const std::set<std::string> allowed(ids.begin(), ids.end());
  std::set<std::string> seen;
  for (unsigned seed = 0; seed < 200; ++seed) {
    std::srand(seed);
    auto id = get_useragent("browsers.txt");
    ASSERT_TRUE(id.has_value());
    SCOPED_TRACE(*id);
    EXPECT_EQ(98u, id->size());
    EXPECT_TRUE(allowed.count(*id));
    seen.insert(*id);
  }
  // Line a follows the comment and line e is reachable only from line d; over 200 draws the
  // offsets spread over all of them.
  EXPECT_EQ(allowed, seen);
}

TEST_F(UserAgent, CrLfListReadsLikeALfList) {
  const std::string id(60, 'x');
  write("browsers.txt", "# list with CR LF line ends\r\n" + id + "\r\n" + id + "\r\n");
  EXPECT_EQ(id, get_useragent("browsers.txt").value_or("<none>"));
  write("browsers.txt", "#\n" + id + "\ra\n");  // a CR inside a line stays
  EXPECT_EQ(id + "\ra", get_useragent("browsers.txt").value_or("<none>"));
}

// At most 100 bytes leave no room for the offset rule: the line after the first is taken.
TEST_F(UserAgent, ShortListTakesTheSecondLine) {
  static const struct {
    const char* text;
    const char* id;
  } cases[] = {
      {"#\nOpera/9.80 (X11; Linux i686)\nother\n", "Opera/9.80 (X11; Linux i686)"},
      {"only-one-line\n", "only-one-line"},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    write("browsers.txt", c.text);
    EXPECT_EQ(c.id, get_useragent("browsers.txt").value_or("<none>"));
  }
}

TEST_F(UserAgent, DebugLineShowsOffsetAndIdentity) {
  const std::string id(70, 'q');
  write("browsers.txt", list_of({id, id}));
  const int saved = verbose_output;
  verbose_output = 2;
  log_init("ua.log", 0);
  get_useragent("browsers.txt");
  log_end();
  verbose_output = saved;
  std::ifstream in("ua.log");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_NE(std::string::npos, text.find("We have choosed to be ")) << text;
  EXPECT_NE(std::string::npos, text.find(" -> '" + id + "'\n")) << text;
}

// The project's own list must keep the format's promises.
TEST(BrowsersList, ProjectListKeepsTheFormat) {
  std::ifstream in(std::string(KV_SOURCE_DIR) + "/browsers.txt", std::ios::binary);
  ASSERT_TRUE(in.good());
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_GT(text.size(), 100u);
  ASSERT_FALSE(text.empty());
  EXPECT_EQ('\n', text.back());
  EXPECT_EQ(std::string::npos, text.find('\r'));
  std::size_t begin = 0, lineno = 1;
  while (begin < text.size()) {
    std::size_t end = text.find('\n', begin);
    SCOPED_TRACE(lineno);
    EXPECT_LE(end - begin, 98u);
    if (lineno > 1) {
      EXPECT_GT(end - begin, 0u);
    }
    begin = end + 1;
    ++lineno;
  }
}

}  // namespace
