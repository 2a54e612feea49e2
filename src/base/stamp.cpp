/*
 * Turns system clock times into UTC text and reads such text back. Both ways go through a count of
 * days since 1970-01-01, which two integer conversions map to and from a calendar date. Reading
 * moves an index along the text while two helpers match digits and separators; the shape is
 * settled before the date and time ranges, and the output is set only when all checks passed.
 */
#include "base/stamp.h"

#include <cstdio>
#include <limits>

#include "base/format.h"

namespace tovra {

namespace {

using std::chrono::system_clock;

// Days since 1970-01-01 of a date in the proleptic Gregorian calendar, and back.
int64_t daysFromCivil(int64_t y, int64_t m, int64_t d) {
  // The year is counted from March, so that a leap day comes last and month lengths follow one
  // formula. 2026-01-05 becomes year 2025 with doy 310; era 5 and doe 9441 then give 730485 + 9441
  // - 719468 = 20458.
  y -= m <= 2;
  int64_t era = (y >= 0 ? y : y - 399) / 400;
  int64_t yoe = y - era * 400;
  int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

void civilFromDays(int64_t z, int64_t& y, int64_t& m, int64_t& d) {
  z += 719468;
  int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  int64_t doe = z - era * 146097;
  // The divisions take out the leap days before dividing by 365: for doe 9441, (9441 - 6) / 365
  // gives year 25 of the era.
  int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  int64_t mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  y = yoe + era * 400 + (m <= 2);
}

int64_t floorDiv(int64_t a, int64_t b) {
  // C++ division rounds toward zero, which would put times before 1970 on the wrong day: -1 second
  // must be day -1 with 86399 seconds left.
  int64_t q = a / b;
  return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

bool leapYear(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int daysInMonth(int64_t y, int64_t m) {
  static constexpr int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && leapYear(y) ? 29 : days[m - 1];
}

// Reads exactly n digits at text[i]; gives false when they are not all there.
bool digits(std::string_view text, size_t& i, size_t n, int64_t& value) {
  if (i + n > text.size()) return false;
  value = 0;
  for (size_t k = 0; k < n; k++) {
    char c = text[i + k];
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
  }
  i += n;
  return true;
}

bool expect(std::string_view text, size_t& i, char a, char b = 0) {
  if (i < text.size() && (text[i] == a || (b && text[i] == b))) {
    i++;
    return true;
  }
  return false;
}

}  // namespace

std::string utcStamp(system_clock::time_point t) {
  int64_t secs = std::chrono::floor<std::chrono::seconds>(t).time_since_epoch().count();
  int64_t days = floorDiv(secs, 86400);
  int64_t rest = secs - days * 86400;
  int64_t y, m, d;
  civilFromDays(days, y, m, d);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04lld-%02lld-%02lldT%02lld:%02lld:%02lldZ", static_cast<long long>(y),
                static_cast<long long>(m), static_cast<long long>(d), static_cast<long long>(rest / 3600),
                static_cast<long long>(rest / 60 % 60), static_cast<long long>(rest % 60));
  return buf;
}

Error parseStamp(std::string_view text, system_clock::time_point& out) {
  auto bad = [&](std::string_view why) { return Error(format("bad timestamp %q: %s", text, why)); };
  static constexpr std::string_view shape = "want YYYY-MM-DDThh:mm:ssZ or an offset like +01:00";
  size_t i = 0;
  int64_t year, month, day, hour, minute, second;
  if (!digits(text, i, 4, year) || !expect(text, i, '-') || !digits(text, i, 2, month) || !expect(text, i, '-') ||
      !digits(text, i, 2, day) || !expect(text, i, 'T', 't') || !digits(text, i, 2, hour) || !expect(text, i, ':') ||
      !digits(text, i, 2, minute) || !expect(text, i, ':') || !digits(text, i, 2, second)) {
    return bad(shape);
  }
  int64_t nanos = 0;
  if (expect(text, i, '.')) {
    size_t start = i;
    int64_t scale = 100000000;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; i++) {
      // The first digit is worth 100000000 ns, so ".5" adds 500000000. After nine digits `scale`
      // is 0 and further ones add nothing.
      nanos += (text[i] - '0') * scale;
      scale /= 10;
    }
    if (i == start) return bad("no digits after the decimal point");
  }
  int64_t offset = 0;
  if (!expect(text, i, 'Z', 'z')) {
    if (i >= text.size() || (text[i] != '+' && text[i] != '-')) return bad(shape);
    int64_t sign = text[i++] == '-' ? -1 : 1;
    int64_t oh, om;
    if (!digits(text, i, 2, oh) || !expect(text, i, ':') || !digits(text, i, 2, om)) return bad(shape);
    if (oh > 23 || om > 59) return bad("zone offset out of range");
    offset = sign * (oh * 3600 + om * 60);
  }
  if (i != text.size()) return bad(shape);
  if (month < 1 || month > 12) return bad("month out of range");
  // The month is checked first because `daysInMonth` uses it as an array index.
  if (day < 1 || day > daysInMonth(year, month)) return bad("day out of range");
  if (hour > 23) return bad("hour out of range");
  if (minute > 59) return bad("minute out of range");
  if (second > 59) return bad("second out of range");

  // Local time minus its offset is UTC: 10:20:30+01:00 is 09:20:30Z.
  int64_t secs = daysFromCivil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second - offset;
  using clockSeconds = std::chrono::duration<int64_t>;
  // One second is held back so that adding the fraction cannot overflow; a 64-bit nanosecond clock
  // ends at 9223372036 s, which makes the limit 9223372035.
  const int64_t limit = std::chrono::duration_cast<clockSeconds>(system_clock::duration::max()).count() - 1;
  if (secs > limit || secs < -limit) return bad("out of the system clock's range");
  out = system_clock::time_point(std::chrono::duration_cast<system_clock::duration>(clockSeconds(secs)) +
                                 std::chrono::duration_cast<system_clock::duration>(std::chrono::nanoseconds(nanos)));
  return {};
}

}  // namespace tovra
