// Counting semaphores named by sem_id, kept in one process-wide table.
//
// The table grows with demand in fixed-size chunks that are never moved or
// freed, so a slot's memory stays valid for the life of the process, and
// acquire/release find a semaphore by its id without taking any table lock.
// Every id carries its slot's generation: an operation on a deleted or
// never-created id returns B_BAD_SEM_ID and touches no live semaphore (for
// as long as the id is not handed out again, see below). A
// semaphore may therefore be deleted while the thread that released it is
// still returning from release_sem. Deleting a semaphore wakes its blocked
// waiters, whose acquire then returns B_BAD_SEM_ID.
//
// Slots of deleted semaphores are reused oldest first, and only while more
// than 64 wait: while memory lasts, an id is not handed out again before
// 32 768 other semaphores have been deleted after it.
//
// All functions are thread-safe. create_sem and delete_sem serialise on the
// table's free list; acquire and release touch only their own slot.
#ifndef DNSRESOLVER_PLATFORM_SEMAPHORE_H_
#define DNSRESOLVER_PLATFORM_SEMAPHORE_H_

#include "SupportDefs.h"

// Most semaphores that can exist at once: the number of slot indexes an id
// can name (4 194 304, 24 bytes each). Short of that, creation fails only
// when memory runs out.
constexpr int32 kSemTableSlots = int32{1} << 22;

// A new semaphore with `count` units (negative counts as 0). `name` is
// accepted for compatibility and ignored. Returns its id (>= 0), or
// B_NO_MORE_SEMS when the table needs a new chunk and it cannot be
// allocated, when kSemTableSlots semaphores exist, or when the test capacity
// below is reached.
[[nodiscard]] sem_id create_sem(int32 count, const char* name);

// Blocks until a unit is available and takes it. B_OK, or B_BAD_SEM_ID (also
// when the semaphore is deleted while the caller waits).
[[nodiscard]] status_t acquire_sem(sem_id id);

// As acquire_sem, but gives up once `timeout_us` microseconds of the
// monotonic clock have passed without a unit; 0 or less only takes a unit
// that is available now. B_OK when a unit was taken, B_TIMED_OUT when none
// came in time, B_BAD_SEM_ID when the id is invalid or the semaphore is
// deleted while the caller waits. No unit is lost to a timeout: a waiter
// whose time runs out as a release arrives either takes that unit (B_OK) or
// leaves it for another acquirer.
[[nodiscard]] status_t acquire_sem_timeout(sem_id id, int64 timeout_us);

// Adds one unit (the count saturates at INT32_MAX), waking one blocked
// waiter. B_OK, or B_BAD_SEM_ID.
status_t release_sem(sem_id id);

// Adds `count` units at once (the count saturates at INT32_MAX; 0 or less
// does nothing) and wakes up to `count` blocked waiters in one call, so a
// crowd is released together rather than one after another. B_OK, or
// B_BAD_SEM_ID.
status_t release_sem_count(sem_id id, int32 count);

// Destroys the semaphore and wakes all its waiters. B_OK, or B_BAD_SEM_ID.
status_t delete_sem(sem_id id);

// For a process's fork handlers: prepare takes the table's lock (after any
// lock under which semaphores are created or deleted); release, run in the
// parent and in the child by the thread that forked, gives it back. With
// the lock held across the fork the child's table is consistent; acquire and
// release take no table lock, so they never block on it.
void sem_table_fork_prepare();
void sem_table_fork_release();

// ---- Test seams. Nothing in the library calls these; they exist for tests
// of exhaustion and of leaks, and are kept together here so that they can
// leave the exported surface in one move.

// Sets how many semaphores may exist at once, clamped to 0 .. kSemTableSlots
// (the default). Lowering it below the live count deletes nothing; creation
// fails until enough are deleted.
void set_sem_capacity(int32 capacity);

// Number of semaphores that exist now.
int32 count_sems();

#endif  // DNSRESOLVER_PLATFORM_SEMAPHORE_H_
