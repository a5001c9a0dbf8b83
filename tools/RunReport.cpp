/*
 * Tallies outcomes in a fixed, sorted table and formats a run's figures and its progress line.
 * Figures builds one ordered list of labels, keys and ready-made values, and both report
 * formatters walk it, so an entry added there shows up in both. FormatStats then reworks some
 * values according to their key, while FormatStatsJson copies them unchanged. FormatProgress
 * stands apart and works from its arguments alone.
 */
#include "RunReport.h"

#include <cstdio>
#include <vector>

#include "ResultFormat.h"

void FailureCounts::Add(int32_t status, uint64_t n) {
  // Ends at the slot holding `status`, or else at the place where it belongs in the order.
  int i = 0;
  while (i < fUsed && fStatus[i] < status) ++i;
  if (i < fUsed && fStatus[i] == status) {
    fCount[i] += n;
  } else if (fUsed == kSlots) {
    // A full table still counts the outcome, so Total stays exact even though this slot then
    // covers more than its own status.
    fCount[kSlots - 1] += n;
  } else {
    // Kept in order of the status value, so the report reads the same
    // whichever worker met an outcome first.
    for (int k = fUsed; k > i; --k) {
      // Moving from the top down keeps a pair from being overwritten before it is copied. Adding 4
      // to 2, 5, 9 moves 9 to slot 3 and 5 to slot 2, then puts 4 in slot 1.
      fStatus[k] = fStatus[k - 1];
      fCount[k] = fCount[k - 1];
    }
    fStatus[i] = status;
    fCount[i] = n;
    ++fUsed;
  }
}

void FailureCounts::Merge(const FailureCounts& other) {
  // Going through Add keeps the order and the slot limit, whatever the other table holds.
  for (int i = 0; i < other.fUsed; ++i) Add(other.fStatus[i], other.fCount[i]);
}

uint64_t FailureCounts::Total() const {
  uint64_t total = 0;
  for (int i = 0; i < fUsed; ++i) total += fCount[i];
  return total;
}

namespace {

// `format` must take exactly one double. Text beyond 63 characters is cut.
std::string Printf(const char* format, double value) {
  char text[64];
  std::snprintf(text, sizeof text, format, value);
  return text;
}

std::string ThreeDigits(double value) {
  if (value < 10) return Printf("%.2f", value);
  if (value < 100) return Printf("%.1f", value);
  return Printf("%.0f", value);
}

// The figures both forms show, in order: a label for the text, a key for
// JSON, and the value as text (a number, or a string that JSON quotes).
struct Figure {
  const char* label;
  const char* key;
  std::string value;
  bool isText = false;
};

std::string FailuresByStatus(const FailureCounts& failures) {
  std::string by;
  for (int i = 0; i < failures.Size(); ++i) {
    by += (i == 0 ? " (" : ", ") + std::string(StatusName(failures.StatusAt(i))) + " " +
          std::to_string(failures.CountAt(i));
  }
  // The bracket is closed only if the loop opened one, so a run without failures adds nothing to
  // its total.
  return by.empty() ? by : by + ')';
}

std::vector<Figure> Figures(const RunSummary& run, const DNSResolverStatistics& r) {
  // Guards most of the resolver's counters: without the cache they read 0 whatever `r` holds, and
  // the lookups stand in for system resolutions. A figure that cannot be given is the text "null",
  // which is already valid JSON and which FormatStats shows as "-".
  const bool c = run.useCache;
  auto n = [](uint64_t v) { return std::to_string(v); };
  const bool any = run.latency.Count() > 0;
  const bool timed = run.wallSeconds > 0;
  return {
      {"lookups:", "lookups", n(run.lookups)},
      {"distinct names:", "distinct_names",
       run.distinctNames == kUnknownCount ? "null" : n(run.distinctNames)},
      {"names answered:", "names_answered", n(run.answered)},
      {"cache hits:", "cache_hits", n(c ? r.hits : 0)},
      {"joined waits:", "joined_waits", n(c ? r.joins : 0)},
      {"wait timeouts:", "wait_timeouts", n(c ? r.timeouts : 0)},
      {"system resolutions:", "system_resolutions", n(c ? r.leads : run.lookups)},
      {"failures:", "failures", n(run.failures.Total())},
      {"failure records added:", "failure_records_added", n(c ? r.failuresCached : 0)},
      {"evictions:", "evictions", n(c ? r.evictions : 0)},
      {"records in cache now:", "records_in_cache_now",
       n(static_cast<uint64_t>(c && r.cached > 0 ? r.cached : 0))},
      {"refreshes:", "refreshes", n(c ? r.refreshes : 0)},
      {"stale answers:", "stale_answers", n(c ? r.staleAnswers : 0)},
      {"queued:", "queued", n(c ? r.queued : 0)},
      {"async lookups:", "async_lookups", n(r.asyncLookups)},
      {"refreshes ahead:", "refreshes_ahead", n(c ? r.refreshesAhead : 0)},
      {"wall time:", "wall_seconds", Printf("%.3f", run.wallSeconds)},
      {"lookups per second:", "lookups_per_second",
       timed ? Printf("%.0f", static_cast<double>(run.lookups) / run.wallSeconds) : "null"},
      {"latency p50:", "latency_p50_ns", any ? n(run.latency.Quantile(0.50)) : "null"},
      {"latency p99:", "latency_p99_ns", any ? n(run.latency.Quantile(0.99)) : "null"},
  };
}

}  // namespace

