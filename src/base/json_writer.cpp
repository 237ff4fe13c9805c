#include <algorithm>
#include <charconv>
#include <cmath>
#include <nlohmann/json.hpp>

#include "base/encoding.h"
#include "base/json.h"
#include "base/utf8.h"

namespace pelorvane {

const Error ErrJsonTooLarge = Error::New("JSON input too large");
const Error ErrJsonTooDeep = Error::New("JSON nesting too deep");
const Error ErrJsonSyntax = Error::New("invalid JSON");
const Error ErrJsonDuplicateKey = Error::New("duplicate key");
const Error ErrJsonUnknownKey = Error::New("unknown field");
const Error ErrJsonMissing = Error::New("missing field");
const Error ErrJsonType = Error::New("wrong JSON type");
const Error ErrJsonRange = Error::New("number out of range");
const Error ErrJsonUnsupported = Error::New("unsupported value");

namespace {

constexpr char kHex[] = "0123456789abcdef";

// Bytes below 0x80 that go out unchanged: printable ASCII except the quote,
// the backslash and the HTML-sensitive < > &.
constexpr bool isSafeAscii(unsigned char b) {
  return b >= 0x20 && b != '"' && b != '\\' && b != '<' && b != '>' && b != '&';
}

void appendInt(std::string& out, auto v) {
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, end);
}

void appendBase64(std::string& out, const uint8_t* data, size_t size) {
  out.push_back('"');
  AppendBase64(out, ByteView(data, size));
  out.push_back('"');
}

template <class J>
Status encodeValue(std::string& out, const J& v, JsonKeyOrder order);

template <class J>
Status encodeObject(std::string& out, const J& v, JsonKeyOrder order) {
  out.push_back('{');
  auto member = [&](const std::string& key, const J& val, bool first) -> Status {
    if (!first) out.push_back(',');
    AppendJsonString(out, key);
    out.push_back(':');
    return encodeValue(out, val, order);
  };
  if (order == JsonKeyOrder::Sorted) {
    std::vector<std::pair<const std::string*, const J*>> items;
    items.reserve(v.size());
    for (auto it = v.begin(); it != v.end(); ++it) items.emplace_back(&it.key(), &it.value());
    std::sort(items.begin(), items.end(), [](const auto& a, const auto& b) { return *a.first < *b.first; });
    bool first = true;
    for (const auto& [k, val] : items) {
      if (auto st = member(*k, *val, first); !st) return st;
      first = false;
    }
  } else {
    bool first = true;
    for (auto it = v.begin(); it != v.end(); ++it) {
      if (auto st = member(it.key(), it.value(), first); !st) return st;
      first = false;
    }
  }
  out.push_back('}');
  return Ok();
}

template <class J>
Status encodeValue(std::string& out, const J& v, JsonKeyOrder order) {
  using T = nlohmann::json::value_t;
  switch (v.type()) {
    case T::null: out.append("null"); return Ok();
    case T::boolean: out.append(v.template get<bool>() ? "true" : "false"); return Ok();
    case T::number_integer: appendInt(out, v.template get<int64_t>()); return Ok();
    case T::number_unsigned: appendInt(out, v.template get<uint64_t>()); return Ok();
    case T::number_float: return AppendJsonDouble(out, v.template get<double>());
    case T::string: AppendJsonString(out, v.template get_ref<const std::string&>()); return Ok();
    case T::binary: appendBase64(out, v.get_binary().data(), v.get_binary().size()); return Ok();
    case T::array: {
      out.push_back('[');
      bool first = true;
      for (const auto& e : v) {
        if (!first) out.push_back(',');
        first = false;
        if (auto st = encodeValue(out, e, order); !st) return st;
      }
      out.push_back(']');
      return Ok();
    }
    case T::object: return encodeObject(out, v, order);
    case T::discarded: break;
  }
  return Fail(Error::Wrap(ErrJsonUnsupported, "json: discarded value"));
}

}  // namespace

