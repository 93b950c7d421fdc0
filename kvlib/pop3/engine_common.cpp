// engine_common.cpp - generic RSET and DELE on the deletion marks of the message table.
#include "engine_common.h"

#include "log.h"

int common_rset(popstate_t* p) {
  if (p == nullptr) KV_FATAL("INTERNAL", "Internal: invalid mailbox state\n");
  for (mail_msg_t& m : p->msg_list) m.flags = static_cast<char>(m.flags & ~1);
  return 0;
}

int common_dele(popstate_t* p, int msg) {
  if (p == nullptr) KV_FATAL("INTERNAL", "Internal: invalid mailbox state\n");
  // RFC 1939: a message marked for deletion may not be referred to again until RSET.
  if (msg < 1 || msg > p->num_msgs() ||
      (p->msg_list[static_cast<std::size_t>(msg - 1)].flags & 1)) {
    KV_INFO("INTERNAL", "No such message\n");
    return POPSERVER_NO_SUCH_MESSAGE;
  }
  p->msg_list[static_cast<std::size_t>(msg - 1)].flags |= 1;
  return 0;
}
