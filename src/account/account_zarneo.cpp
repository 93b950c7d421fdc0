// account_zarneo.cpp - the Zarneo backend's operations for the IMAP side's engines.
#include "account_site.h"
#include "libhttp.h"
#include "zarneo_engine.h"

namespace {

// RETR for the store: the answer's text without the line end that a POP3 answer adds to a
// message whose last line has none, so that the message is kept as the site holds it. A
// failure is left to the engine's line of the failed import, which names its cause.
int zarneo_retr_as_stored(popstate_t* p, int msg, std::optional<std::string>& piece, asyncop_t* a) {
  if (a->state == ASYNCOP_NEW) http_take_failure();  // a cause left from before is not its own
  const int code = zarneo_retr(p, msg, piece, a);
  if (code == POPSERVER_END_OF_STREAM && piece && zarneo_other(p)->stream.end_added &&
      piece->ends_with("\r\n"))
    piece->resize(piece->size() - 2);
  return code;
}

// The backend's operations, with its RETR as the store takes it.
const popserver_functions_t zarneo_store_functions = [] {
  popserver_functions_t f = zarneo_functions;
  f.retr = zarneo_retr_as_stored;
  return f;
}();

}  // namespace

const account_site_t account_zarneo_site = {
    &zarneo_store_functions, zarneo_relist,        zarneo_delete_sites,
    zarneo_account_name,     zarneo_share_login,   zarneo_cache_holds,
    zarneo_login_refused,    zarneo_fresh_login,
};
