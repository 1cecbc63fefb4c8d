/*
 * Turns untrusted bytes into a JSON tree and turns values back into JSON or plain text. Decoding
 * first scans the body for invalid UTF-8, repairs a copy only if some is found, then lets the
 * nlohmann SAX parser drive a builder whose finished root is moved to the caller. One UTF-8
 * sequence check serves the scan, the repair and the quoting, so they agree on what is valid. The
 * builder stores numbers as doubles, and the text form prints them through a single number
 * formatter. Nothing is kept between calls.
 */
#include "base/json.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>

namespace vexo {

namespace {

// Length of the valid UTF-8 sequence starting at s[i], or 0 when s[i] does not
// start one (overlong forms, surrogates and code points past U+10FFFF included).
size_t validSequenceLength(std::string_view s, size_t i) {
  // Bytes are compared as unsigned; where plain char is signed, a byte such as 0xE2 would be
  // negative and miss its range.
  const auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = b(i);
  if (c < 0x80) return 1;
  size_t len;
  unsigned char lo = 0x80, hi = 0xBF;  // range of the first continuation byte
  // 0xC0 and 0xC1 are left out because they could only start two-byte forms of ASCII characters.
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3;
    // After 0xE0 a second byte below 0xA0 would be an overlong form; after 0xED one above 0x9F
    // would encode a surrogate (ED A0 80 is U+D800). The 0xF0 and 0xF4 limits below likewise cut
    // overlong forms and values past U+10FFFF.
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  // A sequence cut off by the end of the text counts as invalid; this test also keeps the reads
  // below inside s.
  if (i + len > s.size()) return 0;
  if (b(i + 1) < lo || b(i + 1) > hi) return 0;
  for (size_t k = 2; k < len; ++k) {
    if (b(i + k) < 0x80 || b(i + k) > 0xBF) return 0;
  }
  return len;
}

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

}  // namespace

size_t utf8SequenceLength(std::string_view s, size_t i) { return validSequenceLength(s, i); }

// Returns the code of the control character that the n-byte sequence at i encodes, or -1. The
// two-byte case covers U+0080 to U+009F, whose second byte equals the code point: C2 85 gives
// 0x85. The caller must pass an i inside s, and an n of 2 only when s[i + 1] exists too.
int controlAt(std::string_view s, size_t i, size_t n) {
  const auto c = static_cast<unsigned char>(s[i]);
  if (n == 1 && (c < 0x20 || c == 0x7f)) return c;
  if (n == 2 && c == 0xC2 && static_cast<unsigned char>(s[i + 1]) < 0xA0) return static_cast<unsigned char>(s[i + 1]);
  return -1;
}

namespace {

// Where the first byte that is not part of valid UTF-8 lies; s.size() when
// there is none. Plain ASCII, the usual text, is passed over eight bytes at a
// time.
size_t firstInvalidUtf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    if (i + 8 <= s.size()) {
      uint64_t word;
      // memcpy allows a read at any alignment. No high bit set in the word means eight ASCII
      // bytes, so i still lands on the start of a sequence after the jump.
      std::memcpy(&word, s.data() + i, sizeof word);
      if ((word & 0x8080808080808080ull) == 0) {
        i += 8;
        continue;
      }
    }
    const size_t n = validSequenceLength(s, i);
    if (n == 0) return i;
    i += n;
  }
  return s.size();
}

}  // namespace

