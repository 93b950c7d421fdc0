// account_lanes.h - the downloads of one sync round: several at once on records that share
// the engine's web login, each message prepared for the store beside its lane (which goes on
// with the next download meanwhile), and handed on in listing order as soon as it and every
// message before it are done.
//
// The downloads and the store's commits overlap: while the caller adds one run of finished
// messages (a flush and a transaction), the lanes go on with the next ones.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "account_site.h"
#include "popserver.h"
#include "store.h"

// The connection records that downloads run on: the engine's own, and beside it records that
// share its web login for one round, released when the object goes.
class account_lanes {
 public:
  account_lanes(const account_site_t* site, popstate_t* own, std::size_t n);
  ~account_lanes();
  account_lanes(const account_lanes&) = delete;
  account_lanes& operator=(const account_lanes&) = delete;

  std::size_t size() const { return lanes_.size(); }
  popstate_t* operator[](std::size_t k) const { return lanes_[k]; }

 private:
  const account_site_t* site_;
  std::vector<popstate_t*> lanes_;
};

// One message of a round: its site id and number in the listing, then the backend's code, why
// the download failed, or the message ready to be added (or why it is not).
struct account_download_t {
  std::string site_id;
  int msg = 0;
  bool read = false;  // shown as read on the site before its download: imported \Seen
  int code = 0;
  std::string cause;
  std::optional<store_new_message> ready;
  std::string why;
};

// Downloads and prepares the messages of todo on the lanes, one lane each at a time, and calls
// add from the calling thread with every run of finished messages, in todo's order, each message
// once. Once stop returns true (asked by each lane before it starts a message) no more are
// started; the ones under way are finished and handed on, the rest are left out. Every lane is
// back when it returns.
void account_download_all(const popserver_functions_t* f, const account_lanes& lanes,
                          imap_store& store, std::vector<account_download_t>& todo,
                          const std::function<bool()>& stop,
                          const std::function<void(std::span<const account_download_t>)>& add);
