#include "RunReport.h"

#include <cinttypes>
#include <cstdio>

#include "ResultFormat.h"

namespace {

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

void Line(std::string& out, const char* label, const std::string& value) {
  char text[64];
  std::snprintf(text, sizeof text, "%-20s ", label);
  out += text;
  out += value;
  out += '\n';
}

void Line(std::string& out, const char* label, uint64_t value) {
  Line(out, label, std::to_string(value));
}

}  // namespace

std::string FormatDuration(uint64_t ns) {
  const auto v = static_cast<double>(ns);
  if (ns < 1000) return std::to_string(ns) + " ns";
  if (v < 999.5e3) return ThreeDigits(v / 1e3) + " us";
  if (v < 999.5e6) return ThreeDigits(v / 1e6) + " ms";
  return ThreeDigits(v / 1e9) + " s";
}

std::string FormatStats(const RunSummary& run, const DNSResolverStatistics& resolver) {
  std::string out;
  uint64_t failed = 0;
  std::string byStatus;
  for (const auto& [status, count] : run.failures) {
    failed += count;
    byStatus += (byStatus.empty() ? " (" : ", ") + StatusName(status) + " " + std::to_string(count);
  }
  if (!byStatus.empty()) byStatus += ')';
  Line(out, "lookups:", run.lookups);
  Line(out, "distinct names:", run.distinctNames);
  Line(out, "cache hits:", run.useCache ? resolver.hits : 0);
  Line(out, "joined waits:", run.useCache ? resolver.joins : 0);
  Line(out, "wait timeouts:", run.useCache ? resolver.timeouts : 0);
  Line(out, "system resolutions:", run.useCache ? resolver.leads : run.lookups);
  Line(out, "failures:", std::to_string(failed) + byStatus);
  Line(out, "failures cached:", run.useCache ? resolver.failuresCached : 0);
  Line(out, "evictions:", run.useCache ? resolver.evictions : 0);
  Line(out, "records cached:", static_cast<uint64_t>(run.useCache ? resolver.cached : 0));
  Line(out, "refreshes:", run.useCache ? resolver.refreshes : 0);
  Line(out, "stale answers:", run.useCache ? resolver.staleAnswers : 0);
  Line(out, "wall time:", Printf("%.3f s", run.wallSeconds));
  Line(out, "lookups per second:",
       run.wallSeconds > 0 ? Printf("%.0f", static_cast<double>(run.lookups) / run.wallSeconds)
                           : std::string("-"));
  const bool any = run.latency.Count() > 0;
  Line(out, "latency p50:", any ? FormatDuration(run.latency.Quantile(0.50)) : "-");
  Line(out, "latency p99:", any ? FormatDuration(run.latency.Quantile(0.99)) : "-");
  return out;
}

std::string FormatProgress(uint64_t done, uint64_t total, double elapsed, size_t columns) {
  const std::string count = std::to_string(done) + "/" + std::to_string(total);
  const std::string percent = total > 0 ? " (" + std::to_string(done * 100 / total) + "%)" : "";
  std::string rate, eta = ", ETA -";
  if (elapsed > 0 && done > 0) {
    const double perSecond = static_cast<double>(done) / elapsed;
    rate = Printf(", %.0f/s", perSecond);
    eta = ", ETA " + Printf("%.1f s", static_cast<double>(total - done) / perSecond);
  }
  // From the whole line down to the count alone: the first that fits.
  const std::string fits[] = {
      "dnsresolve: " + count + percent + rate + eta,
      "dnsresolve: " + count + percent + rate,
      "dnsresolve: " + count + percent,
      count + percent,
      count,
  };
  if (columns == 0) return fits[0];
  const size_t room = columns - 1;
  for (const std::string& line : fits) {
    if (line.size() <= room) return line;
  }
  return count.substr(0, room);
}
