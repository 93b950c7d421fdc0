// The auth_http requests: what a good one gives, every malformed or unsupported one refused
// with its status, the password never taken, and the account key the webmail backend's own.
#include <gtest/gtest.h>

#include "route_request.h"

namespace {

// A request as nginx sends it, with fields replaced, added or (value null) left out.
std::string request(std::vector<std::pair<std::string, const char*>> changes = {},
                    const std::string& first = "GET /auth HTTP/1.0") {
  // The defaults form a valid POP3 request, so a case names just the field it is about and a
  // refusal can be put down to that field.
  std::vector<std::pair<std::string, const char*>> fields = {
      {"Host", "127.0.0.1"},          {"Auth-Method", "plain"},  {"Auth-User", "alice"},
      {"Auth-Pass", "s3cret"},        {"Auth-Protocol", "pop3"}, {"Auth-Login-Attempt", "1"},
      {"Client-IP", "192.0.2.7"}};
  for (const auto& [name, value] : changes) {
    bool replaced = false;
    for (auto& f : fields)
      if (f.first == name) {
        // The value is replaced in place, which keeps the field order; a null value stays in the
        // list here and is skipped when the text is built.
        f.second = value;
        replaced = true;
      }
    // A name that is not among the defaults goes to the end, after Client-IP. This helper
    // therefore cannot produce a field twice; the cases for duplicates edit the finished text
    // instead.
    if (!replaced) fields.push_back({name, value});
  }
  std::string text = first + "\r\n";
  for (const auto& [name, value] : fields)
    if (value != nullptr) text += name + ": " + value + "\r\n";
  // The empty line that ends the header. Cases that need an open header or one more field cut
  // these two bytes off again.
  return text + "\r\n";
}

}  // namespace

TEST(RouteRequest, ReadsWhatNginxSends) {
  route_request_t r;
  const char* status = nullptr;
  // Both changed values differ from the helper's defaults, so the checks below cannot pass on a
  // default.
  ASSERT_TRUE(route_parse_request(request({{"Auth-Protocol", "imap"}, {"Auth-Login-Attempt", "3"}}),
                                  &r, &status));
  EXPECT_EQ("alice", r.user);
  EXPECT_EQ(route_protocol_e::imap, r.protocol);
  EXPECT_EQ("plain", r.method);
  EXPECT_EQ("192.0.2.7", r.client_ip);
  EXPECT_EQ(3, r.attempt);
}

