#include "conf/config.h"

#include <stdlib.h>

#include <array>

#include "base/console.h"
#include "base/fsutil.h"
#include "base/json.h"
#include "conf/identity.h"
#include "conf/settings.h"

namespace vexo {

Config config;

std::string configPath() {
  const char* env = ::getenv("VEXO_CONFIG");
  if (env != nullptr && *env != '\0') return env;
  return settings().defaultConfigPath;
}

namespace {

struct ConfigField {
  const char* key;
  std::string Config::*field;
};

constexpr std::array<ConfigField, 7> kFields{{
    {"api_key", &Config::APIKey},
    {"user_id", &Config::UserID},
    {"node_name", &Config::NodeName},
    {"network_id", &Config::NetworkID},
    {"wg_private_key", &Config::WGPrivate},
    {"wg_public_key", &Config::WGPublic},
    {"assigned_ip", &Config::AssignedIP},
}};

// Simple case folding, enough for our all-ASCII key names: ASCII letters fold
// to lower case, and the two non-ASCII letters whose folds are ASCII (KELVIN
// SIGN to k, LATIN SMALL LETTER LONG S to s) fold too. Anything else cannot
// match and makes the key unknown.
bool foldKey(std::string_view key, std::string& out) {
  out.clear();
  for (size_t i = 0; i < key.size();) {
    unsigned char c = static_cast<unsigned char>(key[i]);
    if (c < 0x80) {
      out += static_cast<char>((c >= 'A' && c <= 'Z') ? c + 32 : c);
      ++i;
    } else if (key.substr(i, 3) == "\xE2\x84\xAA") {
      out += 'k';
      i += 3;
    } else if (key.substr(i, 2) == "\xC5\xBF") {
      out += 's';
      i += 2;
    } else {
      return false;
    }
  }
  return true;
}

std::string Config::*fieldFor(std::string_view key) {
  std::string folded;
  if (!foldKey(key, folded)) return nullptr;
  for (const auto& f : kFields) {
    if (folded == f.key) return f.field;
  }
  return nullptr;
}


// Walks the document's events: only the top-level object's direct members
// matter; everything nested under an unknown key is checked for syntax only.
class ConfigSax : public nlohmann::json_sax<Json> {
 public:
  explicit ConfigSax(Config& c) : cfg_(c) {}
  std::string error;

  bool null() override {
    if (depth_ == 0) return true;  // a null document leaves every field empty
    pending_ = nullptr;            // a null member keeps the earlier value
    return true;
  }
  bool boolean(bool) override { return scalar("boolean"); }
  bool number_integer(number_integer_t) override { return scalar("number"); }
  bool number_unsigned(number_unsigned_t) override { return scalar("number"); }
  bool number_float(number_float_t, const string_t&) override { return scalar("number"); }
  bool binary(binary_t&) override { return scalar("binary"); }
  bool string(string_t& v) override {
    if (depth_ == 0) return topLevel("string");
    if (depth_ == 1 && pending_ != nullptr) cfg_.*pending_ = std::move(v);
    pending_ = nullptr;
    return true;
  }
  bool start_object(std::size_t) override { return open("object"); }
  bool start_array(std::size_t) override { return open("array"); }
  bool end_object() override { return close(); }
  bool end_array() override { return close(); }
  bool key(string_t& k) override {
    if (depth_ == 1) {
      pending_ = fieldFor(k);
      pendingKey_ = pending_ ? k : std::string();
    }
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) override {
    if (error.empty()) error = describeParseError(ex.what());
    return false;
  }

 private:
  Config& cfg_;
  size_t depth_ = 0;
  std::string Config::*pending_ = nullptr;
  std::string pendingKey_;

