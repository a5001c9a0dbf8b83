// Model-based fuzzing of the containers: a random sequence of adds, removes,
// sorts, searches and evictions on BList, the two cache lists, the
// resolver's name table and age heap, and DList, each checked against a
// std:: model after every step. Any disagreement
// aborts, which libFuzzer reports with the input that caused it.
//
// Input: a stream of operation bytes and their arguments, consumed by
// FuzzedDataProvider until it runs dry.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include "AgeHeap.h"
#include "BList.h"
#include "CacheTables.h"
#include "DList.h"
#include "HostInfoItem.h"
#include "HostInfoList.h"
#include "HostNameList.h"
#include "NameHash.h"
#include "NameTable.h"

using namespace dnsresolver;  // the engine's types

namespace {

constexpr size_t kMaxItems = 200;

[[noreturn]] void Mismatch(const char* what) {
  std::fprintf(stderr, "container and model disagree: %s\n", what);
  std::abort();
}

void Check(bool ok, const char* what) {
  if (!ok) Mismatch(what);
}

// ---- BList of pointers to ints, against std::vector ----------------------

int CompareInts(const void* a, const void* b) {
  int x = **static_cast<int* const*>(a);
  int y = **static_cast<int* const*>(b);
  return (x > y) - (x < y);
}

struct BListModel {
  BList list{1};  // step 1: every add reallocates
  std::vector<void*> model;
  std::vector<std::unique_ptr<int>> values;  // owns what the pointers point at

  void* NewValue(int v) {
    values.push_back(std::make_unique<int>(v));
    return values.back().get();
  }

  void Verify() const {
    Check(list.CountItems() == static_cast<int32>(model.size()), "BList count");
    Check(list.IsEmpty() == model.empty(), "BList IsEmpty");
    for (size_t i = 0; i < model.size(); ++i) Check(list.ItemAt(i) == model[i], "BList slot");
    Check(list.ItemAt(-1) == nullptr && list.ItemAt(list.CountItems()) == nullptr,
          "BList ItemAt out of range");
  }

  void Step(FuzzedDataProvider& in) {
    switch (in.ConsumeIntegralInRange(0, 5)) {
      case 0: {  // add a new value, or a pointer already listed
        if (model.size() >= kMaxItems) break;
        void* item = (!model.empty() && in.ConsumeBool())
                         ? model[in.ConsumeIntegralInRange<size_t>(0, model.size() - 1)]
                         : NewValue(in.ConsumeIntegralInRange(-8, 8));
        if (list.AddItem(item)) model.push_back(item);
        break;
      }
      case 1: {  // remove by index, in range or not
        int32 index = in.ConsumeIntegralInRange<int32>(-2, static_cast<int32>(model.size()) + 1);
        void* removed = list.RemoveItem(index);
        if (index >= 0 && index < static_cast<int32>(model.size())) {
          Check(removed == model[index], "BList RemoveItem(index) result");
          model.erase(model.begin() + index);
        } else {
          Check(removed == nullptr, "BList RemoveItem(bad index) result");
        }
        break;
      }
      case 2: {  // remove by pointer: the first slot holding it
        if (values.empty()) break;
        void* item = values[in.ConsumeIntegralInRange<size_t>(0, values.size() - 1)].get();
        auto it = std::find(model.begin(), model.end(), item);
        Check(list.RemoveItem(item) == (it != model.end()), "BList RemoveItem(item) result");
        if (it != model.end()) model.erase(it);
        break;
      }
      case 3: {  // IndexOf
        if (values.empty()) break;
        void* item = values[in.ConsumeIntegralInRange<size_t>(0, values.size() - 1)].get();
        auto it = std::find(model.begin(), model.end(), item);
        int32 expected = it == model.end() ? -1 : static_cast<int32>(it - model.begin());
        Check(list.IndexOf(item) == expected, "BList IndexOf");
        break;
      }
      case 4: {  // sort: ordered, and a permutation of what was there
        list.SortItems(CompareInts);
        std::vector<void*> sorted(list.Items(), list.Items() + list.CountItems());
        Check(std::is_sorted(sorted.begin(), sorted.end(),
                             [](void* a, void* b) { return CompareInts(&a, &b) < 0; }),
              "BList SortItems order");
        std::vector<void*> a = sorted, b = model;
        std::sort(a.begin(), a.end());
        std::sort(b.begin(), b.end());
        Check(a == b, "BList SortItems permutation");
        model = sorted;
        break;
      }
      case 5: {  // sort a fresh list that is sorted or nearly sorted
        std::vector<void*> items = model;
        std::sort(items.begin(), items.end(),
                  [](void* a, void* b) { return CompareInts(&a, &b) < 0; });
        if (items.size() > 1 && in.ConsumeBool()) {
          std::swap(items[in.ConsumeIntegralInRange<size_t>(0, items.size() - 1)],
                    items[in.ConsumeIntegralInRange<size_t>(0, items.size() - 1)]);
        }
        BList fresh(in.ConsumeIntegralInRange(1, 25));
        for (void* item : items) Check(fresh.AddItem(item), "BList AddItem");
        fresh.SortItems(CompareInts);
        std::stable_sort(items.begin(), items.end(),
                         [](void* a, void* b) { return CompareInts(&a, &b) < 0; });
        for (size_t i = 0; i < items.size(); ++i) {
          Check(*static_cast<int*>(fresh.ItemAt(i)) == *static_cast<int*>(items[i]),
                "BList SortItems of a nearly sorted list");
        }
        break;
      }
    }
    Verify();
  }
};

// ---- the cache's two lists, against a vector of records ------------------

// A host name: up to 48 bytes, cut at the first NUL, so both short (inline)
// and long (allocated) names occur.
std::string NameFrom(FuzzedDataProvider& in) { return in.ConsumeRandomLengthString(48).c_str(); }

// Draws an operation from 0 to lastOp and runs it when it is one that every
// cache model has: 0 or 1 an insert, 2 a find, 3 a touch. Returns the draw
// when it is the model's own operation to run (4 and up), else -1.
template <typename Model>
int CommonStep(Model& model, FuzzedDataProvider& in, int lastOp) {
  const int op = in.ConsumeIntegralInRange(0, lastOp);
  switch (op) {
    case 0:
    case 1:
      model.Insert(in);
      return -1;
    case 2:
      model.Find(in);
      return -1;
    case 3:
      model.Touch(in);
      return -1;
    default:
      return op;
  }
}

struct CacheModel {
  struct Entry {
    std::string name;
    uint32 address;
    int64 stamp;
    HostInfoItem* record;
  };
  // The age list owns the records and the name index only points at them, so
  // the index is declared last and destroyed first.
  HostInfoList ages;
  HostNameList names{4};
  std::vector<Entry> model;  // in age-list order
  bool namesSorted = true;
  bool agesSorted = true;