std::string sanitizeUtf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  const size_t valid = firstInvalidUtf8(s);
  out.append(s.substr(0, valid));
  for (size_t i = valid; i < s.size();) {
    size_t n = validSequenceLength(s, i);
    if (n == 0) {
      out += kReplacement;
      // Only one byte is skipped, so each bad byte gets its own replacement: E2 82 followed by "A"
      // becomes two replacement characters and "A". The result can therefore be longer than the
      // input.
      i += 1;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  return out;
}

std::string quoteJson(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  for (size_t i = 0; i < s.size();) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
          // "<", ">" and "&" are escaped so a value can never be read as markup.
          if (c < 0x20 || c == '<' || c == '>' || c == '&') {
            out += "\\u00";
            out += kHex[c >> 4];
            out += kHex[c & 0xF];
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    size_t n = validSequenceLength(s, i);
    if (n == 0) {
      out += "\\ufffd";
      ++i;
      continue;
    }
    std::string_view seq = s.substr(i, n);
    // U+2028 and U+2029 are legal in JSON strings but ended a line in older JavaScript, so they
    // are written as escapes.
    if (seq == "\xE2\x80\xA8") {
      out += "\\u2028";
    } else if (seq == "\xE2\x80\xA9") {
      out += "\\u2029";
    } else {
      out.append(seq);
    }
    i += n;
  }
  out += '"';
  return out;
}

std::string quoteJsonList(const std::vector<std::string>& texts) {
  std::string o = "[";
  for (size_t i = 0; i < texts.size(); ++i) o += (i ? ", " : "") + quoteJson(texts[i]);
  return o + "]";
}

std::string compactObject(std::vector<std::pair<std::string, std::string>> fields) {
  // Sorting by key makes the output independent of the order the fields came in. Repeated keys are
  // not merged: both are written, in no guaranteed order.
  std::sort(fields.begin(), fields.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string out = "{";
  for (size_t i = 0; i < fields.size(); ++i) {
    if (i) out += ',';
    out += quoteJson(fields[i].first);
    out += ':';
    out += quoteJson(fields[i].second);
  }
  out += '}';
  return out;
}

std::string formatNumber(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "+Inf" : "-Inf";
  char buf[64];
  // Without a precision, to_chars yields the fewest digits that read back as the same double. The
  // rest only rearranges those digits and the exponent.
  auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<size_t>(res.ptr - buf));  // e.g. "-1.234e+06"
  std::string sign;
  if (!sci.empty() && sci[0] == '-') {
    sign = "-";
    sci.remove_prefix(1);
  }
  const size_t e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e)) {
    if (c != '.') digits += c;
  }
  int exp = 0;
  std::string_view expText = sci.substr(e + 1);
  // from_chars accepts a leading minus but not a plus, so the plus has to go first.
  if (!expText.empty() && expText[0] == '+') expText.remove_prefix(1);
  std::from_chars(expText.data(), expText.data() + expText.size(), exp);
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();

  // Exponents from -4 to 5 print in plain decimal: 1500000 (exponent 6) gives "1.5e+06", while
  // 100000 gives "100000".
  if (exp < -4 || exp >= 6) {
    std::string out = sign + digits.substr(0, 1);
    if (digits.size() > 1) out += "." + digits.substr(1);
    char ebuf[16];
    std::snprintf(ebuf, sizeof ebuf, "e%c%02d", exp < 0 ? '-' : '+', exp < 0 ? -exp : exp);
    return out + ebuf;
  }
  // For 0.0001 the digits are "1" and exp is -4, so three zeros follow the point.
  if (exp < 0) return sign + "0." + std::string(static_cast<size_t>(-exp - 1), '0') + digits;
  const size_t intLen = static_cast<size_t>(exp) + 1;
  // Digits that end before the point are padded with zeros; otherwise the point goes in after
  // intLen digits: "1235" with exp 2 gives "123.5".
  if (digits.size() <= intLen) return sign + digits + std::string(intLen - digits.size(), '0');
  return sign + digits.substr(0, intLen) + "." + digits.substr(intLen);
}

namespace {

// Strings are appended raw, without quotes or escapes, so this form cannot be parsed back.
// Containers recurse once per nesting level.
void appendText(std::string& out, const Json* v) {
  if (v == nullptr || v->is_null()) {
    out += "<nil>";
  } else if (v->is_string()) {
    out += v->get_ref<const std::string&>();
  } else if (v->is_boolean()) {
    out += v->get<bool>() ? "true" : "false";
  } else if (v->is_number()) {
    out += formatNumber(v->get<double>());
  } else if (v->is_array()) {
    out += '[';
    bool first = true;
    for (const auto& e : *v) {
      if (!first) out += ' ';
      first = false;
      appendText(out, &e);
    }
    out += ']';
  } else if (v->is_object()) {
    // nlohmann keeps object keys in a std::map: already in byte order.
    out += "map[";
    bool first = true;
    for (const auto& [k, e] : v->items()) {
      if (!first) out += ' ';
      first = false;
      out += k;
      out += ':';
      appendText(out, &e);
    }
    out += ']';
  } else {
    out += "<nil>";
  }
}

// Builds a DOM like the library's own parser, but with every number as a
// double, a depth limit and no infinities.
class DomBuilder : public nlohmann::json_sax<Json> {
 public:
  Json root;
  std::string error;
  bool refuseRepeated = false;

  bool null() override { return place(Json(nullptr)); }
  bool boolean(bool v) override { return place(Json(v)); }
  // Integers beyond 2^53 may be rounded: 9007199254740993 becomes 9007199254740992.
  bool number_integer(number_integer_t v) override { return place(Json(static_cast<double>(v))); }
  bool number_unsigned(number_unsigned_t v) override { return place(Json(static_cast<double>(v))); }
  bool number_float(number_float_t v, const string_t&) override {
    if (!std::isfinite(v)) return fail("number out of range");
    return place(Json(v));
  }
  bool string(string_t& v) override { return place(Json(std::move(v))); }
  bool binary(binary_t&) override { return fail("unexpected binary value"); }
  bool start_object(std::size_t) override { return open(Json::object()); }
  bool key(string_t& k) override {
    // Must come before the operator[] below, which inserts the key itself.
    if (refuseRepeated && stack_.back()->contains(k)) return fail("a key repeated in one object");
    keySlot_ = &(*stack_.back())[k];  // a repeated key overwrites: last wins
    return true;
  }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(Json::array()); }
  bool end_array() override { return close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) override {
    if (error.empty()) error = describeParseError(ex.what());
    return false;
  }