std::string FormatDuration(uint64_t ns) {
  const auto v = static_cast<double>(ns);
  if (ns < 1000) return std::to_string(ns) + " ns";
  // The limit is 999.5 rather than 1000 because "%.0f" would round 999.6 us up to "1000 us".
  // Instead 999600 ns goes on to the next unit and reads "1.00 ms".
  if (v < 999.5e3) return ThreeDigits(v / 1e3) + " us";
  if (v < 999.5e6) return ThreeDigits(v / 1e6) + " ms";
  return ThreeDigits(v / 1e9) + " s";
}

std::string FormatStats(const RunSummary& run, const DNSResolverStatistics& resolver) {
  std::string out;
  for (Figure& f : Figures(run, resolver)) {
    std::string value = f.value;
    const std::string_view key = f.key;
    if (key == "failures") value += FailuresByStatus(run.failures);
    if (key == "wall_seconds") value += " s";
    // Must come before the latency step, which skips "-": std::stoull throws on text without
    // digits.
    if (value == "null") value = "-";
    // Latencies arrive as plain nanosecond counts, so "1234" becomes "1.23 us" here and stays 1234
    // in the JSON.
    if (key.substr(0, 8) == "latency_" && value != "-") {
      value = FormatDuration(std::stoull(value));
    }
    char label[64];
    std::snprintf(label, sizeof label, "%-24s", f.label);
    out += label;
    out += value;
    out += '\n';
  }
  out += run.stopped == nullptr ? std::string("stopped early:          no\n")
                                : std::string("stopped early:          ") + run.stopped + '\n';
  return out;
}

std::string FormatStatsJson(const RunSummary& run, const DNSResolverStatistics& resolver) {
  std::string out = "{";
  // The sink appends to `out` itself, so its output and the direct appends interleave in the order
  // written.
  StringSink sink(out);
  for (const Figure& f : Figures(run, resolver)) {
    out += '"';
    out += f.key;
    out += "\":";
    out += f.value;
    // The comma needs no condition, as failures_by_status follows the last figure.
    out += ',';
  }
  out += "\"failures_by_status\":{";
  for (int i = 0; i < run.failures.Size(); ++i) {
    if (i > 0) out += ',';
    WriteJsonString(sink, StatusName(run.failures.StatusAt(i)));
    out += ':' + std::to_string(run.failures.CountAt(i));
  }
  out += "},\"stopped_early\":";
  if (run.stopped == nullptr) {
    out += "null";
  } else {
    WriteJsonString(sink, run.stopped);
  }
  out += "}\n";
  return out;
}

std::string FormatProgress(uint64_t done, uint64_t total, double elapsed, size_t columns) {
  const bool known = total != kUnknownTotal;
  const std::string count =
      known ? std::to_string(done) + "/" + std::to_string(total) : std::to_string(done) + " names";
  // Division rounds down, so 4999 of 5000 shows 99% and 100% waits for the last name. A total of 0
  // has no percentage.
  const std::string percent =
      known && total > 0 ? " (" + std::to_string(done * 100 / total) + "%)" : "";
  std::string rate, eta = known ? ", ETA -" : "";
  // Without elapsed time or a finished name there is no rate to divide by, and a known total keeps
  // "ETA -". With 1000 of 5000 done after 2 s, the rate is 500/s and the ETA 8.0 s. `done` must
  // not exceed a known total, since the subtraction is unsigned.
  if (elapsed > 0 && done > 0) {
    const double perSecond = static_cast<double>(done) / elapsed;
    rate = Printf(", %.0f/s", perSecond);
    if (known) eta = ", ETA " + Printf("%.1f s", static_cast<double>(total - done) / perSecond);
  }
  // From the whole line down to the count alone: the first that fits.
  const std::string fits[] = {
      "dnsresolve: " + count + percent + rate + eta,
      "dnsresolve: " + count + percent + rate,
      "dnsresolve: " + count + percent,
      count + percent,
      count,
  };
  // Tested first because 0 - 1 would wrap to a huge width.
  if (columns == 0) return fits[0];
  const size_t room = columns - 1;
  for (const std::string& line : fits) {
    if (line.size() <= room) return line;
  }
  // Even the bare count is too long: six columns leave room for five characters, so "1200/5000"
  // becomes "1200/". One column gives an empty line.
  return count.substr(0, room);
}
