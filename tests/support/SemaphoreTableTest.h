// Shared by the tests that create semaphores: a fixture that checks each test
// leaves the process-wide semaphore table as it found it, and a bounded wait
// for a thread that might block forever.
#ifndef DNSRESOLVER_TESTS_SUPPORT_SEMAPHORETABLETEST_H_
#define DNSRESOLVER_TESTS_SUPPORT_SEMAPHORETABLETEST_H_

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>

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

// The value of `f`, or the end of the test binary when it is not ready
// within the hang limit: a thread blocked forever can never be joined.
template <typename T>
T GetWithin(std::future<T>& f, const char* what) {
  if (f.wait_for(kHangLimit) != std::future_status::ready) {
    ADD_FAILURE() << "HANG: " << what << " still blocked after " << kHangLimit.count() << " s";
    std::fflush(nullptr);
    std::_Exit(1);
  }
  return f.get();
}

#endif  // DNSRESOLVER_TESTS_SUPPORT_SEMAPHORETABLETEST_H_
