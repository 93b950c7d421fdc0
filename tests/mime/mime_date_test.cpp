// The RFC 5322 date parser behind INTERNALDATE: the modern and obsolete forms, the zones, and
// the texts that are no date.
#include "mime_date.h"

#include <gtest/gtest.h>

// Holds two parsers to fixed texts: mime_date_parse turns a date into UTC seconds and a zone, and
// mime_received_date does the same for the date that ends a Received value. Both answer with an
// optional, so a refusal is an empty result and not a special time; 0 seconds is a valid answer,
// for 1 Jan 1970. Many accepted rows spell the same instant differently, so a wrong zone or
// skipped comment shows up as a different number.
TEST(MimeDate, ParsesModernAndObsoleteForms) {
  static const struct {
    const char* text;
    long long seconds;  // UTC
    // Minutes east of UTC, beside seconds that are already converted: 13:21:26 -0530 gives -(5 *
    // 60 + 30) = -330 and the same instant as 18:51:26 +0000.
    int zone;
  } cases[] = {
      {"Thu, 24 Dec 2026 18:51:26 +0000", 1798138286, 0},
      {"24 Dec 2026 18:51:26 +0000", 1798138286, 0},  // no weekday
      {"Thu, 24 Dec 2026 19:51:26 +0100", 1798138286, 60},
      {"Thu, 24 Dec 2026 13:21:26 -0530", 1798138286, -330},
      {"Thu, 24 Dec 2026 18:51 +0000", 1798138260, 0},  // no seconds
      {"  Thu ,  24  Dec  2026  18 : 51 : 26  +0000  ", 1798138286, 0},
      {"Thu, 24 Dec 2026\r\n 18:51:26\r\n +0000", 1798138286, 0},  // folded
      {"Thu (a (nested) comment), 24 Dec 2026 18:51:26 +0000 (UTC)", 1798138286, 0},
      {"thu, 24 dec 2026 18:51:26 +0000", 1798138286, 0},  // letter case
      {"Thursday, 24 December 2026 18:51:26 +0000", 1798138286, 0},
      {"4 Dec 2026 18:51:26 +0000", 1798138286 - 20 * 86400, 0},
      {"Fri, 31 Dec 99 23:59:59 GMT", 946684799, 0},  // two-digit year below 50 is 20xx
      {"1 Jan 49 00:00:00 UT", 2493072000, 0},
      {"1 Jan 50 00:00:00 +0000", -631152000, 0},
      {"4 Mar 003 05:06:00 +0000", -2109005640, 0},  // three digits: + 1900
      {"29 Feb 2000 00:00:00 +0000", 951782400, 0},
      {"1 Jan 1970 00:00:00 +0000", 0, 0},
      {"31 Dec 1999 18:59:59 EST", 946684799, -300},
      {"31 Dec 1999 19:59:59 EDT", 946684799, -240},
      {"31 Dec 1999 15:59:59 PST", 946684799, -480},
      {"31 Dec 1999 23:59:59 Z", 946684799, 0},
      {"31 Dec 1999 23:59:59 A", 946684799, 0},      // military letters count as unknown
      {"31 Dec 1999 23:59:59", 946684799, 0},        // no zone
      {"31 Dec 1999 23:59:60 +0000", 946684799, 0},  // a leap second stays in its minute
      {"31 Dec 1999 23:59:59 -0000", 946684799, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    std::optional<mime_date_t> d = mime_date_parse(c.text);
    // Leaves the whole test at the first text that does not parse, since the lines below read
    // through d.
    ASSERT_TRUE(d.has_value());
    EXPECT_EQ(c.seconds, d->seconds);
    EXPECT_EQ(c.zone, d->zone);
  }
}

TEST(MimeDate, RefusesWhatIsNoDate) {
  // Many rows change one thing in a valid text, so the refusal points at that change: second 61
  // fails here while 23:59:60 parses above.
  static const char* const cases[] = {
      "",
      "yesterday",
      "Thu, 24 Dec 2026",                 // no time
      "Thu, 24 Foo 2026 18:51:26 +0000",  // no month
      "Thu, 30 Feb 2026 18:51:26 +0000",
      "Thu, 29 Feb 2100 18:51:26 +0000",  // 2100 is no leap year
      "Thu, 0 Dec 2026 18:51:26 +0000",
      "Thu, 24 Dec 2026 24:00:00 +0000",
      "Thu, 24 Dec 2026 18:60:00 +0000",
      "Thu, 24 Dec 2026 18:5:00 +0000",
      "Thu, 24 Dec 2026 18:51:61 +0000",
      "Thu, 24 Dec 2026 18:51:26 +0960",
      "Thu, 24 Dec 2026 18:51:26 +100",
      "Thu, 24 Dec 2026 18:51:26 CEST",  // an unknown zone name
      "Thu, 24 Dec 2026 18:51:26 +0000 garbage",
      "Foo, 24 Dec 2026 18:51:26 +0000",
      "Dec 24 18:51:26 2026",  // asctime order
      "24 Dec 1899 18:51:26 +0000",
  };
  for (const char* c : cases) {
    SCOPED_TRACE(c);
    EXPECT_FALSE(mime_date_parse(c).has_value());
  }
}

TEST(MimeDate, ReceivedDateIsAfterTheLastSemicolon) {
  // The value has two semicolons; cutting at the first would leave "with id x; Thu, ...", which is
  // no date.
  std::optional<mime_date_t> d = mime_received_date(
      "from a.example (a.example [192.0.2.1]) by b.example; with id x;"
      " Thu, 24 Dec 2026 19:51:26 +0100");
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(1798138286, d->seconds);
  EXPECT_EQ(60, d->zone);
  // Without a semicolon there is nothing to parse, even though the value is otherwise well formed.
  EXPECT_FALSE(mime_received_date("from a.example by b.example").has_value());
  EXPECT_FALSE(mime_received_date("from a; not a date").has_value());
}
