// imap_textsearch.h - text compared as SEARCH compares it: UTF-8 without regard to case
// (ASCII, and Unicode's simple case folding for the scripts in the table of the source file),
// the needle found in a text that comes piece by piece.
//
// Internal to the IMAP session. Pure values; each object belongs to one thread at a time.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// Folds UTF-8 text piece by piece: every character with a simple case folding is replaced by
// it; every other byte (invalid UTF-8 too) is kept, so that text in an unknown charset still
// matches itself.
class imap_folder {
 public:
  // Appends piece folded to out; a character cut at the end of piece waits for the next.
  void feed(std::string_view piece, std::string& out);
  // Appends what a cut character left, as written.
  void finish(std::string& out);

 private:
  std::string carry_;
};

// The whole text folded.
std::string imap_fold(std::string_view text);

// Appends bytes in no charset (an attachment's) with A-Z made a-z and every other byte kept:
// they hold no characters beyond ASCII to fold.
void imap_fold_ascii(std::string_view bytes, std::string& out);

// Looks for one needle in a folded text given piece by piece; linear in the text whatever the
// needle (glibc's memmem), with the last needle-length bytes kept so that a match across two
// pieces is found.
class imap_text_finder {
 public:
  explicit imap_text_finder(std::string_view needle);  // folded here

  // Whether the needle lies within text (folded) as a whole.
  bool in(std::string_view text) const;
  // Takes the next piece; true once the needle has been seen since reset.
  bool feed(std::string_view folded);
  bool found() const { return found_; }
  void reset();
  std::size_t needle_size() const { return needle_.size(); }

 private:
  std::string needle_;
  std::string tail_;
  bool found_ = false;
};
