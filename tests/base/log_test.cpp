// Log: the start-up size check, the 999-character cut, both layouts, unchanged arguments,
// standard error as the log.
#include "log.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>

namespace {

class LogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/kvlogtestXXXXXX";
    ASSERT_NE(nullptr, ::mkdtemp(tmpl));
    dir = tmpl;
    path = dir + "/karvel.log";
    saved_level = verbose_output;
  }
  void TearDown() override {
    log_end();
    verbose_output = saved_level;
    std::string cmd = "rm -rf " + dir;
    ASSERT_EQ(0, std::system(cmd.c_str()));
  }
  std::string contents(const std::string& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
  }
  std::string dir, path;
  int saved_level = 0;
};

TEST_F(LogTest, OversizedFileIsDeletedAtStartUp) {
  static const struct {
    long size;
    bool kept;
  } cases[] = {{3000000, true}, {3000001, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    { std::ofstream(path, std::ios::binary) << std::string(static_cast<std::size_t>(c.size), 'o'); }
    log_init(path, 0);
    logit("INTERNAL", "new\n");
    log_end();
    std::string text = contents(path);
    if (c.kept) {
      EXPECT_EQ(static_cast<std::size_t>(c.size) + 4, text.size());
      EXPECT_EQ("new\n", text.substr(text.size() - 4));
    } else {
      EXPECT_EQ("new\n", text);
    }
  }
}

// Log rotation renames the file away; reopening starts a new one under the old name, and
// nothing more goes to the renamed file.
TEST_F(LogTest, ReopenStartsANewFileAfterARename) {
  log_init(path, 0);
  logit("INTERNAL", "before\n");
  ASSERT_EQ(0, std::rename(path.c_str(), (path + ".1").c_str()));
  logit("INTERNAL", "still the old file\n");
  log_reopen();
  logit("INTERNAL", "after\n");
  log_reopen();  // an existing file is appended to
  logit("INTERNAL", "again\n");
  log_end();
  EXPECT_EQ("before\nstill the old file\n", contents(path + ".1"));
  EXPECT_EQ("after\nagain\n", contents(path));
}

TEST_F(LogTest, PlainLayoutWritesMessagesAsGiven) {
  log_init(path, 0);
  logit("SOCK", "%s|%d\n", "100% %d %s %n", 7);  // a per cent sign in an argument stays
  logit("SOCK", "two\nlines\n");
  log_end();
  EXPECT_EQ("100% %d %s %n|7\ntwo\nlines\n", contents(path));
}

// A message without a line end, one cut at 999 characters, one made at run time: each ends
// its own line in both layouts, and the next message starts a line of its own.
TEST_F(LogTest, EveryMessageEndsItsLine) {
  static const struct {
    std::string text;
    std::string plain;  // the line in the plain layout; the decorated one ends with it too
  } cases[] = {
      {"ends\n", "ends\n"},
      {"No such message", "No such message\n"},
      {"", "\n"},
      {"two\nlines", "two\nlines\n"},
      {std::string(1200, 'm'), std::string(999, 'm') + "\n"},
  };
  for (int sysmode : {0, 1}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.text.substr(0, 20) + " sysmode " + std::to_string(sysmode));
      std::remove(path.c_str());
      log_init(path, sysmode);
      logit("SOCK", "%s", c.text.c_str());
      logit("SOCK", "next\n");
      log_end();
      const std::string text = contents(path);
      if (sysmode == 0) {
        EXPECT_EQ(c.plain + "next\n", text);
        continue;
      }
      // The decorated layout: the time stamp's 24 characters, the name and zone, the text.
      const std::size_t last = text.rfind('\n', text.size() - 2) + 1;
      const std::string first = text.substr(0, last);
      EXPECT_EQ(" karveld: SOCK-> next\n", text.substr(last + 24)) << text;
      if (c.text.size() < 900)
        EXPECT_EQ(" karveld: SOCK-> " + c.plain, first.substr(24)) << text;
      else
        EXPECT_EQ(std::string(999 - 24 - 17, 'm') + "\n", first.substr(24 + 17));
    }
  }
}

TEST_F(LogTest, DecoratedLayoutAtLevelOne) {
  log_init(path, 1);
  logit("POPSERVER", "hello %d\n", 5);
  logit("HTTP", "%s", std::string(1200, 'z').c_str());
  log_end();
  std::string text = contents(path);
  std::regex first(
      "^[A-Z][a-z]{2} [A-Z][a-z]{2} [ 0-9][0-9] [0-9]{2}:[0-9]{2}:[0-9]{2} [0-9]{4}"
      " karveld: POPSERVER-> hello 5\n");
  EXPECT_TRUE(std::regex_search(text, first)) << text.substr(0, 80);
  std::size_t second = text.find('\n') + 1;
  EXPECT_EQ(1000u, text.size() - second);  // the whole decorated line is cut, then ended
  EXPECT_EQ(" karveld: HTTP-> zzz", text.substr(second + 24, 20));
}

TEST_F(LogTest, DebugMessageIsOnePlainLineAtLevelTwo) {
  verbose_output = 2;
  log_init(path, 0);
  KV_DEBUG("SOCK", "value %d\n", 42);
  KV_ERROR("SOCK", "broken\n");
  verbose_output = 1;
  KV_DEBUG("SOCK", "hidden\n");
  log_end();
  std::regex shape(
      "^DBG\\(log_test, *[0-9]+\\): value 42\nERROR\\(log_test, *[0-9]+\\): broken\n$");
  std::string text = contents(path);
  EXPECT_TRUE(std::regex_match(text, shape)) << text;
}

