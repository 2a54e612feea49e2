#include "report.h"

#include <cstdarg>
#include <cstdio>
#include <string>

#include "drive.h"

namespace bench {

namespace {

double medianOf(const std::map<std::string, series>& m, const std::string& side) {
  auto it = m.find(side);
  return it == m.end() ? 0 : median(it->second);
}

const callFigures& callsOf(const figures& f, const std::string& side, int inFlight) {
  static const callFigures none;
  auto it = f.calls.find(side);
  if (it == f.calls.end()) return none;
  auto at = it->second.find(inFlight);
  return at == it->second.end() ? none : at->second;
}

double mib(long kb) { return static_cast<double>(kb) / 1024; }

std::string text(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
std::string text(const char* fmt, ...) {
  char buf[512];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  return buf;
}

std::string timeText(double s) {
  if (s < 0.001) return text("%.0f µs", s * 1e6);
  if (s < 1) return text("%.2f ms", s * 1e3);
  return text("%.2f s", s);
}

// Text padded to `width` characters as a terminal shows them (UTF-8 continuation bytes take no room).
std::string padded(const std::string& s, size_t width) {
  size_t shown = 0;
  for (char c : s) shown += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return s + std::string(width > shown ? width - shown : 0, ' ');
}

void row(const std::string& what, const std::string& router, const std::string& peer, const std::string& ratio) {
  std::string line = "  " + padded(what, 34) + " " + padded(router, 14) + " " + padded(peer, 32) + " " + ratio;
  while (!line.empty() && line.back() == ' ') line.pop_back();
  std::printf("%s\n", line.c_str());
}

std::string ratioText(double router, double peer) { return peer > 0 ? text("%.3gx", router / peer) : "-"; }

}  // namespace

void printTable(const plan& p, const figures& f) {
  std::printf("\nmedians over the runs; ratio = router / peer\n");
  row("", "router", "peer", "ratio");
  for (int inFlight : {1, 16, 64}) {
    const callFigures& r = callsOf(f, "router", inFlight);
    const callFigures& d = callsOf(f, "direct", inFlight);
    std::printf("  %d in flight%s (%lld calls a run, %d runs each)\n", inFlight,
                inFlight == 1 ? ", one call at a time" : "", static_cast<long long>(p.callsFor(inFlight)), p.rounds);
    row("  calls per second", text("%.0f/s", median(r.rate)), text("%.0f/s direct", median(d.rate)),
        ratioText(median(r.rate), median(d.rate)));
    row("  p50", timeText(median(r.p50)), timeText(median(d.p50)) + " direct", ratioText(median(r.p50), median(d.p50)));
    row("  p99", timeText(median(r.p99)), timeText(median(d.p99)) + " direct", ratioText(median(r.p99), median(d.p99)));
  }
  double routerRate = median(callsOf(f, "router", 1).rate), sdkRate = median(callsOf(f, "sdk", 1).rate);
  row("sequential calls per second", text("%.0f/s", routerRate), text("%.0f/s SDK echo server", sdkRate),
      ratioText(routerRate, sdkRate));
  double start = medianOf(f.start, "router");
  row("start to initialize answer", timeText(start), timeText(medianOf(f.start, "bare")) + " bare C program",
      ratioText(start, medianOf(f.start, "bare")));
  row("", "", timeText(medianOf(f.start, "sdk")) + " SDK server", ratioText(start, medianOf(f.start, "sdk")));
  double big = medianOf(f.big, "router");
  row("5 MB arguments line", timeText(big), timeText(medianOf(f.big, "direct")) + " direct",
      ratioText(big, medianOf(f.big, "direct")));
  double pic = medianOf(f.picture, "router");
  row("4 MiB picture in the answer", timeText(pic), timeText(medianOf(f.picture, "direct")) + " direct",
      ratioText(pic, medianOf(f.picture, "direct")));
  row("", "", timeText(medianOf(f.picture, "sdk")) + " SDK server", ratioText(pic, medianOf(f.picture, "sdk")));
  std::printf("  peak memory (resident high-water mark) and threads\n");
  row("  idle after initialize", text("%.1f MiB", mib(f.idle.peakKb)),
      text("%.1f MiB bare C program", mib(f.bareIdle.peakKb)), "");
  row(text("  after %lld calls one at a time", static_cast<long long>(p.sequentialCalls)),
      text("%.1f MiB", mib(f.afterCalls.peakKb)), text("%ld threads after", f.afterCalls.threads), "");
  for (const auto& [what, h] : {std::pair<const char*, const heldFigures&>{"  200 calls in flight", f.some},
                                {"  10000 calls held in flight", f.many}}) {
    row(what, text("%.1f MiB", mib(h.after.peakKb)),
        text("%ld threads at most, %lld answered", h.peakThreads, static_cast<long long>(h.answered)), "");
    if (!h.fault.empty()) std::printf("    (stopped early: %s)\n", h.fault.c_str());
  }
  row("  a 50 MB line", text("%.1f MiB", mib(f.huge.peakKb)), "its size",
      ratioText(static_cast<double>(f.huge.peakKb) * 1024, static_cast<double>(f.hugeLineBytes)));
}

void printGoals(const figures& f, long cores) {
  std::vector<std::pair<std::string, bool>> goals;
  auto add = [&](bool met, std::string line) { goals.emplace_back(std::move(line), met); };
  const callFigures &r1 = callsOf(f, "router", 1), &d1 = callsOf(f, "direct", 1);
  const callFigures &r64 = callsOf(f, "router", 64), &d64 = callsOf(f, "direct", 64);
  double x = median(r1.p50) / median(d1.p50);
  add(x <= 1.3, text("one call at a time: p50 %.2fx direct (goal <= 1.3x)", x));
  x = median(r64.rate) / median(d64.rate);
  add(x >= 0.8, text("64 in flight: throughput %.2fx direct (goal >= 0.8x)", x));
  x = median(r64.p99) / median(d64.p99);
  add(x <= 1.5, text("64 in flight: p99 %.2fx direct (goal <= 1.5x)", x));
  long threadGoal = 2 * cores + 4;
  add(f.many.answered == heldMany && mib(f.many.after.peakKb) <= 64 && f.many.peakThreads <= threadGoal,
      text("10000 calls held in flight: %lld answered, peak memory %.1f MiB, %ld threads at most (goal all answered, "
           "<= 64 MiB, about 2 threads per core: <= %ld)",
           static_cast<long long>(f.many.answered), mib(f.many.after.peakKb), f.many.peakThreads, threadGoal));
  x = median(r1.rate) / median(callsOf(f, "sdk", 1).rate);
  add(x >= 2, text("sequential calls per second: %.2fx the SDK echo server (goal >= 2x)", x));
  x = medianOf(f.big, "router") / medianOf(f.big, "direct");
  add(x <= 1.3, text("5 MB arguments: %.2fx direct (goal <= 1.3x)", x));
  x = medianOf(f.picture, "router") / medianOf(f.picture, "sdk");
  add(x <= 0.5, text("4 MiB picture answer: %.2fx the SDK server (goal <= 0.5x)", x));
  x = medianOf(f.start, "router") / medianOf(f.start, "bare");
  add(x <= 1.3, text("start to initialize answer: %.2fx the bare C program (goal <= 1.3x)", x));
  x = medianOf(f.start, "sdk") / medianOf(f.start, "router");
  add(x >= 100, text("start to initialize answer: the SDK server takes %.0fx as long (goal >= 100x)", x));
  add(mib(f.idle.peakKb) <= 4, text("peak memory idle: %.1f MiB (goal <= 4 MiB)", mib(f.idle.peakKb)));
  add(f.some.answered == heldSome && mib(f.some.after.peakKb) <= 8,
      text("peak memory with 200 calls in flight: %.1f MiB (goal <= 8 MiB)", mib(f.some.after.peakKb)));
  x = static_cast<double>(f.huge.peakKb) * 1024 / static_cast<double>(f.hugeLineBytes);
  add(x <= 3, text("a 50 MB line: peak memory %.1fx its size (goal <= 3x)", x));
  std::printf("\n");
  for (const auto& [line, met] : goals) std::printf("summary: %s%s\n", line.c_str(), met ? "" : "  MISSED");
  std::fflush(stdout);
}

}  // namespace bench
