// imap_seqset.cpp - sequence sets against the numbers in use.
#include <algorithm>

#include "imap_command.h"

// Turns a set into sorted, disjoint ranges within 1..star. With star 6, "5:2,4:*" gives 2-5 and
// 4-6, merged to 2-6.
std::vector<imap_range_t> imap_seqset_resolve(const imap_seqset_t& set, std::uint32_t star,
                                              bool* beyond) {
  std::vector<imap_range_t> out;
  bool over = false;
  for (const imap_seq_range_t& r : set.ranges) {
    std::uint32_t a = r.lo == IMAP_STAR ? star : r.lo;
    std::uint32_t b = r.hi == IMAP_STAR ? star : r.hi;
    if (a > b) std::swap(a, b);
    if (b > star) {
      over = true;
      b = star;
    }
    // With star 0, "*" becomes 0:0; raising a to 1 makes the range empty, so it is dropped.
    if (a == 0) a = 1;
    if (a <= b) out.push_back({a, b});
  }
  std::sort(out.begin(), out.end(),
            [](const imap_range_t& x, const imap_range_t& y) { return x.first < y.first; });
  std::vector<imap_range_t> merged;
  for (const imap_range_t& r : out) {
    // Adjacent ranges join too. The sum is 64-bit so that the largest 32-bit number plus one does
    // not wrap to 0.
    if (!merged.empty() && r.first <= merged.back().last + std::uint64_t{1})
      merged.back().last = std::max(merged.back().last, r.last);
    else
      merged.push_back(r);
  }
  if (beyond != nullptr) *beyond = over;
  return merged;
}

// Tests one number without building the merged list; ranges are not clipped to star here.
bool imap_seqset_contains(const imap_seqset_t& set, std::uint32_t n, std::uint32_t star) {
  for (const imap_seq_range_t& r : set.ranges) {
    std::uint32_t a = r.lo == IMAP_STAR ? star : r.lo;
    std::uint32_t b = r.hi == IMAP_STAR ? star : r.hi;
    if (a > b) std::swap(a, b);
    if (n >= a && n <= b) return true;
  }
  return false;
}
