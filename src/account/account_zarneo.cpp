// account_zarneo.cpp - the Zarneo backend's operations for the IMAP side's engines.
#include "account_site.h"
#include "zarneo_engine.h"

const account_site_t account_zarneo_site = {
    &zarneo_functions, zarneo_relist, zarneo_delete_sites, zarneo_account_name, zarneo_share_login,
};
