// Counting semaphores named by sem_id, kept in one process-wide table.
//
// Slots are static storage and are never freed, and every id carries the
// slot's generation: an operation on a deleted, reused or never-created id
// returns B_BAD_SEM_ID and touches nothing. A semaphore may therefore be
// deleted while the thread that released it is still returning from
// release_sem. Deleting a semaphore wakes its blocked waiters, whose
// acquire_sem then returns B_BAD_SEM_ID.
//
// All functions are thread-safe. create_sem and delete_sem serialise on the
// table; acquire/release touch only their own slot.
#ifndef DNSRESOLVER_PLATFORM_SEMAPHORE_H_
#define DNSRESOLVER_PLATFORM_SEMAPHORE_H_

#include "SupportDefs.h"

// Most semaphores the table can ever hold at once.
constexpr int32 kSemTableSlots = 16384;

// A new semaphore with `count` units (negative counts as 0). `name` is
// accepted for compatibility and ignored. Returns its id (>= 0), or
// B_NO_MORE_SEMS when as many semaphores exist as the capacity allows.
DNSRESOLVER_EXPORT sem_id create_sem(int32 count, const char* name);

// Blocks until a unit is available and takes it. B_OK, or B_BAD_SEM_ID.
DNSRESOLVER_EXPORT status_t acquire_sem(sem_id id);

// Adds one unit, waking one blocked waiter. B_OK, or B_BAD_SEM_ID.
DNSRESOLVER_EXPORT status_t release_sem(sem_id id);

// Destroys the semaphore. B_OK, or B_BAD_SEM_ID.
DNSRESOLVER_EXPORT status_t delete_sem(sem_id id);

// Sets how many semaphores may exist at once, clamped to 0 .. kSemTableSlots
// (the default). Lowering it below the live count deletes nothing; creation
// fails until enough are deleted. Meant for tests of exhaustion.
DNSRESOLVER_EXPORT void set_sem_capacity(int32 capacity);

// Number of semaphores that exist now.
DNSRESOLVER_EXPORT int32 count_sems();

#endif  // DNSRESOLVER_PLATFORM_SEMAPHORE_H_