TEST(RouteRequest, AcceptsWhatHttpAllows) {
  // The raw texts cover what the helper cannot write, such as bare LF line ends and odd spacing.
  // In the escape case %20 becomes a blank and %25 a percent sign, so "j%20doe%25x" is read as "j
  // doe%x".
  static const struct {
    const char* what;
    std::string text;
    const char* user;
  } cases[] = {
      {"names in any case, values trimmed",
       "GET / HTTP/1.1\r\nauth-method:LOGIN\r\nAUTH-USER: \t bob@velmo \t\r\n"
       "Auth-protocol: POP3\r\n\r\n",
       "bob@velmo"},
      {"bare LF line ends", "GET / HTTP/1.0\nAuth-Method: plain\nAuth-User: a\nAuth-Protocol: imap\n\n",
       "a"},
      {"nginx's escapes undone", request({{"Auth-User", "j%20doe%25x@zarneo"}}), "j doe%x@zarneo"},
      {"bytes from 0x80 kept", request({{"Auth-User", "z\xc3\xa9ro"}}), "z\xc3\xa9ro"},
      {"no password field at all", request({{"Auth-Pass", nullptr}}), "alice"},
      {"unknown fields ignored", request({{"Auth-Salt", "<1.2@x>"}, {"X-Any", ""}}), "alice"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The end of the header must be found in these texts too, with either kind of line end;
    // otherwise a reader waiting for it would go on waiting for a complete request.
    ASSERT_NE(std::string::npos, route_header_end(c.text));
    route_request_t r;
    const char* status = nullptr;
    ASSERT_TRUE(route_parse_request(c.text, &r, &status)) << status;
    EXPECT_EQ(c.user, r.user);
  }
}

TEST(RouteRequest, RefusesMalformedAndUnsupportedRequests) {
  // The value alone is as long as the limit, so together with the request line and the other
  // fields the text is certainly over it.
  const std::string big(route_header_limit, 'x');
  // The edits count bytes. "GET /auth HTTP/1.0" and its CR LF take 20, so insert(20) puts a line
  // directly after the request line. Cutting the last 2 bytes removes the empty line, which leaves
  // room for a second Auth-User. The NUL case gives its length, 16, because a plain literal would
  // end at the NUL.
  static const struct {
    const char* what;
    std::string text;
    const char* status;
  } cases[] = {
      {"POST", request({}, "POST /auth HTTP/1.0"), route_status_invalid},
      {"no version", request({}, "GET /auth"), route_status_invalid},
      {"HTTP/2", request({}, "GET /auth HTTP/2.0"), route_status_invalid},
      {"two blanks", request({}, "GET  /auth HTTP/1.0"), route_status_invalid},
      {"control byte in the target", request({}, "GET /a\x01 HTTP/1.0"), route_status_invalid},
      {"no Auth-User", request({{"Auth-User", nullptr}}), route_status_invalid},
      {"no Auth-Protocol", request({{"Auth-Protocol", nullptr}}), route_status_invalid},
      {"no Auth-Method", request({{"Auth-Method", nullptr}}), route_status_invalid},
      {"Auth-User twice", request().substr(0, request().size() - 2) + "Auth-User: eve\r\n\r\n",
       route_status_invalid},
      {"Auth-Pass twice", request().substr(0, request().size() - 2) + "Auth-Pass: x\r\n\r\n",
       route_status_invalid},
      {"a line without colon", request().insert(20, "Broken line\r\n"),
       route_status_invalid},
      {"blank before the colon", "GET / HTTP/1.0\r\nAuth-User : a\r\nAuth-Method: plain\r\n"
       "Auth-Protocol: pop3\r\n\r\n", route_status_invalid},
      {"folded line", "GET / HTTP/1.0\r\nAuth-User: a\r\n b\r\nAuth-Method: plain\r\n"
       "Auth-Protocol: pop3\r\n\r\n", route_status_invalid},
      {"control byte in a value", request({{"Client-IP", "1\x7f"}}), route_status_invalid},
      {"NUL in a value", request({{"Auth-User", nullptr}}).insert(20, std::string("Auth-User: a\0b\r\n", 16)),
       route_status_invalid},
      {"attempt no number", request({{"Auth-Login-Attempt", "one"}}), route_status_invalid},
      {"no blank line", request().substr(0, request().size() - 2), route_status_invalid},
      {"bytes after the header", request() + "x", route_status_invalid},
      {"smtp", request({{"Auth-Protocol", "smtp"}}), route_status_protocol},
      {"apop", request({{"Auth-Method", "apop"}}), route_status_method},
      {"cram-md5", request({{"Auth-Method", "cram-md5"}}), route_status_method},
      {"external", request({{"Auth-Method", "external"}}), route_status_method},
      {"empty login", request({{"Auth-User", ""}}), route_status_login},
      {"broken escape", request({{"Auth-User", "a%2"}}), route_status_login},
      {"escape no hex", request({{"Auth-User", "a%zz"}}), route_status_login},
      {"escaped CR LF", request({{"Auth-User", "a%0d%0aAuth-Status: OK"}}), route_status_login},
      {"too large", request({{"X-Pad", big.c_str()}}), route_status_too_large},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    route_request_t r;
    // A marker: a refused request must leave the caller's object as it was, even when the fault
    // comes after a good Auth-User line.
    r.user = "untouched";
    const char* status = nullptr;
    EXPECT_FALSE(route_parse_request(c.text, &r, &status));
    // Compares the texts, not the pointers. The status tells the kinds of refusal apart:
    // malformed, protocol, method, login or size.
    EXPECT_STREQ(c.status, status);
    EXPECT_EQ("untouched", r.user);
  }
}

TEST(RouteRequest, HeaderEndIsFoundOnlyAtTheBlankLine) {
  // The end is the offset just past the empty line: 14 bytes of request line, 2 for CR LF, 4 for
  // "A: b", 2 and 2 more give 24. With bare LF it is 14+1+4+1+1 = 21. Bytes after it do not move
  // it, and a lone CR inside a value does not count as a line end.
  static const struct {
    const char* text;
    std::size_t end;
  } cases[] = {
      {"GET / HTTP/1.0\r\nA: b\r\n\r\n", 24},
      {"GET / HTTP/1.0\nA: b\n\n", 21},
      {"GET / HTTP/1.0\r\nA: b\r\n\r\nrest", 24},
      {"GET / HTTP/1.0\r\nA: b\r\n", std::string::npos},
      {"GET / HTTP/1.0\r\nA: b\r\n\r", std::string::npos},
      {"GET / HTTP/1.0\r\nA: \rb\r\n", std::string::npos},
      {"", std::string::npos},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(c.end, route_header_end(c.text));
  }
}

// The key is what the hash works on, so two spellings of one account must give one key or they
// could be routed to different instances. In "a@b@velmo" the domain is "b@velmo", which matches no
// spelling, and the account falls to zarneo.example.
TEST(RouteRequest, AccountKeyIsTheBackendsAccountName) {
  // The same rules as USER: the part before the first "@", the domain from its spellings
  // (letter case counts), row 0 for anything else; the user's own case is kept.
  static const struct {
    const char* user;
    const char* key;
  } cases[] = {
      {"alice", "alice@zarneo.example"},
      {"alice@zarneo", "alice@zarneo.example"},
      {"alice@zarneo.example", "alice@zarneo.example"},
      {"Bob@velmo", "Bob@velmo.example"},
      {"bob@velmo.example", "bob@velmo.example"},
      {"bob@velmo.zarneo.example", "bob@zarneo.example"},  // not a spelling of row 1
      {"carol@ondina.zarneo.example", "carol@ondina.example"},
      {"dave@VELMO", "dave@zarneo.example"},
      {"eve@elsewhere.example", "eve@zarneo.example"},
      {"a@b@velmo", "a@zarneo.example"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.user);
    EXPECT_EQ(c.key, route_account_key(c.user));
  }
}

TEST(RouteRequest, Answers) {
  // The server is given as a numeric address, since nginx takes no host name in Auth-Server.
  EXPECT_EQ("HTTP/1.0 200 OK\r\nAuth-Status: OK\r\nAuth-Server: 127.0.0.1\r\nAuth-Port: 2001\r\n\r\n",
            route_answer_ok("127.0.0.1", 2001));
  // A refusal is also sent with HTTP status 200: nginx reads the verdict from Auth-Status, and
  // Auth-Wait is the number of seconds before the client may try again.
  EXPECT_EQ("HTTP/1.0 200 OK\r\nAuth-Status: Invalid request\r\nAuth-Wait: 3\r\n\r\n",
            route_answer_refused(route_status_invalid, 3));
}
