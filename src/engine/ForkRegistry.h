// Internal to the library; not installed. ForkRegistry lists every live
// engine for the pthread_atfork handlers it registers on first use: before
// a fork the forking thread takes every engine's locks in their order (and
// the semaphore table's), so the child inherits consistent data; after it
// the parent releases them, and the child gives each engine new locks and
// destroys every in-progress record, whose lead and waiters were other
// threads. docs/DESIGN.md says what a child may and may not count on.
//
// Thread safety: Register and Unregister may be called from any thread;
// the registry's mutex guards the list and is taken before any engine lock.
#ifndef DNSRESOLVER_SRC_ENGINE_FORKREGISTRY_H_
#define DNSRESOLVER_SRC_ENGINE_FORKREGISTRY_H_

namespace dnsresolver {

class Engine;

class ForkRegistry {
 public:
  // Lists `engine` (complete and usable); false when the fork handlers
  // cannot be registered, with nothing listed.
  static bool Register(Engine* engine);
  // Takes `engine` out of the list; no effect when it is not listed.
  static void Unregister(Engine* engine);

 private:
  static void Prepare();
  static void Parent();
  static void Child();
  // Takes `engine` out of the list. REQUIRES: the registry's mutex held (by
  // the caller, or by the fork handlers across a fork).
  static void Unlink(Engine* engine);
  // In a forked child: new locks and no in-progress record; without memory
  // for the locks, the owner goes direct from then on.
  static void ResetInChild(Engine* engine);
};

}  // namespace dnsresolver

#endif  // DNSRESOLVER_SRC_ENGINE_FORKREGISTRY_H_
