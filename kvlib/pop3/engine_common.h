// engine_common.h - RSET and DELE on the message table's deletion marks, for any backend.
#pragma once

#include "popstate.h"

// Clears every deletion mark. Returns 0.
int common_rset(popstate_t* p);

// Marks message msg (1-based) for deletion. Returns 0, or 5 when there is no such message.
int common_dele(popstate_t* p, int msg);