  void Verify() const {
    Check(ages.CountItems() == static_cast<int32>(model.size()), "age list count");
    Check(names.CountItems() == static_cast<int32>(model.size()), "name index count");
    for (size_t i = 0; i < model.size(); ++i) {
      const HostInfoItem* r = ages.HostAt(i);
      Check(r == model[i].record, "age list slot");
      Check(model[i].name == r->HostName(), "record name");
      Check(r->IPAddress() == model[i].address && r->TimeStamp() == model[i].stamp,
            "record fields");
      Check(names.IndexOf(model[i].record) >= 0, "record missing from the name index");
    }
    if (namesSorted) {
      for (int32 i = 1; i < names.CountItems(); ++i) {
        Check(strcmp(names.HostAt(i - 1)->HostName(), names.HostAt(i)->HostName()) <= 0,
              "name index order");
      }
    }
  }

  void Insert(FuzzedDataProvider& in) {
    if (model.size() >= kMaxItems) return;
    std::string name = NameFrom(in);
    uint32 address = in.ConsumeIntegralInRange<uint32>(0, 15);
    auto* record = new HostInfoItem(name.c_str(), address);
    Check(record->MemOK(), "HostInfoItem name copy");
    record->TimeStamp(in.ConsumeIntegralInRange<int64>(0, 20));
    // As the resolver inserts: append to both lists, then sort the index.
    Check(ages.AddItem(record), "age list AddItem");
    Check(names.AddItem(record), "name index AddItem");
    names.Sort();
    model.push_back({name, address, record->TimeStamp(), record});
    agesSorted = false;
  }

  void SortAges() {
    ages.Sort();
    for (int32 i = 1; i < ages.CountItems(); ++i) {
      Check(ages.HostAt(i - 1)->TimeStamp() >= ages.HostAt(i)->TimeStamp(), "age order");
    }
    std::vector<Entry> reordered;
    for (int32 i = 0; i < ages.CountItems(); ++i) {
      auto it = std::find_if(model.begin(), model.end(),
                             [&](const Entry& e) { return e.record == ages.HostAt(i); });
      Check(it != model.end(), "age sort lost a record");
      reordered.push_back(*it);
    }
    Check(reordered.size() == model.size(), "age sort count");
    model = reordered;
    agesSorted = true;
  }

