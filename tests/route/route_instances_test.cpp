// The instance file: what a good file gives, and each bad line refused with its line number
// and reason.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <map>

#include "route_instances.h"

namespace {

// Resolves "localhost" and numeric addresses only, so that no test asks a name server.
std::optional<std::string> fake_resolve(const std::string& host) {
  if (host == "localhost") return "127.0.0.1";
  // Stands for a name that cannot be resolved; the parser has to turn the empty result into a
  // refusal of the line.
  if (host == "nowhere") return std::nullopt;
  return host;
}

bool parse(const std::string& text, std::vector<route_instance_t>* out, std::string* why) {
  return route_parse_instances(text, fake_resolve, out, why);
}

}  // namespace

// Mixes what an administrator's editor may leave: leading blanks, a tab between fields, a comment
// after the fields and a CR before the LF. None of it may end up in a field.
TEST(RouteInstances, GoodFileWithCommentsBlanksAndCrLf) {
  const std::string text =
      "# the instances\n"
      "\n"
      "k1 127.0.0.1 2001 2143 1\n"
      "  k2\tlocalhost  2002 2144 3   # twice the share of k1 and more\r\n"
      "k3 ::1 2001 2143 10000\n";
  std::vector<route_instance_t> list;
  std::string why;
  ASSERT_TRUE(parse(text, &list, &why)) << why;
  ASSERT_EQ(3u, list.size());
  EXPECT_EQ("k2", list[1].name);
  // The host stays as the file spells it, while the resolved form goes into address beside it.
  EXPECT_EQ("localhost", list[1].host);
  EXPECT_EQ("127.0.0.1", list[1].address);
  EXPECT_EQ(2002, list[1].pop3_port);
  EXPECT_EQ(2144, list[1].imap_port);
  EXPECT_EQ(3, list[1].weight);
  EXPECT_EQ("::1", list[2].address);  // same ports, other address: another instance
  EXPECT_EQ(10000, list[2].weight);
}

TEST(RouteInstances, BadFilesAreRefusedWithLineAndReason) {
  static const struct {
    const char* text;
    const char* why;
  } cases[] = {
      {"", "no instance listed"},
      {"# only a comment\n\n", "no instance listed"},
      {"k1 127.0.0.1 2001 2143\n", "line 1: expected 5 fields (name host pop3port imapport weight), found 4"},
      {"k1 127.0.0.1 2001 2143 1\nk2 127.0.0.2 2001 2143 1 extra\n",
       "line 2: expected 5 fields (name host pop3port imapport weight), found 6"},
      {"k/1 127.0.0.1 2001 2143 1\n",
       "line 1: instance name 'k/1' is not 1 to 64 letters, digits, '.', '_' or '-'"},
      {"k\x01 127.0.0.1 2001 2143 1\n",
       "line 1: instance name 'k\\x01' is not 1 to 64 letters, digits, '.', '_' or '-'"},
      {"k1 127.0.0.1 0 2143 1\n", "line 1: POP3 port '0' is not a number from 1 to 65535"},
      {"k1 127.0.0.1 65536 2143 1\n", "line 1: POP3 port '65536' is not a number from 1 to 65535"},
      {"k1 127.0.0.1 2001 -5 1\n", "line 1: IMAP port '-5' is not a number from 1 to 65535"},
      {"k1 127.0.0.1 2001 2001 1\n", "line 1: the POP3 and the IMAP port are the same"},
      {"k1 127.0.0.1 2001 2143 0\n", "line 1: weight '0' is not a whole number from 1 to 10000"},
      {"k1 127.0.0.1 2001 2143 1.5\n", "line 1: weight '1.5' is not a whole number from 1 to 10000"},
      {"k1 127.0.0.1 2001 2143 10001\n",
       "line 1: weight '10001' is not a whole number from 1 to 10000"},
      {"k1 nowhere 2001 2143 1\n", "line 1: host 'nowhere' has no address"},
      {"k1 127.0.0.1 2001 2143 1\n# k2 comes\nk1 127.0.0.2 2001 2143 1\n",
       "line 3: instance name 'k1' is already used on line 1"},
      // localhost is 127.0.0.1: the same POP3 port twice would be one instance under two names.
      {"k1 127.0.0.1 2001 2143 1\nk2 localhost 2001 2144 1\n",
       "line 2: port 2001 of 127.0.0.1 is already instance 'k1''s on line 1"},
      {"k1 127.0.0.1 2001 2143 1\nk2 127.0.0.1 2143 2002 1\n",
       "line 2: port 2143 of 127.0.0.1 is already instance 'k1''s on line 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // The output starts with one old entry, so a parser that cleared or partly filled it before
    // finding the bad line would be noticed.
    std::vector<route_instance_t> list(1);
    list[0].name = "old";
    std::string why;
    EXPECT_FALSE(parse(c.text, &list, &why));
    EXPECT_EQ(c.why, why);
    ASSERT_EQ(1u, list.size());  // the list in force is left alone
    EXPECT_EQ("old", list[0].name);
  }
}

TEST(RouteInstances, LoadReadsTheFileAndNamesOneThatCannotBeRead) {
  // The process id keeps test processes that run at the same time from writing to each other's
  // file.
  const std::string path =
      ::testing::TempDir() + "route_instances_test." + std::to_string(::getpid()) + ".txt";
  {
    // The inner block closes the stream, which puts the line on disk before the load reads it.
    std::ofstream f(path);
    f << "k1 127.0.0.1 2001 2143 2\n";
  }
  std::vector<route_instance_t> list;
  std::string why;
  ASSERT_TRUE(route_load_instances(path, &list, &why)) << why;
  ASSERT_EQ(1u, list.size());
  EXPECT_EQ("127.0.0.1", list[0].address);
  std::remove(path.c_str());
  // The same path once more, now removed: the message carries the system's own reason after the
  // path.
  EXPECT_FALSE(route_load_instances(path, &list, &why));
  EXPECT_EQ("cannot read " + path + ": No such file or directory", why);
}

TEST(RouteInstances, ResolvesNumericAddressesWithoutALookup) {
  // The brackets around an IPv6 address are taken off, as the result has to be a bare address.
  EXPECT_EQ("::1", route_resolve_host("[::1]"));
  EXPECT_EQ("127.0.0.2", route_resolve_host("127.0.0.2"));
  EXPECT_EQ("127.0.0.1", route_resolve_host("localhost"));
}
