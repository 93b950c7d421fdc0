// mime_date.h - the date of an RFC 5322 header field (Date:, the end of a Received: line) as a
// point in time and the zone it was written in, for IMAP's INTERNALDATE.
//
// Pure functions; any thread may call them.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

struct mime_date_t {
  std::int64_t seconds = 0;  // since the epoch, UTC
  int zone = 0;              // minutes east of UTC that the date was written in
};

// Parses an RFC 5322 date-time, the obsolete forms of its section 4.3 included: comments and
// folding anywhere between the items, no day of the week, no seconds, two- and three-digit
// years, the zone names UT, GMT and those of North America, and military letters (taken as
// -0000, as the RFC advises). A missing zone counts as +0000. nullopt when the text is no date
// or names an impossible one (30 February, hour 24, minute 60, zone +0960).
std::optional<mime_date_t> mime_date_parse(std::string_view text);

// The date of a Received: field's value: what follows its last ";". nullopt when there is none
// or it is no date.
std::optional<mime_date_t> mime_received_date(std::string_view value);
