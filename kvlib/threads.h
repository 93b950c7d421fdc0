// threads.h - the register of worker-thread slots that bounds the POP3 connections served.
//
// Only the listener thread reserves, gives back and reclaims slots; a worker touches the
// register once, through thread_die, to mark its own slot finished. One lock guards every
// slot: the listener and the workers never see a slot half changed.
#pragma once

#include <pthread.h>

// One slot: 0 free, 1 reserved or running, 2 finished (waiting to be joined).
struct thread_t {
  pthread_t pth{};
  pthread_attr_t att{};
  int active = 0;
};

// Creates the register with n free slots (none when n <= 0). Called once, before any worker.
void thread_init(int n);

// Reserves the first free slot and gives its handle and (default, joinable) attributes; both
// null when every slot is taken. The caller creates the thread straight into the handle
// before it calls the register again.
void thread_get_free(pthread_t** t, pthread_attr_t** a);

// Marks the slot whose thread is t finished; nothing when there is none. Called by a worker
// with its own identity.
void thread_die(pthread_t t);

// Joins and frees every finished slot.
void thread_clean();

// Frees the reserved slot whose handle is t, whose thread was never started.
void thread_notborn(pthread_t* t);
