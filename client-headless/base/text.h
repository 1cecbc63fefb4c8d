#pragma once
// Small text helpers that several rooms use: trimming, joining, and reading a
// whole decimal number.
#include <charconv>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace vexo {

/// `s` without leading and trailing white space (space, \t, \n, \v, \f, \r).
std::string trimSpace(const std::string& s);

/// `s` without leading and trailing characters that are in `chars`.
std::string_view trimChars(std::string_view s, std::string_view chars);

/// The texts in order with `sep` between each two; "" for none.
std::string joinTexts(const std::vector<std::string>& texts, std::string_view sep);

/// A whole decimal number that fits T: digits only (no sign, no blank, nothing
/// after them). False, with `v` unspecified, for anything else.
template <class T>
bool parseDigits(std::string_view s, T& v) {
  if (s.empty() || s.front() < '0' || s.front() > '9') return false;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  return ec == std::errc() && end == s.data() + s.size();
}

}  // namespace vexo
