// imap_output.h - renders values for IMAP responses: strings as atoms, quoted strings or
// literals, NIL, flag lists and dates; decodes the Base64 of AUTHENTICATE.
//
// Pure functions: any thread may call them.
#pragma once

#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "imap_command.h"

// Quoted strings longer than this are sent as literals.
constexpr std::size_t IMAP_QUOTED_MAX = 1024;

// s as a quoted string, or as a literal ("{n}\r\n" and the bytes) when it holds CR, LF, NUL or
// 8-bit bytes or is longer than IMAP_QUOTED_MAX.
std::string imap_quote(std::string_view s);

// s as an atom when it is one (and not empty), else as imap_quote gives it.
std::string imap_astring(std::string_view s);

// NIL when s is missing, else imap_quote(*s).
std::string imap_nstring(std::optional<std::string_view> s);

// "(\Seen $Forwarded)": the flags in the order given, separated by one space.
std::string imap_flag_list(const std::vector<std::string>& flags);

// The INTERNALDATE of t in a zone zone_minutes east of UTC, quotes included:
// "\"17-Jul-1996 02:44:25 -0700\"". zone_minutes must be within +-1439.
std::string imap_internaldate(std::time_t t, int zone_minutes);

// The moment a date-time stands for, in seconds since 1970 UTC.
std::time_t imap_datetime_to_time(const imap_datetime_t& t);

// The date (in UTC) of a moment, as SEARCH compares dates; the caller shifts t by the zone
// it wants the date in.
imap_date_t imap_date_of(std::time_t t);

// The bytes of a Base64 text (RFC 4648 alphabet, padding required); nothing when it is not
// Base64. An empty text gives an empty result.
std::optional<std::string> imap_base64_decode(std::string_view text);