TEST_F(LogTest, NullNameOpensLogTxtInTheWorkingDirectory) {
  char old[4096];
  ASSERT_NE(nullptr, ::getcwd(old, sizeof old));
  ASSERT_EQ(0, ::chdir(dir.c_str()));
  log_init(std::nullopt, 0);
  logit("INTERNAL", "default\n");
  log_end();
  ASSERT_EQ(0, ::chdir(old));
  EXPECT_EQ("default\n", contents(dir + "/log.txt"));
}

// A log that cannot be opened, and the name of standard error itself: the messages go to
// standard error, after one warning line only in the first case; standard error stays open.
TEST_F(LogTest, StandardErrorTakesTheLogWhenNoFileDoes) {
  static const struct {
    const char* name;  // relative to the test's directory unless absolute
    const char* warning;
  } cases[] = {
      {"missing/dir/x.log", "UNABLE TO OPEN LOGFILE: %s\n"},
      {"/dev/stderr", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string name = c.name[0] == '/' ? c.name : dir + "/" + c.name;
    char warning[512];
    std::snprintf(warning, sizeof warning, c.warning, name.c_str());
    testing::internal::CaptureStderr();
    log_init(name, 0);
    logit("INTERNAL", "to standard error %d\n", 1);
    log_end();
    std::fputs("still open\n", stderr);
    EXPECT_EQ(std::string(warning) + "to standard error 1\nstill open\n",
              testing::internal::GetCapturedStderr());
  }
}

// -l stdout and -l syslog: no file of that name is made in the working directory; stdout
// takes the messages and stays open.
TEST_F(LogTest, StdoutAndSyslogAreNoFileNames) {
  char old[4096];
  ASSERT_NE(nullptr, ::getcwd(old, sizeof old));
  ASSERT_EQ(0, ::chdir(dir.c_str()));
  testing::internal::CaptureStdout();
  log_init("stdout", 0);
  logit("INTERNAL", "to standard output\n");
  log_end();
  std::fputs("still open\n", stdout);
  EXPECT_EQ("to standard output\nstill open\n",
            testing::internal::GetCapturedStdout());
  log_init("syslog", 1);
  logit("INTERNAL", "to the system log\n");
  log_end();
  ASSERT_EQ(0, ::chdir(old));
  EXPECT_NE(0, ::access((dir + "/stdout").c_str(), F_OK));
  EXPECT_NE(0, ::access((dir + "/syslog").c_str(), F_OK));
}

// The refused-login line is written at verbosity 0 too, in its one form: the account escaped
// and cut so that the address and the reason always end the line.
TEST_F(LogTest, RefusedLoginHasOneFixedForm) {
  static const struct {
    const char* service;
    unsigned long connection;
    std::string account;
    const char* address;
    login_refused_e why;
    std::string line;
  } cases[] = {
      {"POP3", 7, "demo@zarneo.example", "192.0.2.7", login_refused_e::wrong_password,
       "[7] POP3 login refused for demo@zarneo.example from 192.0.2.7: wrong password\n"},
      {"IMAP", 12, "demo", "::1", login_refused_e::penalty,
       "[12] IMAP login refused for demo from ::1: refused again without a web request\n"},
      // A forged second line stays on this one; the real address is still the last.
      {"IMAP", 3, "x from 10.0.0.1: wrong password\n[4] POP3 login refused for y", "127.0.0.1",
       login_refused_e::wrong_password,
       "[3] IMAP login refused for x from 10.0.0.1: wrong password\\n[4] POP3 login refused for "
       "y from 127.0.0.1: wrong password\n"},
      {"POP3", 1, std::string(2000, 'a'), "2001:db8::7", login_refused_e::wrong_password,
       "[1] POP3 login refused for " + std::string(256, 'a') +
           " from 2001:db8::7: wrong password\n"},
      {"POP3", 2, "", "", login_refused_e::wrong_password,
       "[2] POP3 login refused for  from unknown: wrong password\n"},
  };
  verbose_output = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    std::remove(path.c_str());
    log_init(path, 0);
    log_login_refused("POPSERVER", c.service, c.connection, c.account, c.address, c.why);
    log_end();
    EXPECT_EQ(c.line, contents(path));
  }
}

TEST(LogEscape, ControlCharactersCannotShapeTheLog) {
  static const struct {
    std::string in;
    const char* out;
  } cases[] = {
      {"plain text, 100% (ok)", "plain text, 100% (ok)"},
      {"", ""},
      {"bob\nERROR(karvel,  1): forged", "bob\\nERROR(karvel,  1): forged"},
      {"a\r\nb\tc", "a\\r\\nb\\tc"},
      {std::string("nul\0x", 5), "nul\\x00x"},
      {"\x01\x1b[31m\x1f\x7f", "\\x01\\x1B[31m\\x1F\\x7F"},
      {"back\\slash \\n", "back\\\\slash \\\\n"},  // an escape in the text stays readable as text
      {"caf\xc3\xa9 \x80\xff", "caf\xc3\xa9 \x80\xff"},  // high bytes (UTF-8 names) stay
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(c.out, log_escape(c.in));
  }
}

}  // namespace