  // The resolver's eviction step: drop the oldest from both lists.
  void Evict() {
    if (model.empty()) return;
    if (!agesSorted) SortAges();
    int32 last = ages.CountItems() - 1;
    HostInfoItem* oldest = ages.HostAt(last);
    int64 minStamp = model.front().stamp;
    for (const Entry& e : model) minStamp = std::min(minStamp, e.stamp);
    Check(oldest->TimeStamp() == minStamp, "eviction takes a record that is not the oldest");
    Check(ages.RemoveItem(last) == oldest, "age list RemoveItem(index)");
    Check(names.RemoveItem(static_cast<void*>(oldest)), "name index RemoveItem(item)");
    delete oldest;
    model.pop_back();
  }

  void Find(FuzzedDataProvider& in) {
    std::string name = (!model.empty() && in.ConsumeBool())
                           ? model[in.ConsumeIntegralInRange<size_t>(0, model.size() - 1)].name
                           : NameFrom(in);
    bool present =
        std::any_of(model.begin(), model.end(), [&](const Entry& e) { return e.name == name; });
    int32 at = names.FindHostName(name.c_str());
    if (present) {
      Check(at >= 0 && name == names.HostAt(at)->HostName(), "FindHostName missed a name");
    } else {
      Check(at == -1, "FindHostName found an absent name");
    }
    uint32 address = in.ConsumeIntegralInRange<uint32>(0, 15);
    auto it = std::find_if(model.begin(), model.end(),
                           [&](const Entry& e) { return e.address == address; });
    Check(ages.FindIP(address) == (it == model.end() ? -1 : static_cast<int32>(it - model.begin())),
          "FindIP");
  }

  void Touch(FuzzedDataProvider& in) {  // a hit refreshes a stamp; no re-sort
    if (model.empty()) return;
    Entry& e = model[in.ConsumeIntegralInRange<size_t>(0, model.size() - 1)];
    e.stamp = in.ConsumeIntegralInRange<int64>(0, 40);
    e.record->TimeStamp(e.stamp);
    agesSorted = false;
  }

  // A limit change: evict while the count is over the new limit.
  void Trim(FuzzedDataProvider& in) {
    size_t limit = in.ConsumeIntegralInRange<size_t>(1, kMaxItems);
    SortAges();
    while (model.size() > limit) Evict();
  }

  void Step(FuzzedDataProvider& in) {
    switch (CommonStep(*this, in, 5)) {
      case 4:
        if (in.ConsumeBool()) {
          SortAges();
        } else {
          Evict();
        }
        break;
      case 5:
        Trim(in);
        break;
    }
    Verify();
  }
};

// ---- the resolver's cache indexes, against a vector of records -----------

// The name table with two buckets per segment, so that splits, split rounds
// and directory growth all happen at fuzzing sizes.
class SmallHostTable : public NameTable<CacheRecord, CacheRecordLinks, 1> {};

struct IndexModel {
  // Both hold the same records, which the model owns.
  SmallHostTable table;
  AgeHeap heap;
  std::vector<CacheRecord*> model;
  int64 clock = 100;  // moves forward only: then every eviction is exact

  IndexModel() { Check(table.Init(), "NameTable Init"); }
  ~IndexModel() {
    for (CacheRecord* r : model) delete r;
  }

  void Verify() const {
    Check(table.Count() == static_cast<int32>(model.size()), "table count");
    Check(heap.Count() == static_cast<int32>(model.size()), "heap count");
    Check(static_cast<uint32>(table.Count()) <= table.BucketCount(), "table load above one");
    for (CacheRecord* r : model) {
      Check(table.Contains(r), "table lost a record");
      const CacheRecord* found = table.Find(NameKey(r->HostName()));
      Check(found != nullptr && strcmp(found->HostName(), r->HostName()) == 0,
            "a record is not found by its name");
    }
    for (int32 i = 1; i < heap.Count(); ++i) {
      Check(heap.QueueStampAt((i - 1) / 2) <= heap.QueueStampAt(i), "heap order");
    }
  }

  void Insert(FuzzedDataProvider& in) {
    if (model.size() >= kMaxItems) return;
    std::string name = NameFrom(in);
    auto* record = CacheRecord::Create(name.c_str(), 0);
    Check(record != nullptr, "CacheRecord name copy");
    record->TimeStamp(clock);
    Check(heap.Push(record), "AgeHeap Push");
    table.Insert(record, NameKey(record->HostName()).hash);
    model.push_back(record);
  }

