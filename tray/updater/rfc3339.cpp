#include "tray/updater/rfc3339.h"

namespace cinevo::updater {
namespace {

bool digits(std::string_view s, std::size_t pos, std::size_t n, int& out) {
  if (pos + n > s.size()) return false;
  int v = 0;
  for (std::size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  out = v;
  return true;
}

bool at(std::string_view s, std::size_t pos, char c) { return pos < s.size() && s[pos] == c; }

int days_in_month(int year, int month) {
  static constexpr int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month == 2) {
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    return leap ? 29 : 28;
  }
  return days[month - 1];
}

}  // namespace

bool is_rfc3339_date_time(std::string_view s) {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  if (!digits(s, 0, 4, year) || !at(s, 4, '-') || !digits(s, 5, 2, month) || !at(s, 7, '-') ||
      !digits(s, 8, 2, day))
    return false;
  if (month < 1 || month > 12 || day < 1 || day > days_in_month(year, month)) return false;
  if (!(at(s, 10, 'T') || at(s, 10, 't'))) return false;
  if (!digits(s, 11, 2, hour) || !at(s, 13, ':') || !digits(s, 14, 2, minute) ||
      !at(s, 16, ':') || !digits(s, 17, 2, second))
    return false;
  if (hour > 23 || minute > 59 || second > 60) return false;
  std::size_t pos = 19;
  if (at(s, pos, '.')) {
    const std::size_t start = ++pos;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') ++pos;
    if (pos == start) return false;
  }
  if (at(s, pos, 'Z') || at(s, pos, 'z')) return pos + 1 == s.size();
  if (!(at(s, pos, '+') || at(s, pos, '-'))) return false;
  int oh = 0, om = 0;
  if (!digits(s, pos + 1, 2, oh) || !at(s, pos + 3, ':') || !digits(s, pos + 4, 2, om))
    return false;
  return oh <= 23 && om <= 59 && pos + 6 == s.size();
}

}  // namespace cinevo::updater
