// Resolutions through the DNS servers: the engine's channel, made and
// started on first use, and the two answer types' queries through it. In a
// build without c-ares the source cannot be chosen, and every entry here
// reports that it cannot resolve.
#include <new>

#include "Answers.h"
#include "Engine.h"
#include "Sources.h"
#include "SupportDefs.h"

#ifdef DNSRESOLVER_HAVE_CARES
#include "DnsChannel.h"
#endif

namespace dnsresolver {

int32_t Engine::FirstOfDnsAnswer(int32_t result, const HostAddressList& list, uint32_t* address) {
  if (result != 0) return result == B_NO_MEMORY ? TRY_AGAIN : result;
  if (list.count < 1) return NO_DATA;
  memcpy(address, list.addresses[0].bytes, sizeof *address);
  return 0;
}

int32_t Engine::ResolveFirstDirect(const char* name, uint32_t* address) {
  if (!ViaDnsServers()) return ResolveFirst(name, address);
  uint32_t ttl = 0;
  return ResolveFirstViaDns(NameKey(name, kKindFirstV4), address, &ttl);
}

int32_t Engine::ResolveAllDirect(const char* name, int family, HostAddressList* list) {
  if (!ViaDnsServers()) return ResolveAll(name, family, list);
  uint32_t ttl = 0;
  return ResolveAllViaDns(NameKey(name, KindOfFamily(family)), family, list, &ttl);
}

#ifdef DNSRESOLVER_HAVE_CARES

int32_t Engine::StartDnsServers() { return DnsServers() != nullptr ? 0 : DNSResolver::kNoMemory; }

DnsChannel* Engine::DnsServers() {
  // Acquire: a channel published started is used without the mutex.
  DnsChannel* channel = fChannel.load(std::memory_order_acquire);
  if (channel != nullptr) return channel;
  MutexLock hold(&fChannelMutex);
  channel = fChannel.load(std::memory_order_relaxed);
  if (channel != nullptr) return channel;
  channel = new (std::nothrow) DnsChannel();
  if (channel == nullptr) return nullptr;
  if (channel->Start() != 0) {
    delete channel;
    return nullptr;
  }
  fChannel.store(channel, std::memory_order_release);
  return channel;
}

void Engine::StopDnsServers() {
  MutexLock hold(&fChannelMutex);
  DnsChannel* channel = fChannel.exchange(nullptr, std::memory_order_acq_rel);
  delete channel;  // stops it: every query under way has had its completion
}

bool Engine::SubmitToDnsServers(DnsQuery* query) {
  DnsChannel* channel = DnsServers();
  return channel != nullptr && channel->Submit(query);
}

int32_t Engine::ResolveAllViaDns(const NameKey& key, int family, HostAddressList* list,
                                 uint32_t* ttl) {
  DnsChannel* channel = DnsServers();
  if (channel == nullptr) return TRY_AGAIN;
  int32_t seconds = kNoTtl;
  const int32_t result =
      ResolveBlocking(channel, key.name, family, list, &seconds, key.Kind() == kKindFirstV4);
  *ttl = TtlOfDnsAnswer(result, seconds);
  return result;
}

int32_t Engine::ResolveFirstViaDns(const NameKey& key, uint32_t* address, uint32_t* ttl) {
  HostAddressList list{};
  const int32_t result = ResolveAllViaDns(key, AF_INET, &list, ttl);
  return FirstOfDnsAnswer(result, list, address);
}

#else  // !DNSRESOLVER_HAVE_CARES

int32_t Engine::StartDnsServers() { return DNSResolver::kNoMemory; }
DnsChannel* Engine::DnsServers() { return nullptr; }
void Engine::StopDnsServers() {}
int32_t Engine::ResolveAllViaDns(const NameKey&, int, HostAddressList*, uint32_t*) {
  return TRY_AGAIN;
}
int32_t Engine::ResolveFirstViaDns(const NameKey&, uint32_t*, uint32_t*) { return TRY_AGAIN; }
bool Engine::SubmitToDnsServers(DnsQuery*) { return false; }

#endif

}  // namespace dnsresolver
