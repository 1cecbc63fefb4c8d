#pragma once
// Console output: every line leaves the process in a single write(2) on
// standard output the moment it is printed, so a reader on a pipe sees each
// stage before the next one starts and lines from different threads never mix.
#include <initializer_list>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "base/json.h"

namespace vexo {

/// Where lines go; standard output unless a test redirects it.
void setConsoleFd(int fd);

/// Writes `text` whole, in one write(2) where the kernel allows it.
void consoleWrite(std::string_view text);

/// Text of one operand of a printed line.
inline std::string operandText(std::string_view s) { return std::string(s); }
inline std::string operandText(const char* s) { return s; }
inline std::string operandText(const std::string& s) { return s; }
/// A JSON value prints in its default text form; nullptr is an absent value.
inline std::string operandText(const Json* v) { return textForm(v); }
inline std::string operandText(const Json& v) { return textForm(&v); }
template <typename T>
  requires std::is_integral_v<T>
std::string operandText(T n) { return std::to_string(n); }

/// The line form: operands joined by single spaces, then a newline.
template <typename... Args>
void println(const Args&... args) {
  std::string line;
  bool first = true;
  ((line += (first ? "" : " "), line += operandText(args), first = false), ...);
  line += '\n';
  consoleWrite(line);
}

/// The formatted form: each "%s" or "%d" in `tmpl` takes the next argument's
/// text; the template carries its own newline.
std::string formatTemplate(std::string_view tmpl, std::initializer_list<std::string> args);

template <typename... Args>
void printfmt(std::string_view tmpl, const Args&... args) {
  consoleWrite(formatTemplate(tmpl, {operandText(args)...}));
}

}  // namespace vexo
