// The latency histogram's quantiles and the statistics and progress texts.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "LatencyHistogram.h"
#include "ResultFormat.h"
#include "RunReport.h"

namespace {

// Checks the numbers behind a run report and then the texts made from them. The histogram tests
// pin down the bucket layout first, since Quantile can be no more exact than a bucket is narrow.
// The report tests fill a RunSummary and a DNSResolverStatistics with chosen figures and look for
// them in the text and JSON forms. The progress tests pass counts, elapsed seconds and a width
// directly, so no clock or terminal is involved.
TEST(LatencyHistogramTest, BucketsCoverEveryValueWithinASixteenth) {
  for (uint64_t v : {uint64_t{0}, uint64_t{1}, uint64_t{15}, uint64_t{16}, uint64_t{17},
                     uint64_t{1000}, uint64_t{123456789}, uint64_t{1} << 40, ~uint64_t{0}}) {
    const int b = LatencyHistogram::BucketOf(v);
    const uint64_t low = LatencyHistogram::BucketLow(b);
    const uint64_t width = LatencyHistogram::BucketWidth(b);
    EXPECT_LE(low, v) << v;
    // Written as a difference because low + width would overflow 64 bits for the bucket that holds
    // the largest value.
    EXPECT_LE(v - low, width - 1) << v;
    // At low 0 this forces a width of 1, so the value 0 is exact. At low 16 it allows at most 3.
    EXPECT_LE(width, low / 8 + 1) << v;  // so the middle is within 1/16
    // Each bucket must start where the one before it ends, with neither gap nor overlap. Bucket 0
    // has no predecessor.
    if (b > 0) {
      EXPECT_EQ(LatencyHistogram::BucketLow(b - 1) + LatencyHistogram::BucketWidth(b - 1), low)
          << v;
    }
  }
}

TEST(LatencyHistogramTest, Quantiles) {
  LatencyHistogram h;
  // An empty histogram answers 0 instead of dividing by its count or searching for a sample.
  EXPECT_EQ(h.Quantile(0.5), 0u);
  // 98 fast samples, 2 slow ones: p50 is fast, p99 slow.
  for (int i = 0; i < 98; ++i) h.Add(1000);
  h.Add(5'000'000);
  LatencyHistogram other;
  other.Add(5'000'000);
  // Brings in the second slow sample, so the count of 100 also proves that Merge adds to what h
  // already holds.
  h.Merge(other);
  EXPECT_EQ(h.Count(), 100u);
  // Accepts a sixteenth either way in whole numbers: 938 to 1062 for 1000, and 4687500 to 5312500
  // for 5000000.
  const auto near = [](uint64_t got, uint64_t want) {
    return got * 16 >= want * 15 && got * 16 <= want * 17;
  };
  EXPECT_TRUE(near(h.Quantile(0.50), 1000)) << h.Quantile(0.50);
  EXPECT_TRUE(near(h.Quantile(0.98), 1000)) << h.Quantile(0.98);
  // Of 100 sorted samples the 98th is the last fast one and the 99th the first slow one, so 0.98
  // and 0.99 must fall on different sides.
  EXPECT_TRUE(near(h.Quantile(0.99), 5'000'000)) << h.Quantile(0.99);
  EXPECT_TRUE(near(h.Quantile(1.0), 5'000'000)) << h.Quantile(1.0);
}

TEST(RunReportTest, Durations) {
  // Above 999 ns the text keeps three significant digits, and the unit depends on the rounded
  // value: 999400 ns is 999 us, but 999600 ns would round to 1000 us and so becomes 1.00 ms.
  const std::pair<uint64_t, const char*> cases[] = {
      {0, "0 ns"},         {999, "999 ns"},      {1000, "1.00 us"},         {45600, "45.6 us"},
      {999'400, "999 us"}, {999'600, "1.00 ms"}, {2'050'000'000, "2.05 s"},
  };
  for (const auto& [ns, text] : cases) EXPECT_EQ(FormatDuration(ns), text) << ns;
}

TEST(RunReportTest, StatsNameEveryFigure) {
  RunSummary run;
  run.lookups = 400;
  run.distinctNames = 3;
  run.answered = 4;
  run.failures.Add(2, 100);
  // Invalid names count as failures as well: 100 + 4 gives the total of 104.
  run.failures.Add(kStatusInvalidName, 4);
  run.wallSeconds = 0.5;
  run.latency.Add(1984);  // the middle of its bucket
  // The values are positional, so reordering the struct's fields would change their meaning. The
  // seventh, 4, is the wait timeouts, which the JSON prints straight after the joined waits.
  DNSResolverStatistics resolver{390, 5, 5, 1, 2, 3, 4, 7, 8, 9, 10, 11};
  const std::string text = FormatStats(run, resolver);
  // The rate is derived: 400 lookups in 0.5 s make 800 per second. With a single latency sample
  // p50 and p99 coincide, and 1984 ns rounds to 1.98 us.
  for (const char* line : {"lookups:                400\n",
                           "distinct names:         3\n",
                           "names answered:         4\n",
                           "cache hits:             390\n",
                           "joined waits:           5\n",
                           "wait timeouts:          4\n",
                           "system resolutions:     5\n",
                           "failures:               104 (TRY_AGAIN 100, INVALID_NAME 4)\n",
                           "failure records added:  1\n",
                           "evictions:              2\n",
                           "records in cache now:   3\n",
                           "refreshes:              7\n",
                           "stale answers:          8\n",
                           "queued:                 9\n",
                           "async lookups:          10\n",
                           "refreshes ahead:        11\n",
                           "wall time:              0.500 s\n",
                           "lookups per second:     800\n",
                           "latency p50:            1.98 us\n",
                           "latency p99:            1.98 us\n",
                           "stopped early:          no\n"}) {
    // Finds each line wherever it stands; only the JSON comparison below fixes the order.
    EXPECT_NE(text.find(line), std::string::npos) << line << "in:\n" << text;
  }
  EXPECT_EQ(FormatStatsJson(run, resolver),
            R"({"lookups":400,"distinct_names":3,"names_answered":4,"cache_hits":390,)"
            R"("joined_waits":5,"wait_timeouts":4,"system_resolutions":5,"failures":104,)"
            R"("failure_records_added":1,"evictions":2,"records_in_cache_now":3,"refreshes":7,)"
            R"("stale_answers":8,"queued":9,"async_lookups":10,"refreshes_ahead":11,)"
            R"("wall_seconds":0.500,"lookups_per_second":800,)"
            R"("latency_p50_ns":1984,"latency_p99_ns":1984,)"
            R"("failures_by_status":{"TRY_AGAIN":100,"INVALID_NAME":4},"stopped_early":null})"
            "\n");
  // Without the cache the system resolutions are taken from the lookup count, which is why 400 is
  // expected below although the resolver statistics passed in are all zero.
  run.useCache = false;
  run.stopped = "out of memory";
  // An unknown count prints as "-" in the text and null in JSON, so it cannot be mistaken for a
  // real number.
  run.distinctNames = kUnknownCount;
  const std::string direct = FormatStats(run, DNSResolverStatistics{});
  for (const char* line :
       {"system resolutions:     400\n", "stopped early:          out of memory\n",
        "distinct names:         -\n"}) {
    EXPECT_NE(direct.find(line), std::string::npos) << line << "in:\n" << direct;
  }
  const std::string json = FormatStatsJson(run, DNSResolverStatistics{});
  EXPECT_NE(json.find(R"("distinct_names":null,)"), std::string::npos) << json;
  EXPECT_NE(json.find(R"("stopped_early":"out of memory"})"), std::string::npos) << json;
}

TEST(RunReportTest, Progress) {
  // With no time elapsed there is no rate to divide by, so the rate is left out and the ETA is
  // "-".
  EXPECT_EQ(FormatProgress(0, 10, 0), "dnsresolve: 0/10 (0%), ETA -");
  // 250 names in 0.5 s make 500/s, and the remaining 750 need 1.5 s.
  EXPECT_EQ(FormatProgress(250, 1000, 0.5), "dnsresolve: 250/1000 (25%), 500/s, ETA 1.5 s");
  // A stream: no total, so a count and a rate.
  EXPECT_EQ(FormatProgress(0, kUnknownTotal, 0), "dnsresolve: 0 names");
  EXPECT_EQ(FormatProgress(250, kUnknownTotal, 0.5), "dnsresolve: 250 names, 500/s");
  // With the rate the line would be 28 characters, too long for 25 columns; without it, 21 fit.
  EXPECT_EQ(FormatProgress(250, kUnknownTotal, 0.5, 25), "dnsresolve: 250 names");
}

TEST(RunReportTest, ProgressFitsTheTerminal) {
  // The full line is 44 characters; a terminal wraps a line that reaches its
  // last column, so the line stays shorter than `columns`.
  struct Case {
    // 0 means no limit. Otherwise parts are dropped in a fixed order as space runs out: the ETA,
    // the rate, the program name, then the percentage, leaving 33, 26, 14 and 8 characters. Below
    // 9 columns the count itself is cut, so 5 columns show "250/".
    size_t columns;
    const char* line;
  } cases[] = {
      {0, "dnsresolve: 250/1000 (25%), 500/s, ETA 1.5 s"},
      {200, "dnsresolve: 250/1000 (25%), 500/s, ETA 1.5 s"},
      {45, "dnsresolve: 250/1000 (25%), 500/s, ETA 1.5 s"},
      {44, "dnsresolve: 250/1000 (25%), 500/s"},
      {34, "dnsresolve: 250/1000 (25%), 500/s"},
      {33, "dnsresolve: 250/1000 (25%)"},
      {27, "dnsresolve: 250/1000 (25%)"},
      {26, "250/1000 (25%)"},
      {15, "250/1000 (25%)"},
      {14, "250/1000"},
      {5, "250/"},
      {1, ""},
  };
  for (const Case& c : cases) {
    const std::string line = FormatProgress(250, 1000, 0.5, c.columns);
    EXPECT_EQ(line, c.line) << "columns " << c.columns;
    if (c.columns > 0) {
      EXPECT_LT(line.size(), c.columns) << "columns " << c.columns;
    }
  }
}

}  // namespace
