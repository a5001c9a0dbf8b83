// DList: entries come back in the order added, FindItem lands on the first
// match, RemoveItem unlinks the entry under the iterator and steps on, and
// the head and tail stay consistent however entries are removed.
#include "DList.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// The loop stops on IsNULL(), not on a null Value(), so an entry that holds a null item is
// collected like the others. Taking the list by const reference means a walk only needs Begin()
// and the iterator.
std::vector<void*> Walk(const DList& list) {
  std::vector<void*> out;
  DListIterator it;
  for (list.Begin(&it); !it.IsNULL(); ++it) out.push_back(it.Value());
  return out;
}

TEST(DListTest, EmptyListAndUnplacedIterator) {
  DListIterator unplaced;
  EXPECT_TRUE(unplaced.IsNULL());
  EXPECT_EQ(unplaced.Value(), nullptr);

  DList list;
  EXPECT_EQ(list.CountItems(), 0);
  DListIterator it;
  list.Begin(&it);
  EXPECT_TRUE(it.IsNULL());
  EXPECT_EQ(it.Value(), nullptr);

  int x = 0;
  // The iterator handed to a failed search is the one passed to RemoveItem() next, which checks
  // that removing at a past-the-end position changes nothing.
  EXPECT_FALSE(list.FindItem(&x, &it));
  EXPECT_TRUE(it.IsNULL());
  list.RemoveItem(&it);  // past the end: no effect
  EXPECT_EQ(list.CountItems(), 0);
}

TEST(DListTest, AddFindAndIterateInOrder) {
  int a = 0, b = 0, c = 0, absent = 0;
  DList list;
  ASSERT_TRUE(list.AddItem(&a));
  ASSERT_TRUE(list.AddItem(&b));
  ASSERT_TRUE(list.AddItem(&c));
  // The second &b gives FindItem() two entries to choose from and shows that duplicates are
  // stored, not merged.
  ASSERT_TRUE(list.AddItem(&b));
  EXPECT_EQ(list.CountItems(), 4);
  EXPECT_EQ(Walk(list), (std::vector<void*>{&a, &b, &c, &b}));

  DListIterator it;
  ASSERT_TRUE(list.FindItem(&b, &it));
  EXPECT_EQ(it.Value(), &b);
  // Both &b entries return the same value, so the value alone cannot tell them apart. One step
  // from the first reaches &c, while one step from the second would run past the end.
  ++it;
  EXPECT_EQ(it.Value(), &c) << "FindItem must land on the first entry holding the item";

  ASSERT_TRUE(list.FindItem(&a, &it));
  EXPECT_EQ(it.Value(), &a);
  EXPECT_FALSE(list.FindItem(&absent, &it));
  EXPECT_TRUE(it.IsNULL()) << "a failed FindItem leaves the iterator past the end";
}

TEST(DListTest, RemoveUnlinksAndStepsToTheNext) {
  struct Case {
    const char* name;
    int position;  // entry to remove, of five
  };
  const Case cases[] = {{"head", 0}, {"middle", 2}, {"tail", 4}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int items[5];
    DList list;
    std::vector<void*> expected;
    for (int& item : items) {
      ASSERT_TRUE(list.AddItem(&item));
      expected.push_back(&item);
    }

    DListIterator it;
    ASSERT_TRUE(list.FindItem(&items[c.position], &it));
    // RemoveItem() moves the iterator itself. Removing position 2 leaves it on items[3], while
    // removing position 4, the tail, leaves it past the end.
    list.RemoveItem(&it);
    expected.erase(expected.begin() + c.position);

    if (c.position == 4) {
      EXPECT_TRUE(it.IsNULL());
    } else {
      EXPECT_EQ(it.Value(), &items[c.position + 1]);
    }
    EXPECT_EQ(list.CountItems(), 4);
    EXPECT_EQ(Walk(list), expected);

    // Head and tail are still right: adding lands at the back.
    int extra = 0;
    // After the tail is removed, this entry has to be linked behind items[3]. A tail still
    // pointing at the removed entry would lose it from the walk.
    ASSERT_TRUE(list.AddItem(&extra));
    expected.push_back(&extra);
    EXPECT_EQ(Walk(list), expected);
  }
}

TEST(DListTest, RemovingEveryEntryLeavesAReusableList) {
  int items[3];
  DList list;
  for (int& item : items) ASSERT_TRUE(list.AddItem(&item));

  DListIterator it;
  // The loop below has no increment because RemoveItem() already steps to the next entry; an extra
  // ++ would skip every second one.
  list.Begin(&it);
  while (!it.IsNULL()) list.RemoveItem(&it);
  EXPECT_EQ(list.CountItems(), 0);
  list.Begin(&it);
  EXPECT_TRUE(it.IsNULL());

  // Emptied from the back too.
  for (int& item : items) ASSERT_TRUE(list.AddItem(&item));
  // Going from index 2 down to 0 makes each removed entry the current tail, so the iterator ends
  // past the end each time.
  for (int i = 2; i >= 0; --i) {
    ASSERT_TRUE(list.FindItem(&items[i], &it));
    list.RemoveItem(&it);
    EXPECT_TRUE(it.IsNULL());
  }
  EXPECT_EQ(list.CountItems(), 0);

  // An add after full removal has to set up both head and tail again.
  ASSERT_TRUE(list.AddItem(&items[1]));
  EXPECT_EQ(Walk(list), (std::vector<void*>{&items[1]}));
}

TEST(DListTest, NullItemIsAnEntryNotTheEnd) {
  int a = 0, b = 0;
  DList list;
  ASSERT_TRUE(list.AddItem(&a));
  ASSERT_TRUE(list.AddItem(nullptr));
  ASSERT_TRUE(list.AddItem(&b));
  EXPECT_EQ(list.CountItems(), 3);

  DListIterator it;
  list.Begin(&it);
  ++it;
  EXPECT_FALSE(it.IsNULL());
  // Value() is also null past the end, so only IsNULL() can tell this entry from the end.
  EXPECT_EQ(it.Value(), nullptr);
  EXPECT_EQ(Walk(list), (std::vector<void*>{&a, nullptr, &b}));

  ASSERT_TRUE(list.FindItem(nullptr, &it));
  list.RemoveItem(&it);
  EXPECT_EQ(it.Value(), &b);
  EXPECT_EQ(Walk(list), (std::vector<void*>{&a, &b}));
}

TEST(DListTest, DefaultCompareItemOrdersPointers) {
  int pair[2];
  DList list;
  ABSList& base = list;
  // Elements of one array have increasing addresses, so &pair[0] sorting before &pair[1] is well
  // defined and the expected signs are fixed.
  EXPECT_LT(base.CompareItem(&pair[0], &pair[1]), 0);
  EXPECT_GT(base.CompareItem(&pair[1], &pair[0]), 0);
  EXPECT_EQ(base.CompareItem(&pair[0], &pair[0]), 0);
}

}  // namespace