 private:
  // The open containers, outermost first. The pointers stay valid because only the innermost
  // container grows: a parent array gets no new element until its child is closed and popped.
  std::vector<Json*> stack_;
  // Where the next value goes when the innermost container is an object; set by key() just before
  // that value arrives.
  Json* keySlot_ = nullptr;

  bool fail(const char* why) {
    // The first reason wins, and returning false makes the parser stop.
    if (error.empty()) error = why;
    return false;
  }
  Json* put(Json&& v) {
    if (stack_.empty()) {
      root = std::move(v);
      return &root;
    }
    Json* top = stack_.back();
    if (top->is_array()) {
      top->push_back(std::move(v));
      // The address is taken after push_back, which may have moved the array's elements.
      return &top->back();
    }
    *keySlot_ = std::move(v);
    return keySlot_;
  }
  bool place(Json&& v) {
    put(std::move(v));
    return true;
  }
  bool open(Json&& container) {
    // Checked before the container is placed, so at most kMaxJsonDepth are open at once, the
    // outermost included. This also bounds the recursion of appendText over the finished tree.
    if (stack_.size() >= kMaxJsonDepth) return fail("nesting too deep");
    stack_.push_back(put(std::move(container)));
    return true;
  }
  bool close() {
    stack_.pop_back();
    return true;
  }
};

}  // namespace

std::string textForm(const Json* v) {
  std::string out;
  appendText(out, v);
  return out;
}

std::string describeParseError(const std::string& what) {
  std::string msg = what;
  // Drops the library's bracketed exception name and id from the front of the message.
  if (!msg.empty() && msg[0] == '[') {
    size_t close = msg.find("] ");
    if (close != std::string::npos) msg.erase(0, close + 2);
  }
  // The overflow message quotes the number as written.
  if (msg.rfind("number overflow parsing '", 0) == 0) return "number overflow";
  const std::string marker = "; last read: '";
  size_t start = msg.find(marker);
  if (start != std::string::npos) {
    // After the marker come the snippet, its closing quote and, sometimes,
    // "; expected " and a token name. The snippet can itself hold "'; ", so
    // only a suffix naming one of the parser's own tokens is kept.
    static constexpr const char* kTokenNames[] = {
        "true literal", "false literal", "null literal", "string literal", "number literal",
        "'['", "'{'", "']'", "'}'", "':'", "','", "<parse error>", "end of input",
        "'[', '{', or a literal", "<uninitialized>", "unknown token"};
    std::string keep;
    for (const char* name : kTokenNames) {
      const std::string suffix = std::string("'; expected ") + name;
      // The length test makes the suffix lie wholly after the marker, so the two cannot share
      // characters.
      if (msg.size() >= start + marker.size() + suffix.size() && msg.ends_with(suffix)) {
        // Skips the snippet's closing quote: "...; last read: 'x'; expected '}'" ends up as "...;
        // expected '}'".
        keep = suffix.substr(1);
        break;
      }
    }
    msg = msg.substr(0, start) + keep;
  }
  return msg;
}

bool decodeJsonValue(std::string_view body, Json& out, std::string* error, bool strict) {
  // Valid text, the usual case, is parsed where it lies: a copy of a long peer
  // list would add its whole size to the peak.
  std::string clean;
  std::string_view text = body;
  if (firstInvalidUtf8(body) != body.size()) {
    clean = sanitizeUtf8(body);
    // text now points into clean, which is why clean is declared outside this block and lives
    // until parsing ends.
    text = clean;
  }
  DomBuilder builder;
  // strict does two things: it refuses repeated keys here, and below it makes the parser refuse
  // anything but whitespace after the value.
  builder.refuseRepeated = strict;
  bool ok = false;
  try {
    ok = Json::sax_parse(text.begin(), text.end(), &builder, nlohmann::json::input_format_t::json,
                         /*strict=*/strict);
  } catch (const std::exception& ex) {  // the library should not throw from SAX, but be sure
    builder.error = describeParseError(ex.what());
    ok = false;
  }
  if (!ok) {
    if (error) *error = builder.error.empty() ? "malformed JSON" : builder.error;
    // On failure the caller gets null, never a half-built tree. On success error is left
    // untouched.
    out = nullptr;
    return false;
  }
  out = std::move(builder.root);
  return true;
}

}  // namespace vexo
