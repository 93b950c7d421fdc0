// zarneo_text.h - the webmail backend's text work that needs no network: form encoding, size
// and UIDL items, session ids, the UIDLs shown to clients, listing lines.
//
// Pure functions on their arguments; any thread may call them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "popserver.h"
#include "popstate.h"

// A configuration format (checked when the file was loaded) filled printf-style, as the HTTP
// client fills page paths.
std::string format_text(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// The text as a browser encodes a form value: letters, digits and "*-._" stay, a blank
// becomes "+", every other byte "%XX" (upper-case hex).
std::string form_encode(std::string_view s);

// Size of a size item: its first run of digits plus 2, times 1024 when the item holds "KB"
// (any case). Clamped to INT_MAX. Nothing when the item has no digits.
std::optional<int> parse_size(const char* item);

// A size item as the listing shows it: the first number in it, with a decimal part after a
// "." (KB and MB only), and the unit word right after it (blanks between allowed, any case):
// none, "B" or "bytes" for bytes, "K", "KB" or "KiB", "M", "MB" or "MiB". Nothing when the
// item has no number, the unit is another word, or the number cannot be read for sure (a ","
// before further digits, more than three decimals, more than twelve digits).
struct listed_size_t {
  std::string number;  // as shown: "900", "1.2"
  size_unit_e unit = size_unit_e::bytes;
};
std::optional<listed_size_t> parse_listed_size(const char* item);

// The lengths in bytes that agree with a listed size, both ends included: exactly the number
// of bytes; for KB and MB (of 1024 and 1024 * 1024 bytes), with s one step of the last digit
// shown, every length from half a step below the number up to less than one step above it, so
// that a size rounded down and one rounded to the nearest both agree ("3 KB": 2560 to 4095;
// "1.2 MB": from 1.15 MB to under 1.3 MB). Nothing when the listing showed no size.
struct length_range_t {
  std::uint64_t low = 0;
  std::uint64_t high = 0;
};
std::optional<length_range_t> listed_lengths(const mail_msg_t& m);

// The listed size as the listing showed it, for the log: "900", "3 KB", "1.2 MB".
std::string listed_size_text(const mail_msg_t& m);

// UIDL of a UIDL item: the match of uidlregex without its first seven characters and its last
// one. Nothing when there is no match or the match leaves no room for a UIDL.
std::optional<std::string> parse_uidl(const char* item, const char* uidlregex);

// Web session id in a login answer: the match of cgiurl followed by idregex, without the CGI
// path, the four characters after it and the match's last character. Nothing when there is no
// match or the id would be empty.
std::optional<std::string> parse_session_id(const char* page, const char* cgiurl,
                                            const char* idregex);

// Decimal digits of n: 1 for 0, 1 and negative numbers.
int digit_count(long n);

// The UIDL shown to a client for a site's message id: 1 to 70 characters from 0x21 to 0x7E.
// Bytes in that range but "%" stay; every other byte (and "%") becomes "%XX" (upper-case hex).
// An id that would then be empty or longer than 70 characters is shown as "%%" and the 64-bit
// FNV-1a digest of the id in hex, which no escaped id can look like (escaping never writes
// "%%"). The same id always shows the same UIDL, whatever the message's number.
std::string uidl_shown(std::string_view site_id);

// Widths and lines of the LIST and UIDL listings ("%d %d\r\n", "%d %s\r\n", "%d 0\r\n"); the
// UIDL listing shows uidl_shown of each message's id.
int size_counter(const mail_msg_t* t);
int uidl_counter(const mail_msg_t* t);
void size_printer(char* s_ans, int nbytes, int msg, const mail_msg_t* t);
void uidl_printer(char* s_ans, int nbytes, int msg, const mail_msg_t* t);

// The multi-line listing of every message not marked for deletion, lines separated by CR LF,
// the last one without it; empty for an empty mailbox.
std::string get_data(const popstate_t* p, int (*counter)(const mail_msg_t*),
                     void (*printer)(char*, int, int, const mail_msg_t*));
