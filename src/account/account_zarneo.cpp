// account_zarneo.cpp - the Zarneo backend's operations for the IMAP side's engines.
#include "account_site.h"
#include "zarneo_engine.h"

namespace {

std::string zarneo_account_name(popstate_t* p) {
  const zarneo_other_t* o = zarneo_other(p);
  const zarneo_domain_t* d = o->domain != nullptr ? o->domain : &zarneo_domain[0];
  return p->username.value_or("") + "@" + d->domainname;
}

}  // namespace

const account_site_t account_zarneo_site = {
    &zarneo_functions,  zarneo_relist,      zarneo_delete_sites,  zarneo_account_name,
    zarneo_share_login, zarneo_cache_holds, zarneo_login_refused, zarneo_fresh_login,
};
