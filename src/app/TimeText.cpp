/*
 * Turns a count of Unix seconds and a UTC offset into date and time text by integer arithmetic
 * alone. The offset is added first, and the sum is split into whole days and a second of the day.
 * The current-time variant asks the C library for the offset and then takes the same path.
 */
#include "app/TimeText.h"

#include <ctime>

namespace dorvale {
namespace {

struct CivilDate {
  std::int64_t year;
  int month;  // 1 to 12
  int day;    // 1 to 31
};

// Days since 1970-01-01 to a proleptic Gregorian date (Howard Hinnant's civil_from_days).
CivilDate civilFromDays(std::int64_t days) {
  // Moves day 0 to 0000-03-01: with years starting in March, a leap day comes last. Day 0 becomes
  // 719468: era 4, dayOfEra 135080, yearOfEra 369, dayOfYear 306, monthIndex 10, so 1970-01-01.
  days += 719468;
  std::int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  std::int64_t dayOfEra = days - era * 146097;
  std::int64_t yearOfEra =
      (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
  std::int64_t dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
  std::int64_t monthIndex = (5 * dayOfYear + 2) / 153;  // March is 0
  int day = static_cast<int>(dayOfYear - (153 * monthIndex + 2) / 5 + 1);
  int month = static_cast<int>(monthIndex < 10 ? monthIndex + 3 : monthIndex - 9);
  std::int64_t year = yearOfEra + era * 400 + (month <= 2 ? 1 : 0);
  return CivilDate{year, month, day};
}

// `value` must be 0 to 99, or the first character is no digit.
void appendTwoDigits(std::string& text, std::int64_t value) {
  text += static_cast<char>('0' + value / 10);
  text += static_cast<char>('0' + value % 10);
}

std::int64_t floorDivide(std::int64_t value, std::int64_t divisor) {
  std::int64_t quotient = value / divisor;
  // Rounds down, so -1 second is day -1, second 86399 (1969-12-31T23:59:59).
  return (value % divisor != 0 && value < 0) ? quotient - 1 : quotient;
}

std::string yearText(std::int64_t year) {
  if (year > 9999) {
    std::string text = "+";
    text += std::to_string(year);
    return text;
  }
  std::string digits = std::to_string(year < 0 ? -year : year);
  // Zeros go in before the sign, so -5 gives -0005.
  if (digits.size() < 4) {
    digits.insert(0, 4 - digits.size(), '0');
  }
  if (year < 0) {
    digits.insert(0, 1, '-');
  }
  return digits;
}

}  // namespace

std::string formatTimeText(std::int64_t unixSeconds, std::int64_t offsetSeconds) {
  std::int64_t local = unixSeconds + offsetSeconds;
  std::int64_t days = floorDivide(local, 86400);
  std::int64_t secondOfDay = local - days * 86400;
  CivilDate date = civilFromDays(days);

  std::string text = yearText(date.year);
  text += '-';
  appendTwoDigits(text, date.month);
  text += '-';
  appendTwoDigits(text, date.day);
  text += 'T';
  appendTwoDigits(text, secondOfDay / 3600);
  text += ':';
  appendTwoDigits(text, secondOfDay / 60 % 60);
  text += ':';
  appendTwoDigits(text, secondOfDay % 60);

  std::int64_t offsetMinutes = (offsetSeconds < 0 ? -offsetSeconds : offsetSeconds) / 60;
  text += offsetSeconds < 0 ? '-' : '+';
  appendTwoDigits(text, offsetMinutes / 60 % 100);
  text += ':';
  appendTwoDigits(text, offsetMinutes % 60);
  return text;
}

std::string nowTimeText() {
  std::time_t now = std::time(nullptr);
  std::tm local = {};
  // localtime_r also fills tm_gmtoff, the offset in force at that instant.
  if (::localtime_r(&now, &local) == nullptr) {
    // Without a local time the text falls back to UTC.
    return formatTimeText(now, 0);
  }
  return formatTimeText(now, local.tm_gmtoff);
}

}  // namespace dorvale