void AppendJsonString(std::string& out, std::string_view s) {
  out.reserve(out.size() + s.size() + 2);
  out.push_back('"');
  size_t start = 0;  // start of the pending run copied unchanged
  size_t i = 0;
  auto flush = [&] { out.append(s.substr(start, i - start)); };
  while (i < s.size()) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      if (isSafeAscii(b)) {
        ++i;
        continue;
      }
      flush();
      switch (b) {
        case '"': out.append("\\\""); break;
        case '\\': out.append("\\\\"); break;
        case '\n': out.append("\\n"); break;
        case '\r': out.append("\\r"); break;
        case '\t': out.append("\\t"); break;
        default:
          out.append("\\u00");
          out.push_back(kHex[b >> 4]);
          out.push_back(kHex[b & 0xF]);
      }
      start = ++i;
      continue;
    }
    const utf8::Decoded d = utf8::DecodeRune(s.substr(i));
    if (d.rune == utf8::kRuneError && d.size == 1) {
      flush();
      out.append("\\ufffd");
      start = ++i;
      continue;
    }
    if (d.rune == 0x2028 || d.rune == 0x2029) {
      flush();
      out.append(d.rune == 0x2028 ? "\\u2028" : "\\u2029");
      i += d.size;
      start = i;
      continue;
    }
    i += d.size;
  }
  flush();
  out.push_back('"');
}

Status AppendJsonDouble(std::string& out, double v) {
  if (std::isnan(v) || std::isinf(v)) {
    return Fail(Error::Wrap(ErrJsonUnsupported, fmt::format("json: float {}", v)));
  }
  // Shortest round-trip digits from the scientific form "-d.ddde-07".
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  if (ec != std::errc()) return Fail(Error::Wrap(ErrJsonUnsupported, "json: float does not format"));
  std::string_view sci(buf, static_cast<size_t>(end - buf));
  const double a = std::fabs(v);
  if (a != 0 && (a < 1e-6 || a >= 1e21)) {
    // 'e' form; negative two-digit exponents lose their zero: e-07 -> e-7.
    const size_t n = sci.size();
    if (n >= 4 && sci[n - 4] == 'e' && sci[n - 3] == '-' && sci[n - 2] == '0') {
      out.append(sci.substr(0, n - 2));
      out.push_back(sci[n - 1]);
    } else {
      out.append(sci);
    }
    return Ok();
  }
  // 'f' form built from the same digits (zeros past them, never more digits).
  if (sci.front() == '-') {
    out.push_back('-');
    sci.remove_prefix(1);
  }
  const size_t e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e)) {
    if (c != '.') digits.push_back(c);
  }
  int exp = 0;
  std::from_chars(sci.data() + e + 1 + (sci[e + 1] == '+'), sci.data() + sci.size(), exp);
  const int n = static_cast<int>(digits.size());
  if (exp >= n - 1) {
    out.append(digits);
    out.append(static_cast<size_t>(exp - (n - 1)), '0');
  } else if (exp >= 0) {
    out.append(digits, 0, static_cast<size_t>(exp + 1));
    out.push_back('.');
    out.append(digits, static_cast<size_t>(exp + 1));
  } else {
    out.append("0.");
    out.append(static_cast<size_t>(-exp - 1), '0');
    out.append(digits);
  }
  return Ok();
}

Result<std::string> EncodeCompact(const nlohmann::json& v) {
  std::string out;
  // std::map keeps keys in byte order already.
  if (auto st = encodeValue(out, v, JsonKeyOrder::Keep); !st) return Fail(st.error());
  return out;
}

Result<std::string> EncodeCompact(const nlohmann::ordered_json& v, JsonKeyOrder order) {
  std::string out;
  if (auto st = encodeValue(out, v, order); !st) return Fail(st.error());
  return out;
}

