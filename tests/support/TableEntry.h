// A record for NameTable tests: a name, the chain link and the hash the table
// files it under, with the Links type the table reads them through.
#ifndef DNSRESOLVER_TESTS_SUPPORT_TABLEENTRY_H_
#define DNSRESOLVER_TESTS_SUPPORT_TABLEENTRY_H_

#include <string>

#include "NameTable.h"
#include "SupportDefs.h"

// The engine's index types, for the tests that drive them directly.
using namespace dnsresolver;

struct TableEntry {
  std::string name;
  TableEntry* next = nullptr;
  uint32 hash = 0;
};

struct TableEntryLinks {
  static TableEntry*& Next(TableEntry* e) { return e->next; }
  static uint32& Hash(TableEntry* e) { return e->hash; }
  static bool NameIs(const TableEntry* e, const NameKey& key) {
    return e->name.size() == key.length && e->name.compare(0, e->name.size(), key.name) == 0;
  }
};

#endif  // DNSRESOLVER_TESTS_SUPPORT_TABLEENTRY_H_
