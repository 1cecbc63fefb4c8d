#pragma once
// JSON as this client reads and writes it. Reading goes through nlohmann/json's
// SAX interface so that we control what the library would otherwise decide for
// us (byte-order marks, invalid UTF-8, nesting depth, numbers); writing is our
// own, because stored files and request bodies use an exact escaping rule.
#include <nlohmann/json.hpp>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vexo {

using Json = nlohmann::json;

/// Deeper documents are refused: bounded stack use whatever a peer sends.
inline constexpr size_t kMaxJsonDepth = 10000;

/// `s` with each byte that is not part of valid UTF-8 replaced by U+FFFD.
std::string sanitizeUtf8(std::string_view s);

/// Length of the valid UTF-8 sequence that starts at s[i] (1 for ASCII), or 0
/// when s[i] starts none.
size_t utf8SequenceLength(std::string_view s, size_t i);

/// The control character (C0, DEL or C1: U+0000 to U+001F, U+007F to U+009F)
/// that the valid sequence of `n` bytes at s[i] encodes, or -1 for another.
int controlAt(std::string_view s, size_t i, size_t n);

/// A JSON string literal (with quotes) for `s`, escaped by our writing rule.
std::string quoteJson(std::string_view s);
/// A list of texts on one line, as the status file writes them: ["a", "b"].
std::string quoteJsonList(const std::vector<std::string>& texts);

/// A compact object of text values, keys in ascending byte order, no blanks.
std::string compactObject(std::vector<std::pair<std::string, std::string>> fields);

/// The default text form of a JSON value; nullptr (absent) prints as "<nil>".
std::string textForm(const Json* v);

/// Shortest decimal that reads back to `d`; exponent form ("1e+06", "1.5e-05")
/// when the decimal exponent is below -4 or at least 6.
std::string formatNumber(double d);

/// Decodes the first JSON value of `body` (invalid UTF-8 inside strings becomes
/// U+FFFD; every number becomes a double). Returns false, leaving `out` null,
/// when the body is empty, cut off, malformed, too deep or holds a number out of
/// range.
/// `error`, when given, receives a description that never quotes the input.
/// A key repeated in one object keeps its last value and text after the value
/// is ignored, unless `strict` makes both failures (files whose meaning must
/// be plain).
bool decodeJsonValue(std::string_view body, Json& out, std::string* error = nullptr, bool strict = false);

/// Cleans a parser message of its library prefix and of the input snippet it
/// quotes (a config file's snippet could be a piece of its private key).
std::string describeParseError(const std::string& what);

}  // namespace vexo