std::string IndentJson(std::string_view json, std::string_view prefix, std::string_view indent) {
  std::string out;
  out.reserve(json.size() * 2);
  int depth = 0;
  bool needIndent = false;  // an object or array opened; indent unless it closes at once
  bool inString = false;
  bool escaped = false;
  auto newline = [&] {
    out.push_back('\n');
    out.append(prefix);
    for (int i = 0; i < depth; ++i) out.append(indent);
  };
  for (char c : json) {
    if (inString) {
      out.push_back(c);
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        inString = false;
      }
      continue;
    }
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') continue;
    if (needIndent && c != '}' && c != ']') {
      needIndent = false;
      ++depth;
      newline();
    }
    switch (c) {
      case '{':
      case '[':
        needIndent = true;
        out.push_back(c);
        break;
      case ',':
        out.push_back(c);
        newline();
        break;
      case ':':
        out.append(": ");
        break;
      case '}':
      case ']':
        if (needIndent) {
          needIndent = false;
        } else {
          --depth;
          newline();
        }
        out.push_back(c);
        break;
      case '"':
        inString = true;
        out.push_back(c);
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

// ---------------------------------------------------------------- JsonWriter

void JsonWriter::fail(Error e) {
  if (!err_) err_ = std::move(e);
}

bool JsonWriter::beforeValue() {
  if (err_) return false;
  if (stack_.empty()) {
    if (done_) {
      fail(Error::New("json writer: second top-level value"));
      return false;
    }
    return true;
  }
  if (stack_.back() == Frame::Object) {
    if (!keyPending_) {
      fail(Error::New("json writer: value without a key"));
      return false;
    }
    return true;
  }
  if (!first_.back()) out_.push_back(',');
  first_.back() = false;
  return true;
}

void JsonWriter::afterValue() {
  keyPending_ = false;
  if (stack_.empty()) done_ = true;
}

template <class F>
JsonWriter& JsonWriter::emit(F&& write) {
  if (!beforeValue()) return *this;
  Status st = write(out_);
  if (!st) {
    fail(st.error());
    return *this;
  }
  afterValue();
  return *this;
}

JsonWriter& JsonWriter::open(Frame f, char c) {
  if (!beforeValue()) return *this;
  out_.push_back(c);
  stack_.push_back(f);
  first_.push_back(true);
  keyPending_ = false;
  return *this;
}

JsonWriter& JsonWriter::close(Frame f, char c) {
  if (err_) return *this;
  if (stack_.empty() || stack_.back() != f || keyPending_) {
    fail(Error::New(f == Frame::Object ? "json writer: EndObject without an open object"
                                       : "json writer: EndArray without an open array"));
    return *this;
  }
  out_.push_back(c);
  stack_.pop_back();
  first_.pop_back();
  afterValue();
  return *this;
}

JsonWriter& JsonWriter::BeginObject() { return open(Frame::Object, '{'); }
JsonWriter& JsonWriter::BeginArray() { return open(Frame::Array, '['); }
JsonWriter& JsonWriter::EndObject() { return close(Frame::Object, '}'); }
JsonWriter& JsonWriter::EndArray() { return close(Frame::Array, ']'); }

JsonWriter& JsonWriter::Key(std::string_view key) {
  if (err_) return *this;
  if (stack_.empty() || stack_.back() != Frame::Object || keyPending_) {
    fail(Error::New("json writer: key outside an object"));
    return *this;
  }
  if (!first_.back()) out_.push_back(',');
  first_.back() = false;
  AppendJsonString(out_, key);
  out_.push_back(':');
  keyPending_ = true;
  return *this;
}

JsonWriter& JsonWriter::String(std::string_view s) {
  return emit([&](std::string& out) { return AppendJsonString(out, s), Ok(); });
}
JsonWriter& JsonWriter::Int(int64_t v) {
  return emit([&](std::string& out) { return appendInt(out, v), Ok(); });
}
JsonWriter& JsonWriter::Uint(uint64_t v) {
  return emit([&](std::string& out) { return appendInt(out, v), Ok(); });
}
JsonWriter& JsonWriter::Double(double v) {
  return emit([&](std::string& out) { return AppendJsonDouble(out, v); });
}
JsonWriter& JsonWriter::Bool(bool v) {
  return emit([&](std::string& out) { return out.append(v ? "true" : "false"), Ok(); });
}
JsonWriter& JsonWriter::Null() {
  return emit([&](std::string& out) { return out.append("null"), Ok(); });
}
JsonWriter& JsonWriter::Raw(std::string_view json) {
  return emit([&](std::string& out) { return out.append(json), Ok(); });
}
JsonWriter& JsonWriter::Bytes(std::span<const uint8_t> b) {
  return emit([&](std::string& out) { return appendBase64(out, b.data(), b.size()), Ok(); });
}
JsonWriter& JsonWriter::Bytes(std::string_view b) {
  return Bytes(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(b.data()), b.size()));
}
JsonWriter& JsonWriter::Value(const nlohmann::json& v) {
  return emit([&](std::string& out) { return encodeValue(out, v, JsonKeyOrder::Keep); });
}
JsonWriter& JsonWriter::Value(const nlohmann::ordered_json& v) {
  return emit([&](std::string& out) { return encodeValue(out, v, JsonKeyOrder::Keep); });
}

Result<std::string> JsonWriter::Finish() const {
  if (err_) return Fail(err_);
  if (!stack_.empty() || !done_) return Fail(Error::New("json writer: incomplete value"));
  return out_;
}

}  // namespace pelorvane