  void Find(FuzzedDataProvider& in) {
    std::string name =
        (!model.empty() && in.ConsumeBool())
            ? model[in.ConsumeIntegralInRange<size_t>(0, model.size() - 1)]->HostName()
            : NameFrom(in);
    bool present = std::any_of(model.begin(), model.end(),
                               [&](const CacheRecord* r) { return name == r->HostName(); });
    const CacheRecord* found = table.Find(NameKey(name.c_str()));
    Check(present == (found != nullptr), "NameTable Find presence");
    Check(found == nullptr || name == found->HostName(), "NameTable Find returned another name");
  }

  void Touch(FuzzedDataProvider& in) {  // a hit: the stamp moves, the heap does not
    if (model.empty()) return;
    clock += in.ConsumeIntegralInRange<int64>(0, 3);
    model[in.ConsumeIntegralInRange<size_t>(0, model.size() - 1)]->TimeStamp(clock);
  }

  void Evict() {
    if (model.empty()) return;
    CacheRecord* oldest = heap.PopOldest();
    int64 minStamp = INT64_MAX;
    for (const CacheRecord* r : model) minStamp = std::min(minStamp, r->TimeStamp());
    Check(oldest != nullptr && oldest->TimeStamp() == minStamp,
          "PopOldest took a record that is not the oldest");
    Check(table.Remove(oldest), "NameTable Remove");
    auto it = std::find(model.begin(), model.end(), oldest);
    Check(it != model.end(), "PopOldest returned an unknown record");
    model.erase(it);
    delete oldest;
  }

  void Step(FuzzedDataProvider& in) {
    if (CommonStep(*this, in, 4) == 4) Evict();
    Verify();
  }
};

// ---- DList, against std::list --------------------------------------------

struct DListModel {
  DList list;
  std::list<void*> model;
  std::vector<std::unique_ptr<int>> values;

  void Verify() const {
    Check(list.CountItems() == static_cast<int32>(model.size()), "DList count");
    DListIterator it;
    list.Begin(&it);
    for (void* item : model) {
      Check(!it.IsNULL() && it.Value() == item, "DList walk");
      ++it;
    }
    Check(it.IsNULL() && it.Value() == nullptr, "DList walk past the end");
  }

  void Step(FuzzedDataProvider& in) {
    switch (in.ConsumeIntegralInRange(0, 3)) {
      case 0:
      case 1: {
        if (model.size() >= kMaxItems) break;
        void* item;
        if (!values.empty() && in.ConsumeBool()) {
          item = values[in.ConsumeIntegralInRange<size_t>(0, values.size() - 1)].get();
        } else {
          values.push_back(std::make_unique<int>(0));
          item = values.back().get();
        }
        if (list.AddItem(item)) model.push_back(item);
        break;
      }
      case 2: {  // find and remove the first entry holding an item
        if (values.empty()) break;
        void* item = values[in.ConsumeIntegralInRange<size_t>(0, values.size() - 1)].get();
        DListIterator it;
        auto m = std::find(model.begin(), model.end(), item);
        bool found = list.FindItem(item, &it);
        Check(found == (m != model.end()), "DList FindItem result");
        if (!found) {
          Check(it.IsNULL(), "DList FindItem miss leaves the iterator past the end");
          list.RemoveItem(&it);  // no effect past the end
          break;
        }
        Check(it.Value() == item, "DList FindItem position");
        list.RemoveItem(&it);
        auto next = model.erase(m);
        Check(next == model.end() ? it.IsNULL() : it.Value() == *next,
              "DList RemoveItem moves the iterator to the next entry");
        break;
      }
      case 3: {  // remove the entry at a position reached by walking
        if (model.empty()) break;
        size_t steps = in.ConsumeIntegralInRange<size_t>(0, model.size() - 1);
        DListIterator it;
        list.Begin(&it);
        for (size_t i = 0; i < steps; ++i) ++it;
        auto m = std::next(model.begin(), steps);
        Check(it.Value() == *m, "DList walk position");
        list.RemoveItem(&it);
        model.erase(m);
        break;
      }
    }
    Verify();
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  BListModel blist;
  CacheModel cache;
  DListModel dlist;
  IndexModel index;
  while (in.remaining_bytes() > 0) {
    switch (in.ConsumeIntegralInRange(0, 3)) {
      case 0:
        blist.Step(in);
        break;
      case 1:
        cache.Step(in);
        break;
      case 2:
        dlist.Step(in);
        break;
      case 3:
        index.Step(in);
        break;
    }
  }
  return 0;
}
