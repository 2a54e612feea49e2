/*
 * Turns the measured figures into two texts on standard output: printTable sets medians beside
 * each peer's, and printGoals judges ratios and limits against fixed goals. Both look up their
 * figures by the side's name, and a side without measurements reads as zero or as an empty series,
 * so neither has to test for it first. Small helpers bring the values into units and columns. The
 * goals use byRepeats, which splits the runs into groups and so shows a spread, where the table
 * divides plain medians.
 */
#include "report.h"

#include <cstdarg>
#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "drive.h"

namespace bench {

namespace {

// Gives 0 for a side that has no entry. As a peer, that 0 makes ratioText print "-" instead of
// dividing by it.
double medianOf(const std::map<std::string, series>& m, const std::string& side) {
  auto it = m.find(side);
  return it == m.end() ? 0 : median(it->second);
}

// Both the side and the number in flight may be missing. The result is a reference that callers
// keep, so the empty figures are static and outlive the call.
const callFigures& callsOf(const figures& f, const std::string& side, int inFlight) {
  static const callFigures none;
  auto it = f.calls.find(side);
  if (it == f.calls.end()) return none;
  auto at = it->second.find(inFlight);
  return at == it->second.end() ? none : at->second;
}

// The status fields are in KiB, so 4096 gives 4.0. The -1 of a value the system did not tell is
// not treated apart and comes out just below zero.
double mib(long kb) { return static_cast<double>(kb) / 1024; }

// The attribute lets the compiler check each call's arguments against its format: the format is
// parameter 1 and the arguments start at 2.
std::string text(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
std::string text(const char* fmt, ...) {
  // A result longer than 511 bytes is cut there, so every format used with this must stay well
  // below that.
  char buf[512];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  return buf;
}

// Takes seconds and picks the unit by size: 0.00025 gives "250 µs", 0.0425 gives "42.50 ms" and 3
// gives "3.00 s". The µ takes two bytes in UTF-8, which is why columns are padded by characters
// shown and not by bytes.
std::string timeText(double s) {
  if (s < 0.001) return text("%.0f µs", s * 1e6);
  if (s < 1) return text("%.2f ms", s * 1e3);
  return text("%.2f s", s);
}

// Text padded to `width` characters as a terminal shows them (UTF-8 continuation bytes take no room).
std::string padded(const std::string& s, size_t width) {
  size_t shown = 0;
  for (char c : s) shown += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  // The test comes before the subtraction because both are unsigned: a text wider than its column
  // would otherwise ask for a huge number of blanks. Such a text is kept whole and pushes the
  // later columns right.
  return s + std::string(width > shown ? width - shown : 0, ' ');
}

// An empty `what` and `router` give a continuation row, used for a second peer beside the same
// router figure. An empty ratio would leave the padding of the earlier columns at the end, so
// trailing blanks are taken off.
void row(const std::string& what, const std::string& router, const std::string& peer, const std::string& ratio) {
  std::string line = "  " + padded(what, 34) + " " + padded(router, 14) + " " + padded(peer, 32) + " " + ratio;
  while (!line.empty() && line.back() == ' ') line.pop_back();
  std::printf("%s\n", line.c_str());
}

// Shows three significant digits, so 0.0105 against 0.0100 gives "1.05x"; from 1000 up, the format
// turns to an exponent.
std::string ratioText(double router, double peer) { return peer > 0 ? text("%.3gx", router / peer) : "-"; }

// A side's CPU time a call, user and system, as "12.3 + 45.6 us"; "-" when it was not measured.
std::string cpuText(const figures& f, const char* side) {
  auto it = f.cpu.find(side);
  if (it == f.cpu.end() || it->second.calls == 0) return "-";
  double n = static_cast<double>(it->second.calls);
  // The totals are seconds over all counted calls: 0.5 s of user time in 10000 calls is 50.0 us a
  // call.
  return text("%.1f + %.1f us", it->second.user / n * 1e6, it->second.system / n * 1e6);
}

// The sum of the two parts that cpuText shows, but in seconds. It gives 0 when nothing was
// measured, which ratioText as a peer's value turns into "-".
double cpuPerCall(const figures& f, const char* side) {
  auto it = f.cpu.find(side);
  if (it == f.cpu.end() || it->second.calls == 0) return 0;
  return (it->second.user + it->second.system) / static_cast<double>(it->second.calls);
}

}  // namespace

void printTable(const plan& p, const figures& f) {
  std::printf("\nmedians over the runs; ratio = router / peer\n");
  row("", "router", "peer", "ratio");
  for (int inFlight : {1, 16, 64}) {
    const callFigures& r = callsOf(f, "router", inFlight);
    std::printf("  %d in flight%s (%lld calls a run, %d runs each)\n", inFlight,
                inFlight == 1 ? ", one call at a time" : "", static_cast<long long>(p.callsFor(inFlight)), p.rounds);
    for (const char* peer : {"relay", "direct", "sdk"}) {
      const callFigures& d = callsOf(f, peer, inFlight);
      // A peer that was not run at this depth has no rates, and its whole block of rows is left
      // out.
      if (d.rate.empty()) continue;
      // The blank in front belongs to the name because it is joined straight to the peer's figure,
      // as in "950/s relay".
      std::string name = std::string(" ") + (std::string(peer) == "sdk" ? "SDK router" : peer);
      row("  calls per second", text("%.0f/s", median(r.rate)), text("%.0f/s", median(d.rate)) + name,
          ratioText(median(r.rate), median(d.rate)));
      row("  p50", timeText(median(r.p50)), timeText(median(d.p50)) + name, ratioText(median(r.p50), median(d.p50)));
      row("  p99", timeText(median(r.p99)), timeText(median(d.p99)) + name, ratioText(median(r.p99), median(d.p99)));
      // CPU figures are kept by side alone, not by calls in flight, so they are shown once, under
      // the single-call heading.
      if (inFlight == 1 && f.cpu.count(peer))
        row("  CPU a call, user + system", cpuText(f, "router"), cpuText(f, peer) + name,
            ratioText(cpuPerCall(f, "router"), cpuPerCall(f, peer)));
    }
  }
  double start = medianOf(f.start, "router");
  row("start to initialize answer", timeText(start), timeText(medianOf(f.start, "bare")) + " static bare C program",
      ratioText(start, medianOf(f.start, "bare")));
  row("", "", timeText(medianOf(f.start, "sdk")) + " SDK router", ratioText(start, medianOf(f.start, "sdk")));
  double big = medianOf(f.big, "router");
  row("5 MB arguments line", timeText(big), timeText(medianOf(f.big, "relay")) + " relay",
      ratioText(big, medianOf(f.big, "relay")));
  row("", "", timeText(medianOf(f.big, "direct")) + " direct", ratioText(big, medianOf(f.big, "direct")));
  double pic = medianOf(f.picture, "router");
  row("4 MiB picture in the answer", timeText(pic), timeText(medianOf(f.picture, "direct")) + " direct",
      ratioText(pic, medianOf(f.picture, "direct")));
  row("", "", timeText(medianOf(f.picture, "sdk")) + " SDK router", ratioText(pic, medianOf(f.picture, "sdk")));
  std::printf("  peak memory (resident high-water mark) and threads\n");
  row("  idle after initialize", text("%.1f MiB", mib(f.idle.peakKb)),
      text("%.1f MiB bare C program", mib(f.bareIdle.peakKb)), "");
  row(text("  after %lld calls one at a time", static_cast<long long>(p.sequentialCalls)),
      text("%.1f MiB", mib(f.afterCalls.peakKb)), text("%ld threads after", f.afterCalls.threads), "");
  // Only the first pair spells out its type; the list takes its element type from it and the
  // second pair is converted. The reference in that type makes `h` stand for the figures in `f`
  // without a copy.
  for (const auto& [what, h] : {std::pair<const char*, const heldFigures&>{"  200 calls in flight", f.some},
                                {"  10000 calls held in flight", f.many}}) {
    row(what, text("%.1f MiB", mib(h.after.peakKb)),
        text("%ld threads at most, %lld answered", h.peakThreads, static_cast<long long>(h.answered)), "");
    if (!h.fault.empty()) std::printf("    (stopped early: %s)\n", h.fault.c_str());
  }
  // This ratio is peak memory against the length of the line, not against a peer. The peak is in
  // KiB and the length in bytes, hence the 1024: a peak of 102400 KiB for 50,000,000 bytes gives
  // "2.1x".
  row("  a 50 MB line", text("%.1f MiB", mib(f.huge.peakKb)), "its size",
      ratioText(static_cast<double>(f.huge.peakKb) * 1024, static_cast<double>(f.hugeLineBytes)));
}

namespace {

// A ratio of two sides' figures as the median of its repeats: the runs, in the order they were
// made, fall into `repeats` consecutive groups, each group's ratio is the ratio of its two
// medians, and the median of those ratios is the figure; the lowest and highest show the spread.
struct repeatedRatio {
  // All three stay 0 when no group gave a ratio.
  double median = 0, low = 0, high = 0;
};

// Run i of one side is set against run i of the other, so both series must be in the order the
// runs were made. Slow drift of the machine then falls on both sides of a group alike.
repeatedRatio byRepeats(const series& a, const series& b, int repeats) {
  // Only as many runs as the shorter series has are used; later ones in the longer are ignored.
  size_t n = std::min(a.size(), b.size());
  // Keeps the count between 1 and n, so that no group is empty when there are runs. With n at 0
  // the one group is never entered, as the loop tests n too.
  size_t groups = std::max<size_t>(1, std::min<size_t>(static_cast<size_t>(repeats), n));
  std::vector<double> ratios;
  for (size_t g = 0; g < groups && n > 0; g++) {
    // Multiplying before dividing spreads the remainder with no gap or overlap: 10 runs in 3
    // groups give 0-3, 3-6 and 6-10, the end not included.
    size_t from = g * n / groups, to = (g + 1) * n / groups;
    series x(a.begin() + static_cast<std::ptrdiff_t>(from), a.begin() + static_cast<std::ptrdiff_t>(to));
    series y(b.begin() + static_cast<std::ptrdiff_t>(from), b.begin() + static_cast<std::ptrdiff_t>(to));
    double top = quantile(std::move(x), 0.5), bottom = quantile(std::move(y), 0.5);
    // A group whose lower median is 0 has no ratio and is dropped, so the median and the spread
    // may rest on fewer groups than asked for.
    if (bottom > 0) ratios.push_back(top / bottom);
  }
  if (ratios.empty()) return {};
  // Group ratios of 1.02, 1.08 and 1.05 give a median of 1.05 with a spread from 1.02 to 1.08.
  return {median(ratios), *std::min_element(ratios.begin(), ratios.end()),
          *std::max_element(ratios.begin(), ratios.end())};
}

std::string repeatsText(const repeatedRatio& r) { return text("%.2fx (repeats %.2f-%.2f)", r.median, r.low, r.high); }

}  // namespace

void printGoals(const figures& f, long cores, int repeats) {
  // Lines are gathered with their verdict first and printed together at the end, in the order they
  // were added.
  std::vector<std::pair<std::string, bool>> goals;
  auto add = [&](bool met, std::string line) { goals.emplace_back(std::move(line), met); };
  auto calls = [&](const char* side, int inFlight) -> const callFigures& { return callsOf(f, side, inFlight); };
  // The return type is written out so that the lambda gives a reference; without it the series
  // would be copied. The static empty series serves a missing side, as in callsOf.
  auto seriesOf = [](const std::map<std::string, series>& m, const std::string& side) -> const series& {
    static const series none;
    auto it = m.find(side);
    return it == m.end() ? none : it->second;
  };

  repeatedRatio x = byRepeats(calls("router", 1).p50, calls("relay", 1).p50, repeats);
  add(x.median <= 1.10, "one call at a time, p50: router / relay " + repeatsText(x) + " (goal <= 1.10x)");
  x = byRepeats(seriesOf(f.big, "router"), seriesOf(f.big, "relay"), repeats);
  add(x.median <= 1.10, "5 MB arguments: router / relay " + repeatsText(x) + " (goal <= 1.10x)");
  // For a rate more is better, so this goal is a lower bound, while those on times are upper
  // bounds.
  x = byRepeats(calls("router", 64).rate, calls("relay", 64).rate, repeats);
  add(x.median >= 0.95, "64 in flight, calls per second: router / relay " + repeatsText(x) + " (goal >= 0.95x)");
  x = byRepeats(calls("router", 1).p50, calls("sdk", 1).p50, repeats);
  add(x.median <= 0.40, "one call at a time, p50: router / SDK router " + repeatsText(x) + " (goal <= 0.40x)");
  x = byRepeats(seriesOf(f.start, "router"), seriesOf(f.start, "bare"), repeats);
  add(x.median <= 1.30,
      "start to the initialize answer: router / static bare C program " + repeatsText(x) + " (goal <= 1.30x)");
  x = byRepeats(seriesOf(f.picture, "router"), seriesOf(f.picture, "sdk"), repeats);
  add(x.median <= 0.5, "4 MiB picture answer: router / SDK router " + repeatsText(x) + " (goal <= 0.50x)");
  // Not a goal: how far the relay itself is above a direct client, the floor that a pipe adds.
  x = byRepeats(calls("relay", 1).p50, calls("direct", 1).p50, repeats);
  // Passing true keeps a line that is only information from ever being marked MISSED.
  add(true, "one call at a time, p50: relay / direct client " + repeatsText(x) + " (the pipe's floor, no goal)");
  // Nor this: the least that any router doing the relay's I/O can reach against the SDK router.
  x = byRepeats(calls("relay", 1).p50, calls("sdk", 1).p50, repeats);
  add(true, "one call at a time, p50: relay / SDK router " + repeatsText(x) +
                " (the floor under router / SDK router, no goal)");

  // Nor this: where the router's time above the relay's goes, in the CPU that each spends.
  add(true, "one call at a time, CPU a call (user + system): router " + cpuText(f, "router") + ", relay " +
                cpuText(f, "relay") + " (no goal)");

  // Grows with the machine: 8 cores allow 20 threads.
  long threadGoal = 2 * cores + 4;
  // One verdict covers three conditions, so a miss of the answers, the memory or the threads marks
  // the same line; the text gives all three figures to tell which.
  add(f.many.answered == heldMany && mib(f.many.after.peakKb) <= 64 && f.many.peakThreads <= threadGoal,
      text("10000 calls held in flight: %lld answered, peak memory %.1f MiB, %ld threads at most (goal all answered, "
           "<= 64 MiB, about 2 threads per core: <= %ld)",
           static_cast<long long>(f.many.answered), mib(f.many.after.peakKb), f.many.peakThreads, threadGoal));
  add(mib(f.idle.peakKb) <= 4, text("peak memory idle: %.1f MiB (goal <= 4 MiB)", mib(f.idle.peakKb)));
  // The number of answers counts towards the verdict too, although the text names only the memory.
  add(f.some.answered == heldSome && mib(f.some.after.peakKb) <= 8,
      text("peak memory with 200 calls in flight: %.1f MiB (goal <= 8 MiB)", mib(f.some.after.peakKb)));
  // The same KiB to bytes step as in the table: for 50,000,000 bytes the limit of 2 is reached at
  // about 97,656 KiB.
  double line = static_cast<double>(f.huge.peakKb) * 1024 / static_cast<double>(f.hugeLineBytes);
  add(line <= 2, text("a 50 MB line: peak memory %.2fx its size (goal <= 2x)", line));
  std::printf("\n");
  for (const auto& [what, met] : goals) std::printf("summary: %s%s\n", what.c_str(), met ? "" : "  MISSED");
  // Pushes the lines out at once, since output to a pipe or file is otherwise held in a buffer.
  std::fflush(stdout);
}

}  // namespace bench