  bool topLevel(const char* type) {
    error = std::string("the file holds a JSON ") + type + ", not an object";
    return false;
  }
  bool wrongType(const char* type) {
    error = "the value of \"" + pendingKey_ + "\" is a JSON " + type + ", not a string";
    return false;
  }
  bool scalar(const char* type) {
    if (depth_ == 0) return topLevel(type);
    if (depth_ == 1 && pending_ != nullptr) return wrongType(type);
    pending_ = nullptr;
    return true;
  }
  bool open(const char* type) {
    if (depth_ == 0 && std::string_view(type) != "object") return topLevel(type);
    if (depth_ == 1 && pending_ != nullptr) return wrongType(type);
    if (depth_ >= kMaxJsonDepth) {
      error = "nesting too deep";
      return false;
    }
    ++depth_;
    pending_ = nullptr;
    return true;
  }
  bool close() {
    --depth_;
    pending_ = nullptr;
    return true;
  }
};

}  // namespace

bool decodeConfig(std::string_view bytes, Config& into, std::string& error) {
  // The parser would skip a byte-order mark silently; the file format has none.
  if (bytes.substr(0, 3) == "\xEF\xBB\xBF") {
    error = "the file begins with a UTF-8 byte-order mark";
    return false;
  }
  // The parser takes a NUL byte for the end of the input and would accept
  // whatever follows it. JSON has no place for a raw NUL, inside a text or out.
  if (bytes.find('\0') != std::string_view::npos) {
    error = "the file holds a NUL byte";
    return false;
  }
  const std::string clean = sanitizeUtf8(bytes);
  ConfigSax sax(into);
  bool ok = false;
  try {
    ok = Json::sax_parse(clean.begin(), clean.end(), &sax, nlohmann::json::input_format_t::json,
                         /*strict=*/true);
  } catch (const std::exception& ex) {
    sax.error = describeParseError(ex.what());
  }
  if (!ok) {
    error = sax.error.empty() ? "malformed JSON" : sax.error;
    return false;
  }
  return true;
}

std::string encodeConfig(const Config& c) {
  std::string out = "{\n";
  for (size_t i = 0; i < kFields.size(); ++i) {
    out += "  ";
    out += quoteJson(kFields[i].key);
    out += ": ";
    out += quoteJson(c.*kFields[i].field);
    out += (i + 1 < kFields.size()) ? ",\n" : "\n";
  }
  out += "}";
  return out;
}

std::string configSample(const std::string& hostname) {
  // The host name goes in as it is: this is a hint for a person, not a file.
  return "{\n"
         "  \"api_key\": \"从服务端获取\",\n"
         "  \"node_name\": \"" + hostname + "\",\n"
         "  \"network_id\": \"网络ID\",\n"
         "  \"wg_private_key\": \"\",\n"
         "  \"wg_public_key\": \"\"\n"
         "}";
}

ConfigProblem readConfig(const std::string& path, Config& into, std::string& error) {
  std::string bytes;
  ReadStatus rs = readWholeFile(path, bytes, error);
  if (rs == ReadStatus::Failed) return ConfigProblem::Unreadable;
  into = Config{};
  if (rs == ReadStatus::TooLarge || !decodeConfig(bytes, into, error)) return ConfigProblem::Malformed;
  if (into.NetworkID.empty()) return ConfigProblem::NoNetwork;
  return ConfigProblem::None;
}

bool loadConfig() {
  const std::string path = configPath();
  std::string error;
  switch (readConfig(path, config, error)) {
    case ConfigProblem::None:
      return true;
    case ConfigProblem::Unreadable:
      println("❌ 配置文件不存在:", path);
      println("请创建配置文件，示例:");
      println(configSample(getHostname()));
      return false;
    case ConfigProblem::Malformed:
      println("❌ 配置文件格式错误:", error);
      return false;
    case ConfigProblem::NoNetwork:
      println("❌ 未配置 network_id");
      return false;
  }
  return false;
}

void saveConfig() {
  std::string error;
  if (!writeFileAtomically(configPath(), encodeConfig(config), error)) {
    println("⚠️  保存配置失败:", error);
  }
}

}  // namespace vexo
