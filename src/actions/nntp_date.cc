/*
 * Writes a time as a Date field in the local zone, and reads Date fields by trying a fixed list of
 * element sequences in order. For each form, ParseForm walks the trimmed text into a Parsed
 * record. The first form that consumes all the text and gives a valid day wins. Its wall-clock
 * fields become seconds through DaysFromCivil, and then the zone offset is subtracted. A zone name
 * is resolved through the platform's local zone, then through a GMT+h suffix, and otherwise counts
 * as offset 0; empty or unmatched text gives the platform's current time.
 */
#include "actions/nntp_date.h"

#include <fmt/format.h>

#include <array>
#include <cstdint>

#include "base/text.h"
#include "platform/system.h"

namespace quorvin::actions {
namespace {

constexpr std::array<std::string_view, 7> kDays = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Days since 1970-01-01 of a proleptic Gregorian date.
std::int64_t DaysFromCivil(std::int64_t y, int m, int d) {
  // Shifts to a March-based year: January and February count as the last months of the previous
  // year, so the leap day falls at the year's end.
  y -= m <= 2;
  // 400-year eras of 146097 days; the y - 399 term makes the division round downward for negative
  // years.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const std::int64_t yoe = y - era * 400;
  // Day of the March-based year; the 153/5 step yields the 31/30 month lengths. 1 March gives (0 +
  // 2) / 5 = 0, and 1 April gives (153 + 2) / 5 = 31.
  const std::int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // Traced for 1970-01-01: y = 1969, era = 4, yoe = 369, doy = 306, doe = 135080, and 4 * 146097 +
  // 135080 - 719468 = 0.
  return era * 146097 + doe - 719468;
}

bool IsLeap(std::int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int DaysIn(int month, std::int64_t year) {
  // Month is 1 to 12 here: every form holds a Month element, which sets it.
  static constexpr int kLen[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month == 2 && IsLeap(year)) return 29;
  return kLen[month - 1];
}

bool IsDigit(std::string_view s, std::size_t i) { return i < s.size() && s[i] >= '0' && s[i] <= '9'; }

bool MatchFold(std::string_view s, std::string_view word) {
  return s.size() >= word.size() && base::EqualFold(s.substr(0, word.size()), word);
}

// The elements a date form is made of.
enum class El { Weekday, Comma, Space, Day2, Day12, Month, Year4, Year2, Hour, Colon, Min, Sec, NumZone, NameZone };

struct Parsed {
  std::int64_t year = 0;
  int month = 0, day = 0, hour = 0, min = 0, sec = 0;
  int offset = 0;          // seconds east of UTC
  std::string zoneName;    // set when the zone was written as a name (not UTC)
};

// A one- or two-digit number (fixed: exactly two).
bool Num(std::string_view& v, bool fixed, int& out) {
  // Greedy: two digits are taken when present, so "123" reads 12 and leaves "3" for the next
  // element to reject.
  if (!IsDigit(v, 0)) return false;
  if (!IsDigit(v, 1)) {
    if (fixed) return false;
    out = v[0] - '0';
    v.remove_prefix(1);
    return true;
  }
  out = (v[0] - '0') * 10 + (v[1] - '0');
  v.remove_prefix(2);
  return true;
}

// Length of a zone name at the start of v: UTC, GMT with an optional signed
// hour offset (up to 23), three upper-case letters, four ending in T (or
// WITA), five ending in T, ChST and MeST. 0 when there is none.
std::size_t ZoneNameLength(std::string_view v) {
  if (v.size() < 3) return 0;
  if (v.starts_with("ChST") || v.starts_with("MeST")) return 4;
  if (v.starts_with("GMT")) {
    std::string_view rest = v.substr(3);
    if (rest.empty() || (rest[0] != '+' && rest[0] != '-')) return 3;
    std::size_t n = 1;
    std::int64_t x = 0;
    while (n < rest.size() && rest[n] >= '0' && rest[n] <= '9' && x <= 23) x = x * 10 + (rest[n++] - '0');
    if (n == 1 || x > 23) return 3;
    return 3 + n;
  }
  // At most six capitals are counted, so a run of six or more falls to the default and gives 0.
  std::size_t upper = 0;
  while (upper < 6 && upper < v.size() && v[upper] >= 'A' && v[upper] <= 'Z') ++upper;
  switch (upper) {
    case 3:
      return 3;
    case 4:
      return (v[3] == 'T' || v.starts_with("WITA")) ? 4 : 0;
    case 5:
      return v[4] == 'T' ? 5 : 0;
    default:
      return 0;
  }
}

bool ParseForm(std::string_view v, std::initializer_list<El> form, Parsed& p) {
  for (El el : form) {
    switch (el) {
      case El::Weekday: {
        bool ok = false;
        // The weekday is only skipped, never stored or checked against the date.
        for (auto d : kDays)
          if (MatchFold(v, d)) {
            v.remove_prefix(3);
            ok = true;
            break;
          }
        if (!ok) return false;
        break;
      }
      case El::Month: {
        bool ok = false;
        for (int i = 0; i < 12; ++i)
          if (MatchFold(v, kMonths[i])) {
            v.remove_prefix(3);
            p.month = i + 1;
            ok = true;
            break;
          }
        if (!ok) return false;
        break;
      }
      case El::Comma:
        if (!v.starts_with(',')) return false;
        v.remove_prefix(1);
        break;
      case El::Colon:
        if (!v.starts_with(':')) return false;
        v.remove_prefix(1);
        break;
      case El::Space:
        // At least one blank is required, and the whole run of blanks is consumed.
        if (!v.starts_with(' ')) return false;
        while (v.starts_with(' ')) v.remove_prefix(1);
        break;
      case El::Day2:
      case El::Day12:
        if (!Num(v, el == El::Day2, p.day)) return false;
        break;
      case El::Year4: {
        if (v.size() < 4) return false;
        std::int64_t y = 0;
        for (int i = 0; i < 4; ++i) {
          if (!IsDigit(v, i)) return false;
          y = y * 10 + (v[i] - '0');
        }
        p.year = y;
        v.remove_prefix(4);
        break;
      }
      case El::Year2: {
        int y = 0;
        if (!Num(v, true, y)) return false;
        // Two-digit years pivot at 69: 69 gives 1969 and 68 gives 2068.
        p.year = y >= 69 ? 1900 + y : 2000 + y;
        break;
      }
      case El::Hour:
        if (!Num(v, false, p.hour) || p.hour > 23) return false;
        break;
      case El::Min:
        if (!Num(v, true, p.min) || p.min > 59) return false;
        break;
      case El::Sec:
        if (!Num(v, true, p.sec) || p.sec > 59) return false;
        // A fraction of a second is read over and dropped.
        if (v.size() >= 2 && (v[0] == '.' || v[0] == ',') && IsDigit(v, 1)) {
          std::size_t n = 2;
          while (IsDigit(v, n)) ++n;
          v.remove_prefix(n);
        }
        break;
      case El::NumZone: {
        if (v.size() < 5 || (v[0] != '+' && v[0] != '-')) return false;
        std::string_view hh = v.substr(1, 2), mm = v.substr(3, 2);
        int h = 0, m = 0;
        if (!Num(hh, true, h) || !Num(mm, true, m) || h > 24 || m > 60) return false;
        // +0130 gives (1 * 60 + 30) * 60 = 5400 seconds east, and a '-' sign negates it.
        p.offset = (h * 60 + m) * 60 * (v[0] == '-' ? -1 : 1);
        v.remove_prefix(5);
        break;
      }
      case El::NameZone: {
        // UTC leaves zoneName empty, so the offset stays 0 and the local zone is never consulted.
        if (v.starts_with("UTC")) {
          v.remove_prefix(3);
          break;
        }
        std::size_t n = ZoneNameLength(v);
        if (n == 0) return false;
        p.zoneName = std::string(v.substr(0, n));
        v.remove_prefix(n);
        break;
      }
    }
  }
  // Trailing text rejects the form. The day is then checked against its month: 29 Feb 2100 fails
  // because 2100 is not a leap year.
  if (!v.empty()) return false;
  return p.day >= 1 && p.day <= DaysIn(p.month, p.year);
}

// The offset of a zone name that the local zone uses around the given time
// (the wall time read as if it were UTC). A name in effect at that time
// wins; otherwise any offset the zone had under that name nearby or now.
std::optional<int> LocalZoneOffset(const std::string& name, std::int64_t wall) {
  constexpr std::int64_t kDay = 86400;
  std::int64_t now = platform::Now();
  // Probes the given time and a quarter and a half year either side, so both sides of a
  // daylight-saving change are seen, then the present and half a year either side of it.
  const std::int64_t probes[] = {wall, wall - 91 * kDay, wall + 91 * kDay, wall - 182 * kDay, wall + 182 * kDay,
                                 now,  now - 182 * kDay, now + 182 * kDay};
  std::optional<int> any;
  for (std::int64_t at : probes) {
    auto z = platform::ToLocal(at);
    if (z.zone != name) continue;
    int off = static_cast<int>(z.gmtoff);
    // Converts the candidate UTC instant back to local time. If the name holds there too, that
    // offset applies at this date and is returned at once.
    if (platform::ToLocal(wall - off).zone == name) return off;
    // The first offset seen under the name is kept as the fallback.
    if (!any) any = off;
  }
  return any;
}

}  // namespace

std::string MakeNntpDate(std::int64_t unixSeconds) {
  if (unixSeconds == 0) unixSeconds = platform::Now();
  auto lt = platform::ToLocal(unixSeconds);
  const std::tm& tm = lt.tm;
  // gmtoff is in seconds: -19800 gives -330 minutes, which is printed as -0530.
  long off = lt.gmtoff / 60;  // whole minutes
  char sign = off < 0 ? '-' : '+';
  if (off < 0) off = -off;
  // Weekday and month indexes go through a positive modulo, so they stay within the 7- and
  // 12-entry arrays.
  return fmt::format("{}, {:02d} {} {:04d} {:02d}:{:02d}:{:02d} {}{:02d}{:02d}", kDays[(tm.tm_wday % 7 + 7) % 7],
                     tm.tm_mday, kMonths[(tm.tm_mon % 12 + 12) % 12], tm.tm_year + 1900, tm.tm_hour, tm.tm_min,
                     tm.tm_sec, sign, off / 60, off % 60);
}

std::int64_t parseNntpDate(std::string_view s) {
  std::string t = base::Trim(s);
  if (t.empty()) return platform::Now();
  using enum El;
  // Tried first to last, and the first full match wins. "Mon, 2 Jan 2006 15:04:05 -0700" fails the
  // first form, whose Day2 needs two digits, and matches the fifth.
  const std::initializer_list<El> forms[] = {
      {Weekday, Comma, Space, Day2, Space, Month, Space, Year4, Space, Hour, Colon, Min, Colon, Sec, Space, NumZone},
      {Weekday, Comma, Space, Day2, Space, Month, Space, Year4, Space, Hour, Colon, Min, Colon, Sec, Space, NameZone},
      {Day2, Space, Month, Space, Year2, Space, Hour, Colon, Min, Space, NumZone},
      {Day2, Space, Month, Space, Year2, Space, Hour, Colon, Min, Space, NameZone},
      {Weekday, Comma, Space, Day12, Space, Month, Space, Year4, Space, Hour, Colon, Min, Colon, Sec, Space, NumZone},
      {Day12, Space, Month, Space, Year4, Space, Hour, Colon, Min, Colon, Sec, Space, NumZone},
      {Day2, Space, Month, Space, Year4, Space, Hour, Colon, Min, Colon, Sec, Space, NameZone},
  };
  for (const auto& form : forms) {
    Parsed p;
    if (!ParseForm(t, form, p)) continue;
    // The fields are counted as if they were UTC; the zone offset is applied below.
    std::int64_t wall = DaysFromCivil(p.year, p.month, p.day) * 86400 + p.hour * 3600 + p.min * 60 + p.sec;
    int offset = p.offset;
    if (!p.zoneName.empty()) {
      // The local zone's use of a name comes first, a GMT+h suffix second, and any other name
      // counts as offset 0.
      if (auto local = LocalZoneOffset(p.zoneName, wall)) {
        offset = *local;
      } else if (p.zoneName.size() > 3 && p.zoneName.starts_with("GMT")) {
        // GMT+h: parsed above, sign and at most 23 hours.
        int h = 0;
        // ZoneNameLength only lets "GMT" plus a sign and one or two digits reach here, so
        // substr(4) skips "GMT" and the sign; GMT-5 gives -18000.
        for (char c : std::string_view(p.zoneName).substr(4)) h = h * 10 + (c - '0');
        offset = (p.zoneName[3] == '-' ? -h : h) * 3600;
      } else {
        offset = 0;
      }
    }
    // Local wall time minus its east offset gives UTC: 12:00 at +0100 is 11:00 UTC.
    return wall - offset;
  }
  return platform::Now();
}

}  // namespace quorvin::actions
