// InProgressList: lookup by name stops at the end or at a null entry, Remove
// unlinks without destroying, and the list destroys the records it still
// holds, semaphores included. count_sems() shows which records were
// destroyed; ASan reports any record destroyed twice or never.
#include "InProgressList.h"

#include <gtest/gtest.h>

#include <string>

#include "Semaphore.h"

namespace {

class InProgressListTest : public ::testing::Test {
 protected:
  void SetUp() override { fLiveAtStart = count_sems(); }
  void TearDown() override { EXPECT_EQ(count_sems(), fLiveAtStart); }

  static InProgressItem* NewRecord(const char* name) {
    auto* item = new InProgressItem;
    item->HostName(name);
    EXPECT_EQ(item->InitSem(), B_OK);
    return item;
  }

  int32 fLiveAtStart = 0;
};

TEST_F(InProgressListTest, FindByHostName) {
  InProgressList list;
  EXPECT_EQ(list.FindItemByHostName("a.example"), nullptr);
  EXPECT_EQ(list.FindItemByHostName(""), nullptr);

  InProgressItem* a = NewRecord("a.example");
  InProgressItem* b = NewRecord("b.example");
  InProgressItem* longName = NewRecord(std::string(70, 'q').c_str());
  ASSERT_TRUE(list.AddItem(a));
  ASSERT_TRUE(list.AddItem(b));
  ASSERT_TRUE(list.AddItem(longName));

  EXPECT_EQ(list.FindItemByHostName("a.example"), a);
  EXPECT_EQ(list.FindItemByHostName("b.example"), b);
  EXPECT_EQ(list.FindItemByHostName(std::string(70, 'q').c_str()), longName);
  EXPECT_EQ(list.FindItemByHostName("A.example"), nullptr);
  EXPECT_EQ(list.FindItemByHostName("a.exampl"), nullptr);
  EXPECT_EQ(list.FindItemByHostName("c.example"), nullptr);
}

TEST_F(InProgressListTest, SearchStopsAtANullEntry) {
  auto* list = new InProgressList;
  InProgressItem* before = NewRecord("before");
  InProgressItem* after = NewRecord("after");
  ASSERT_TRUE(list->AddItem(before));
  ASSERT_TRUE(list->AddItem(nullptr));
  ASSERT_TRUE(list->AddItem(after));
  EXPECT_EQ(list->FindItemByHostName("before"), before);
  EXPECT_EQ(list->FindItemByHostName("after"), nullptr);
  delete list;  // skips the null entry, destroys both records
  EXPECT_EQ(count_sems(), fLiveAtStart);
}

TEST_F(InProgressListTest, RemoveUnlinksWithoutDestroying) {
  InProgressList list;
  InProgressItem* listed = NewRecord("listed");
  InProgressItem* other = NewRecord("other");
  ASSERT_TRUE(list.AddItem(listed));
  ASSERT_TRUE(list.AddItem(other));
  InProgressItem* absent = NewRecord("absent");
  const int32 live = count_sems();

  list.Remove(absent);
  list.Remove(nullptr);
  EXPECT_EQ(list.CountItems(), 2);
  EXPECT_EQ(list.FindItemByHostName("listed"), listed);
  EXPECT_EQ(list.FindItemByHostName("other"), other);
  EXPECT_STREQ(absent->HostName(), "absent");
  EXPECT_EQ(count_sems(), live);

  list.Remove(listed);
  EXPECT_EQ(list.CountItems(), 1);
  EXPECT_EQ(list.FindItemByHostName("listed"), nullptr);
  EXPECT_EQ(list.FindItemByHostName("other"), other);
  EXPECT_STREQ(listed->HostName(), "listed");
  EXPECT_EQ(count_sems(), live) << "Remove destroyed the record";

  // The list still destroys `other`; the caller owns the rest.
  delete listed;
  delete absent;
}

TEST_F(InProgressListTest, DestroyingTheListDestroysItsRecords) {
  auto* list = new InProgressList;
  InProgressItem* first = NewRecord("first");
  InProgressItem* second = NewRecord("second");
  const sem_id ids[] = {first->ItemSem(), first->WaitSem(), second->ItemSem(), second->WaitSem()};
  ASSERT_TRUE(list->AddItem(first));
  ASSERT_TRUE(list->AddItem(second));
  EXPECT_EQ(count_sems(), fLiveAtStart + 4);

  delete list;
  EXPECT_EQ(count_sems(), fLiveAtStart);
  for (sem_id id : ids) EXPECT_EQ(release_sem(id), B_BAD_SEM_ID);
}

// A copy is empty and assignment does nothing, so no record is destroyed by
// two lists.
TEST_F(InProgressListTest, CopiesStartEmptyAndAssignmentDoesNothing) {
  InProgressList source;
  ASSERT_TRUE(source.AddItem(NewRecord("source")));
  InProgressList copy(source);
  EXPECT_EQ(copy.CountItems(), 0);
  EXPECT_EQ(copy.FindItemByHostName("source"), nullptr);

  InProgressList target;
  InProgressItem* own = NewRecord("own");
  ASSERT_TRUE(target.AddItem(own));
  target = source;
  EXPECT_EQ(target.CountItems(), 1);
  EXPECT_EQ(target.FindItemByHostName("own"), own);
  EXPECT_EQ(target.FindItemByHostName("source"), nullptr);
}

}  // namespace
