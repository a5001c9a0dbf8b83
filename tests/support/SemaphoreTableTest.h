// Shared by the tests that create semaphores: a fixture that checks each test
// leaves the process-wide semaphore table as it found it. Threads that might
// block forever are started through ThreadGroup, which bounds the wait.
#ifndef DNSRESOLVER_TESTS_SUPPORT_SEMAPHORETABLETEST_H_
#define DNSRESOLVER_TESTS_SUPPORT_SEMAPHORETABLETEST_H_

#include <gtest/gtest.h>

#include "Semaphore.h"
#include "ThreadGroup.h"

// Restores the default capacity after each test and fails the test when it
// leaked or over-deleted semaphores.
class SemaphoreTableTest : public ::testing::Test {
 protected:
  void SetUp() override { fLiveAtStart = count_sems(); }
  void TearDown() override {
    set_sem_capacity(kSemTableSlots);
    EXPECT_EQ(count_sems(), fLiveAtStart) << "test leaked or over-deleted semaphores";
  }
  int32 fLiveAtStart = 0;
};

#endif  // DNSRESOLVER_TESTS_SUPPORT_SEMAPHORETABLETEST_H_
