// imap_folder_commands.h - the commands that name folders: CREATE, DELETE, RENAME, SUBSCRIBE,
// UNSUBSCRIBE, LIST, LSUB, APPEND, COPY and MOVE (with UIDPLUS's answers) and the QUOTA
// commands, over an account's store; and the lookup of a folder by its name on the wire.
//
// Internal to the IMAP session. Each writes its untagged answers to out and returns the text
// of the tagged reply after the tag. INBOX is the site's inbox: it cannot be made, deleted,
// renamed or given messages; every other folder is the store's own.
#pragma once

#include <optional>
#include <string>

#include "imap_account.h"
#include "imap_command.h"
#include "imap_conn.h"
#include "imap_view.h"
#include "store.h"

// The reply to a message put into INBOX (APPEND, COPY, MOVE).
inline constexpr const char* IMAP_INBOX_REFUSES =
    "NO [CANNOT] the web inbox cannot receive messages";

// The folder a client names (modified UTF-7 on the wire), or the tagged reply that refuses it
// in *refusal: "NO [NONEXISTENT] ..." (or "NO [TRYCREATE] ..." with trycreate, for APPEND,
// COPY and MOVE), "NO [UNAVAILABLE] ..." when the store fails.
std::optional<store_folder> imap_folder_named(imap_store& store, const std::string& wire,
                                              bool trycreate, std::string* refusal);

std::string imap_create(imap_account_t& account, const imap_create_args_t& args);
std::string imap_delete(imap_account_t& account, const imap_mailbox_args_t& args);
std::string imap_rename(imap_account_t& account, const imap_rename_args_t& args);
std::string imap_subscribe(imap_account_t& account, const imap_mailbox_args_t& args, bool on);
std::string imap_list(imap_conn& out, imap_account_t& account, const imap_list_args_t& args,
                      bool lsub);
std::string imap_append(imap_account_t& account, const imap_append_args_t& args);
// COPY and MOVE of the messages the set names in the view's folder; MOVE announces its
// EXPUNGEs and removes the messages from the view.
std::string imap_copy(imap_conn& out, imap_view& view, imap_account_t& account,
                      const imap_copy_args_t& args, bool uid, bool move, bool read_only);
// GETQUOTA, GETQUOTAROOT and SETQUOTA: one quota root, "", over every folder but INBOX.
std::string imap_quota(imap_conn& out, imap_account_t& account, imap_cmd_e cmd,
                       const imap_mailbox_args_t& args);
