/*
 * Converts times, held as seconds since 1970-01-01 UTC plus nanoseconds, to and from date texts,
 * and nanosecond counts to and from duration texts. The date formatters go through civil to get
 * calendar fields; the date parsers check the fields first and then combine daysFromCivil with the
 * time of day. Splitting into days or seconds rounds down, so times before 1970 still get a time
 * of day and nanos that are not negative.
 */
#include <cmath>
#include <ctime>

#include "internal/base/base.hpp"

namespace varnel {
namespace {

constexpr std::int64_t kSecondsPerDay = 86400;

// Days since 1970-01-01 of a proleptic Gregorian date (H. Hinnant's algorithm).
std::int64_t daysFromCivil(std::int64_t y, int m, int d) {
  // Years are counted from March, which puts the leap day at the end; January and February belong
  // to the year before.
  y -= m <= 2;
  // An era is 400 years, or 146097 days. Subtracting 399 makes the division round down for
  // negative years, so year -1 falls in era -1 and yoe stays within 0 to 399.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const std::int64_t yoe = y - era * 400;
  // (153 * n + 2) / 5 is the number of days before month n, with March as 0: 31 for April (1) and
  // 61 for May (2).
  const std::int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // 719468 is the number of days from 0000-03-01 to 1970-01-01. For 1970-01-01 the sum is 4 *
  // 146097 + 135080 - 719468 = 0.
  return era * 146097 + doe - 719468;
}

// The inverse of daysFromCivil, with the same eras and March-based years.
void civilFromDays(std::int64_t z, std::int64_t& y, int& m, int& d) {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const std::int64_t doe = z - era * 146097;
  // Takes the leap days out before dividing by 365. On the era's last day, 146096, this gives
  // (146096 - 100 + 4 - 1) / 365 = 399; without the last term it would give 400, a year too many.
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Month number with March as 0. Day 306 gives 1532 / 153 = 10, which is January, and d = 306 -
  // 306 + 1 = 1.
  const std::int64_t mp = (5 * doy + 2) / 153;
  d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  y = yoe + era * 400 + (m <= 2);
}

// m must be 1 to 12, as it indexes the table.
int daysInMonth(std::int64_t y, int m) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (m == 2 && ((y % 4 == 0 && y % 100 != 0) || y % 400 == 0)) return 29;
  return kDays[m - 1];
}

std::int64_t floorDiv(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  // C++ division rounds toward zero: -1 / 86400 is 0, but the second before 1970 belongs to day
  // -1.
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

// Reads exactly n decimal digits at pos, with no sign or space allowed. On failure out may hold
// part of the number.
bool digits(std::string_view s, std::size_t pos, std::size_t n, int& out) {
  if (pos + n > s.size()) return false;
  out = 0;
  for (std::size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

constexpr const char* kWeekdays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

}  // namespace

Time Time::Now() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return Time{static_cast<std::int64_t>(ts.tv_sec), static_cast<std::int32_t>(ts.tv_nsec)};
}

Time Time::FromUnixNano(std::int64_t ns) {
  const std::int64_t sec = floorDiv(ns, 1000000000);
  // For ns = -1, sec is -1 and the nanoseconds are 999999999.
  return Time{sec, static_cast<std::int32_t>(ns - sec * 1000000000)};
}

CivilTime civil(const Time& t) {
  const std::int64_t days = floorDiv(t.unix_seconds, kSecondsPerDay);
  const std::int64_t secs = t.unix_seconds - days * kSecondsPerDay;
  CivilTime c{};
  civilFromDays(days, c.year, c.month, c.day);
  c.hour = static_cast<int>(secs / 3600);
  c.minute = static_cast<int>(secs / 60 % 60);
  c.second = static_cast<int>(secs % 60);
  // days % 7 lies between -6 and 6, so adding 11 keeps the sum positive and makes day 0 come out
  // as 4, Thursday. Day -1 gives 10 % 7 = 3, Wednesday.
  c.weekday = static_cast<int>(((days % 7) + 11) % 7);  // 1970-01-01 was a Thursday
  return c;
}

std::string formatRFC3339(const Time& t) {
  const CivilTime c = civil(t);
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", c.year, c.month, c.day,
                                c.hour, c.minute, c.second);
  if (t.nanos != 0) {
    // Padding to nine digits keeps the leading zeros: 5000000 becomes "005000000" and then "005".
    // As nanos is not 0 here, the trimming stops at a digit.
    std::string frac = fmt::format("{:09}", t.nanos);
    while (frac.back() == '0') frac.pop_back();
    out += '.';
    out += frac;
  }
  out += 'Z';
  return out;
}

Result<Time> parseRFC3339(std::string_view s) {
  auto bad = [&] { return fail(errorf("parsing time {} as RFC 3339: invalid time", quote(s))); };
  int year, month, day, hour, minute, second;
  // The test for 20 characters comes before the fixed positions are read and also covers s[19],
  // read below.
  if (!digits(s, 0, 4, year) || s.size() < 20 || s[4] != '-' || !digits(s, 5, 2, month) ||
      s[7] != '-' || !digits(s, 8, 2, day) || s[10] != 'T' || !digits(s, 11, 2, hour) ||
      s[13] != ':' || !digits(s, 14, 2, minute) || s[16] != ':' || !digits(s, 17, 2, second)) {
    return bad();
  }
  // The month is checked before daysInMonth uses it as an index. Second 60 is refused here, though
  // parseHTTPDate takes it.
  if (month < 1 || month > 12 || day < 1 || day > daysInMonth(year, month) || hour > 23 ||
      minute > 59 || second > 59) {
    return bad();
  }
  std::size_t pos = 19;
  std::int32_t nanos = 0;
  if (s[pos] == '.') {
    std::size_t n = 0;
    ++pos;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      // Digits after the ninth are read but dropped, so the fraction is cut, not rounded, and
      // nanos cannot overflow.
      if (n < 9) nanos = nanos * 10 + (s[pos] - '0');
      ++n, ++pos;
    }
    if (n == 0) return bad();
    // Scales a short fraction up to nanoseconds: ".5" has n = 1 and is multiplied by 10 eight
    // times, giving 500000000.
    for (std::size_t i = n; i < 9; ++i) nanos *= 10;
  }
  std::int64_t offset = 0;
  if (pos < s.size() && s[pos] == 'Z') {
    ++pos;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    int oh, om;
    if (!digits(s, pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' ||
        !digits(s, pos + 4, 2, om) || oh > 23 || om > 59) {
      return bad();
    }
    offset = (oh * 3600 + om * 60) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return bad();
  }
  if (pos != s.size()) return bad();
  // The offset is subtracted to reach UTC: 12:00:00+02:00 is 10:00:00Z.
  const std::int64_t secs = daysFromCivil(year, month, day) * kSecondsPerDay + hour * 3600 +
                            minute * 60 + second - offset;
  return Time{secs, nanos};
}

std::string formatLogTime(const Time& t) {
  const CivilTime c = civil(t);
  return fmt::format("{:04}/{:02}/{:02} {:02}:{:02}:{:02}", c.year, c.month, c.day, c.hour,
                     c.minute, c.second);
}

std::string formatHTTPDate(const Time& t) {
  const CivilTime c = civil(t);
  return fmt::format("{}, {:02} {} {:04} {:02}:{:02}:{:02} GMT", kWeekdays[c.weekday], c.day,
                     kMonths[c.month - 1], c.year, c.hour, c.minute, c.second);
}

std::optional<Time> parseHTTPDate(std::string_view s) {
  // IMF-fixdate "Sun, 06 Nov 1994 08:49:37 GMT", RFC 850 "Sunday, 06-Nov-94 08:49:37 GMT",
  // asctime "Sun Nov  6 08:49:37 1994".
  auto monthIndex = [](std::string_view m) -> int {
    for (int i = 0; i < 12; ++i) {
      if (m == kMonths[i]) return i + 1;
    }
    return 0;
  };
  auto clock = [&](std::string_view c, int& h, int& mi, int& se) {
    // Second 60, a leap second, is let through and counts as the first second of the next minute.
    return c.size() == 8 && digits(c, 0, 2, h) && c[2] == ':' && digits(c, 3, 2, mi) &&
           c[5] == ':' && digits(c, 6, 2, se) && h < 24 && mi < 60 && se < 61;
  };
  int year = 0, month = 0, day = 0, h = 0, mi = 0, se = 0;
  const auto comma = s.find(',');
  // The position of the comma and the length select the form. The weekday's name is not compared
  // with the date.
  if (comma == 3 && s.size() == 29) {
    if (s[4] != ' ' || !digits(s, 5, 2, day) || s[7] != ' ' ||
        !(month = monthIndex(s.substr(8, 3))) || s[11] != ' ' || !digits(s, 12, 4, year) ||
        s[16] != ' ' || !clock(s.substr(17, 8), h, mi, se) || s.substr(25) != " GMT") {
      return std::nullopt;
    }
  } else if (comma != std::string_view::npos && comma > 3) {
    const std::string_view r = s.substr(comma + 1);
    if (r.size() != 23 || r[0] != ' ' || !digits(r, 1, 2, day) || r[3] != '-' ||
        !(month = monthIndex(r.substr(4, 3))) || r[7] != '-' || !digits(r, 8, 2, year) ||
        r[10] != ' ' || !clock(r.substr(11, 8), h, mi, se) || r.substr(19) != " GMT") {
      return std::nullopt;
    }
    // Two-digit years from 70 up belong to the 1900s and the others to the 2000s: 94 is 1994, 69
    // is 2069.
    year += year < 70 ? 2000 : 1900;
  } else if (s.size() == 24 && s[3] == ' ') {
    if (!(month = monthIndex(s.substr(4, 3))) || s[7] != ' ') return std::nullopt;
    const std::string_view d = s.substr(8, 2);
    // asctime pads a day below 10 with a space, as in " 6".
    if (d[0] == ' ') {
      if (!digits(d, 1, 1, day)) return std::nullopt;
    } else if (!digits(d, 0, 2, day)) {
      return std::nullopt;
    }
    if (s[10] != ' ' || !clock(s.substr(11, 8), h, mi, se) || s[19] != ' ' ||
        !digits(s, 20, 4, year)) {
      return std::nullopt;
    }
  } else {
    return std::nullopt;
  }
  // month is 1 to 12 by now, since each branch refuses the 0 that monthIndex returns for an
  // unknown name.
  if (day < 1 || day > daysInMonth(year, month)) return std::nullopt;
  return Time{daysFromCivil(year, month, day) * kSecondsPerDay + h * 3600 + mi * 60 + se, 0};
}

std::string formatDuration(std::int64_t d) {
  if (d == 0) return "0s";
  const bool negative = d < 0;
  // Work on the magnitude as unsigned so INT64_MIN is safe.
  std::uint64_t u = negative ? ~static_cast<std::uint64_t>(d) + 1 : static_cast<std::uint64_t>(d);
  // fraction(1500, 3) gives "1.5" and fraction(2000, 3) gives "2".
  auto fraction = [](std::uint64_t v, int prec) {
    // v split into integer and a fraction of prec digits without trailing zeros.
    std::uint64_t scale = 1;
    for (int i = 0; i < prec; ++i) scale *= 10;
    std::string out = std::to_string(v / scale);
    std::uint64_t frac = v % scale;
    if (frac != 0) {
      std::string f = fmt::format("{:0{}}", frac, prec);
      while (f.back() == '0') f.pop_back();
      out += '.';
      out += f;
    }
    return out;
  };
  std::string out;
  if (u < 1000000000ULL) {
    if (u < 1000) {
      out = std::to_string(u) + "ns";
    } else if (u < 1000000) {
      out = fraction(u, 3) + "µs";
    } else {
      out = fraction(u, 6) + "ms";
    }
  } else {
    const std::uint64_t secs = u / 1000000000ULL;
    const std::uint64_t hours = secs / 3600;
    const std::uint64_t minutes = secs / 60 % 60;
    // The seconds are what is left after whole minutes: 90500000000 gives "30.5s", then "1m30.5s".
    out = fraction(u % 60000000000ULL, 9) + "s";
    // Tests secs, not minutes, so that a full hour keeps its zero minutes: "1h0m0s".
    if (secs >= 60) out = std::to_string(minutes) + "m" + out;
    if (hours > 0) out = std::to_string(hours) + "h" + out;
  }
  return negative ? "-" + out : out;
}

Result<std::int64_t> parseDuration(std::string_view text) {
  auto bad = [&] { return fail(errorf("time: invalid duration {}", quote(text))); };
  std::string_view s = text;
  bool negative = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  // Zero is the one number accepted without a unit.
  if (s == "0") return 0;
  if (s.empty()) return bad();
  long double total = 0;
  while (!s.empty()) {
    std::size_t i = 0;
    long double value = 0, scale = 1;
    bool any = false;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9')
      value = value * 10 + (s[i++] - '0'), any = true;
    if (i < s.size() && s[i] == '.') {
      ++i;
      while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
        scale /= 10;
        value += (s[i++] - '0') * scale;
        any = true;
      }
    }
    // Refuses a part without a digit, such as "h" or ".s".
    if (!any) return bad();
    // The unit runs up to the next digit or dot, so "1h30m" is read as 1h and then 30m, which add
    // up to 5400 seconds.
    std::size_t j = i;
    while (j < s.size() && !(s[j] >= '0' && s[j] <= '9') && s[j] != '.') ++j;
    const std::string_view unit = s.substr(i, j - i);
    long double mult;
    if (unit == "ns")
      mult = 1;
    else if (unit == "us" || unit == "µs" || unit == "μs")
      mult = 1e3;
    else if (unit == "ms")
      mult = 1e6;
    else if (unit == "s")
      mult = 1e9;
    else if (unit == "m")
      mult = 60e9;
    else if (unit == "h")
      mult = 3600e9;
    else if (unit.empty())
      return fail(errorf("time: missing unit in duration {}", quote(text)));
    else
      return fail(errorf("time: unknown unit {} in duration {}", quote(unit), quote(text)));
    total += value * mult;
    // Checked after each part, so that the sum is refused before llround could meet a value
    // outside its range.
    if (total > 9223372036854775807.0L) return bad();
    s.remove_prefix(j);
  }
  // Rounds the magnitude and sets the sign afterwards: "1.7ns" gives 2 and "-1.7ns" gives -2.
  const auto ns = static_cast<std::int64_t>(std::llround(total));
  return negative ? -ns : ns;
}

}  // namespace varnel
