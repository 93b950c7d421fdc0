// threads.h - the register of worker-thread slots that bounds the connections served.
//
// The slots are grouped in pools, one for each service of the listener (POP3 first), each
// with a limit of its own: a pool's slots are reserved and its room made only for its own
// newcomers, while the stop of the daemon covers every pool.
//
// Only the listener thread reserves, gives back and reclaims slots, makes room and stops the
// workers; a worker touches only its own slot (found by its thread identity): it says whether
// it waits for its client or serves it, and marks the slot finished with thread_die. One lock
// guards every slot: the listener and the workers never see a slot half changed.
//
// A slot also holds its worker's connection descriptor while the connection is open, so that
// the listener can shut down a connection that waits for its client (to make room for a
// newcomer, or when the daemon stops) or reset one that is still busy when the stop's time is
// up. The worker gives the descriptor back (thread_drop_client, thread_die) before it closes
// it, so the listener never touches a descriptor that may have been reused.
//
// A worker that waits for its client may park its connection (thread_run_task): the register's
// idle loop holds it with its session and the thread goes; the slot stays taken, waiting (and
// evictable, as the worker said), until a thread of the loop takes the slot over and goes on.
#pragma once

#include <pthread.h>

#include <memory>
#include <vector>

#include "idle_loop.h"

// One slot: 0 free, 1 reserved or running, 2 finished (waiting to be joined).
struct thread_t {
  pthread_t pth{};
  pthread_attr_t att{};
  int active = 0;
  int fd = -1;                   // the worker's connection while it is open, else -1
  unsigned long long since = 0;  // when the connection came, as a count of connections
  bool waiting = false;          // the worker waits for its client (a command, a handshake)
  bool evictable = false;        // ... and may be closed to make room (it has not logged in)
  bool taken = false;            // the listener has shut the connection down
  bool parked = false;           // the idle loop holds the connection; no thread has the slot
  bool joinable = true;          // pth is the listener's to join (not a thread of the loop)
};

// Creates the register with one pool for each limit: pool i has limits[i] free slots (none
// when the limit is below 1). Called once, before any worker.
void thread_init_pools(const std::vector<int>& limits);

// Creates the register with one pool of n free slots: thread_init_pools({n}).
void thread_init(int n);

// Reserves the first free slot of the pool and gives its handle and (default, joinable)
// attributes; both null when every slot of the pool is taken, or there is no such pool. The
// caller creates the thread straight into the handle before it calls the register again.
void thread_get_free(pthread_t** t, pthread_attr_t** a, int pool = 0);

// Marks the slot whose thread is t finished; nothing when there is none. Called by a worker
// with its own identity. The slot forgets its connection.
void thread_die(pthread_t t);

// Joins and frees every finished slot.
void thread_clean();

// Frees the reserved slot whose handle is t, whose thread was never started.
void thread_notborn(pthread_t* t);

// ---- The connections of the slots. ----

// Listener: the reserved slot whose handle is t serves the connection fd, which came now; it
// counts as waiting for its client and evictable until its worker says otherwise.
void thread_set_client(pthread_t* t, int fd);

// Worker: it now waits for its client (evictable: it has not logged in, so the listener may
// close it to make room). False when the daemon is stopping: the worker ends its session
// instead of waiting. Without a slot (a worker run by a test) always true.
bool thread_wait_client(bool evictable);

// Worker: it now serves what its client sent. False when the listener has shut the connection
// down meanwhile (to make room, or for the stop): the worker ends without serving it.
bool thread_serve_client();

// Worker: it is about to close its connection; the listener no longer touches it.
void thread_drop_client();

// ---- Parking. ----

// The work of one connection, which its worker may park while it waits for its client.
class thread_task_t {
 public:
  virtual ~thread_task_t() = default;
  // Serves the connection until it ends (false: the task has closed it and marked its slot
  // finished) or it waits for its client (true: wait() says for what, until when).
  virtual bool step() = 0;
  virtual idle_wait_t wait() const = 0;
  // Whether the parked connection may be closed to make room (it has not logged in).
  virtual bool evictable() const = 0;
  // The task could not be parked: its next step waits for its client in its thread.
  virtual void wait_here() = 0;
};

// Worker: runs task until it ends, parking it whenever it waits for its client; once parked,
// this thread no longer has the slot (nor is it joined: it ends on its own) and the task goes
// on, when woken, in a thread of the idle loop. Without a slot or a loop (or while the daemon
// stops) the task waits in this thread.
void thread_run_task(std::unique_ptr<thread_task_t> task);

// Listener: the idle loop that parked connections go to; null: none. Set before the first
// worker starts; cleared (null) before the loop ends, once no worker runs.
void thread_use_idle_loop(idle_loop* loop);

// Worker: whether its connection could be parked now (it has a slot, there is a loop, the
// daemon is not stopping); when not, a session need not wait a while first.
bool thread_can_park();

// The connections parked now.
int thread_parked();

// Listener, with every slot of the pool taken: when a worker of the pool is already ending
// (it has let its connection go), waits at most a quarter of milliseconds for it. Otherwise, or if it
// does not finish in time, shuts down the connection of the pool's worker that waits for its
// client, has not logged in, and came first of those, then waits at most milliseconds for
// that worker to finish. True when it has (a thread_clean and
// thread_get_free then find its slot); false when no worker of the pool may be closed, or it
// has not finished in time.
bool thread_make_room(long milliseconds, int pool = 0);

// Listener, when the daemon stops: from now on no worker (of any pool) starts another command
// or waits for its client; the connections of the workers that wait stop receiving at once
// (they may still send a goodbye, then close).
void thread_stop_clients();

// Worker: whether the daemon is stopping (a wait that ended without a word from the client
// may have been ended for the stop).
bool thread_stopping();

// Listener: waits at most milliseconds until no worker is running. True when none is.
bool thread_wait_all(long milliseconds);

// Listener, when the stop's time is up: resets the connection of every worker still running
// (its client sees an error, never an orderly end). The number of such workers.
int thread_reset_clients();
