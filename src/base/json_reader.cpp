#include <limits>
#include <nlohmann/json.hpp>
#include <set>

#include "base/json.h"

namespace pelorvane {
namespace {

// Thrown from the parser callback to stop parsing; never leaves this file.
struct StopParse {
  Error err;
};

std::string stripLibraryPrefix(std::string_view what) {
  // "[json.exception.parse_error.101] parse error at ..." -> "parse error at ..."
  if (!what.empty() && what.front() == '[') {
    if (auto p = what.find("] "); p != std::string_view::npos) what.remove_prefix(p + 2);
  }
  return std::string(what);
}

template <class J>
Result<J> parseImpl(std::string_view text, const JsonParseOptions& opts) {
  if (text.size() > opts.maxBytes) {
    return Fail(Error::Wrap(ErrJsonTooLarge, fmt::format("json: {} bytes over the limit of {}", text.size(),
                                                         opts.maxBytes)));
  }
  std::vector<std::set<std::string, std::less<>>> keys;  // one per open object, when strict
  const int maxDepth = opts.maxDepth;
  const bool strict = opts.strictDuplicates;
  typename J::parser_callback_t cb = [&](int depth, nlohmann::json::parse_event_t ev, J& parsed) -> bool {
    using E = nlohmann::json::parse_event_t;
    switch (ev) {
      case E::object_start:
      case E::array_start:
        if (depth >= maxDepth) {
          throw StopParse{Error::Wrap(ErrJsonTooDeep, fmt::format("json: more than {} nested levels", maxDepth))};
        }
        if (strict && ev == E::object_start) keys.emplace_back();
        break;
      case E::object_end:
        if (strict) keys.pop_back();
        break;
      case E::key:
        if (strict && !keys.empty()) {
          const auto& k = parsed.template get_ref<const std::string&>();
          if (!keys.back().insert(k).second) {
            throw StopParse{Error::Wrap(ErrJsonDuplicateKey, fmt::format("json: key \"{}\"", k))};
          }
        }
        break;
      default:
        break;
    }
    return true;
  };
  try {
    return J::parse(text.begin(), text.end(), cb, /*allow_exceptions=*/true, /*ignore_comments=*/false);
  } catch (const StopParse& s) {
    return Fail(s.err);
  } catch (const nlohmann::json::exception& e) {
    return Fail(Error::Wrap(ErrJsonSyntax, "json: " + stripLibraryPrefix(e.what())));
  } catch (const std::exception& e) {
    return Fail(Error::Wrap(ErrJsonSyntax, std::string("json: ") + e.what()));
  }
}

std::string fieldName(std::string_view key) { return fmt::format("field \"{}\"", key); }

template <class J>
Error typeError(const J& v, std::string_view want) {
  return Error::Wrap(ErrJsonType, fmt::format("expected {}, got {}", want, JsonTypeName(v)));
}

// Adds the field name in front of an accessor's error.
Error inField(std::string_view key, const Error& e) {
  return Error::Wrap(e, fieldName(key));
}

// Finds key in obj: nullptr when missing or null.
template <class J>
Result<const J*> lookup(const J& obj, std::string_view key) {
  if (!obj.is_object()) return Fail(typeError(obj, "object"));
  auto it = obj.find(std::string(key));
  if (it == obj.end() || it->is_null()) return nullptr;
  return &*it;
}

template <class T, class J, class F>
Result<T> getRequired(const J& obj, std::string_view key, F as) {
  auto v = lookup(obj, key);
  if (!v) return Fail(v.error());
  if (*v == nullptr) return Fail(Error::Wrap(ErrJsonMissing, fieldName(key)));
  auto r = as(**v);
  if (!r) return Fail(inField(key, r.error()));
  return *r;
}

template <class T, class J, class F>
Result<std::optional<T>> getOptional(const J& obj, std::string_view key, F as) {
  auto v = lookup(obj, key);
  if (!v) return Fail(v.error());
  if (*v == nullptr) return std::optional<T>();
  auto r = as(**v);
  if (!r) return Fail(inField(key, r.error()));
  return std::optional<T>(std::move(*r));
}

}  // namespace

Result<nlohmann::json> ParseJson(std::string_view text, size_t maxBytes) {
  JsonParseOptions o;
  o.maxBytes = maxBytes;
  return parseImpl<nlohmann::json>(text, o);
}
Result<nlohmann::json> ParseJson(std::string_view text, const JsonParseOptions& opts) {
  return parseImpl<nlohmann::json>(text, opts);
}
Result<nlohmann::ordered_json> ParseOrderedJson(std::string_view text, size_t maxBytes) {
  JsonParseOptions o;
  o.maxBytes = maxBytes;
  return parseImpl<nlohmann::ordered_json>(text, o);
}
Result<nlohmann::ordered_json> ParseOrderedJson(std::string_view text, const JsonParseOptions& opts) {
  return parseImpl<nlohmann::ordered_json>(text, opts);
}

template <class J>
std::string_view JsonTypeName(const J& v) {
  return v.type_name();
}

template <class J>
Result<std::string> AsString(const J& v) {
  if (!v.is_string()) return Fail(typeError(v, "string"));
  return v.template get_ref<const std::string&>();
}

template <class J>
Result<int64_t> AsInt64(const J& v) {
  if (v.is_number_unsigned()) {
    const auto u = v.template get<uint64_t>();
    if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      return Fail(Error::Wrap(ErrJsonRange, fmt::format("{} does not fit int64", u)));
    }
    return static_cast<int64_t>(u);
  }
  if (v.is_number_integer()) return v.template get<int64_t>();
  return Fail(typeError(v, "integer"));
}

template <class J>
Result<uint64_t> AsUint64(const J& v) {
  if (v.is_number_unsigned()) return v.template get<uint64_t>();
  if (v.is_number_integer()) {
    const auto i = v.template get<int64_t>();
    if (i < 0) return Fail(Error::Wrap(ErrJsonRange, fmt::format("{} does not fit uint64", i)));
    return static_cast<uint64_t>(i);
  }
  return Fail(typeError(v, "unsigned integer"));
}

template <class J>
Result<bool> AsBool(const J& v) {
  if (!v.is_boolean()) return Fail(typeError(v, "boolean"));
  return v.template get<bool>();
}

template <class J>
Result<double> AsDouble(const J& v) {
  if (!v.is_number()) return Fail(typeError(v, "number"));
  return v.template get<double>();
}

template <class J>
Result<const J*> AsObject(const J& v) {
  if (!v.is_object()) return Fail(typeError(v, "object"));
  return &v;
}

template <class J>
Result<const J*> AsArray(const J& v) {
  if (!v.is_array()) return Fail(typeError(v, "array"));
  return &v;
}

template <class J>
Result<std::string> GetString(const J& obj, std::string_view key) {
  return getRequired<std::string>(obj, key, [](const J& v) { return AsString(v); });
}
template <class J>
Result<int64_t> GetInt64(const J& obj, std::string_view key) {
  return getRequired<int64_t>(obj, key, [](const J& v) { return AsInt64(v); });
}
template <class J>
Result<uint64_t> GetUint64(const J& obj, std::string_view key) {
  return getRequired<uint64_t>(obj, key, [](const J& v) { return AsUint64(v); });
}
template <class J>
Result<bool> GetBool(const J& obj, std::string_view key) {
  return getRequired<bool>(obj, key, [](const J& v) { return AsBool(v); });
}
template <class J>
Result<double> GetDouble(const J& obj, std::string_view key) {
  return getRequired<double>(obj, key, [](const J& v) { return AsDouble(v); });
}
template <class J>
Result<const J*> GetObject(const J& obj, std::string_view key) {
  return getRequired<const J*>(obj, key, [](const J& v) { return AsObject(v); });
}
template <class J>
Result<const J*> GetArray(const J& obj, std::string_view key) {
  return getRequired<const J*>(obj, key, [](const J& v) { return AsArray(v); });
}

template <class J>
Result<std::optional<std::string>> GetOptionalString(const J& obj, std::string_view key) {
  return getOptional<std::string>(obj, key, [](const J& v) { return AsString(v); });
}
template <class J>
Result<std::optional<int64_t>> GetOptionalInt64(const J& obj, std::string_view key) {
  return getOptional<int64_t>(obj, key, [](const J& v) { return AsInt64(v); });
}
template <class J>
Result<std::optional<uint64_t>> GetOptionalUint64(const J& obj, std::string_view key) {
  return getOptional<uint64_t>(obj, key, [](const J& v) { return AsUint64(v); });
}
template <class J>
Result<std::optional<bool>> GetOptionalBool(const J& obj, std::string_view key) {
  return getOptional<bool>(obj, key, [](const J& v) { return AsBool(v); });
}
template <class J>
Result<std::optional<double>> GetOptionalDouble(const J& obj, std::string_view key) {
  return getOptional<double>(obj, key, [](const J& v) { return AsDouble(v); });
}
template <class J>
Result<const J*> GetOptionalObject(const J& obj, std::string_view key) {
  auto r = getOptional<const J*>(obj, key, [](const J& v) { return AsObject(v); });
  if (!r) return Fail(r.error());
  return r->value_or(nullptr);
}
template <class J>
Result<const J*> GetOptionalArray(const J& obj, std::string_view key) {
  auto r = getOptional<const J*>(obj, key, [](const J& v) { return AsArray(v); });
  if (!r) return Fail(r.error());
  return r->value_or(nullptr);
}

template <class J>
Status CheckKeys(const J& obj, std::span<const std::string_view> allowed) {
  if (!obj.is_object()) return Fail(typeError(obj, "object"));
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    const std::string& k = it.key();
    if (std::find(allowed.begin(), allowed.end(), std::string_view(k)) == allowed.end()) {
      return Fail(Error::Wrap(ErrJsonUnknownKey, fieldName(k)));
    }
  }
  return Ok();
}

#define PV_JSON_INSTANTIATE(J)                                                                  \
  template std::string_view JsonTypeName<J>(const J&);                                          \
  template Result<std::string> AsString<J>(const J&);                                           \
  template Result<int64_t> AsInt64<J>(const J&);                                                \
  template Result<uint64_t> AsUint64<J>(const J&);                                              \
  template Result<bool> AsBool<J>(const J&);                                                    \
  template Result<double> AsDouble<J>(const J&);                                                \
  template Result<const J*> AsObject<J>(const J&);                                              \
  template Result<const J*> AsArray<J>(const J&);                                               \
  template Result<std::string> GetString<J>(const J&, std::string_view);                        \
  template Result<int64_t> GetInt64<J>(const J&, std::string_view);                             \
  template Result<uint64_t> GetUint64<J>(const J&, std::string_view);                           \
  template Result<bool> GetBool<J>(const J&, std::string_view);                                 \
  template Result<double> GetDouble<J>(const J&, std::string_view);                             \
  template Result<const J*> GetObject<J>(const J&, std::string_view);                           \
  template Result<const J*> GetArray<J>(const J&, std::string_view);                            \
  template Result<std::optional<std::string>> GetOptionalString<J>(const J&, std::string_view); \
  template Result<std::optional<int64_t>> GetOptionalInt64<J>(const J&, std::string_view);      \
  template Result<std::optional<uint64_t>> GetOptionalUint64<J>(const J&, std::string_view);    \
  template Result<std::optional<bool>> GetOptionalBool<J>(const J&, std::string_view);          \
  template Result<std::optional<double>> GetOptionalDouble<J>(const J&, std::string_view);      \
  template Result<const J*> GetOptionalObject<J>(const J&, std::string_view);                   \
  template Result<const J*> GetOptionalArray<J>(const J&, std::string_view);                    \
  template Status CheckKeys<J>(const J&, std::span<const std::string_view>);

PV_JSON_INSTANTIATE(nlohmann::json)
PV_JSON_INSTANTIATE(nlohmann::ordered_json)
#undef PV_JSON_INSTANTIATE

}  // namespace pelorvane
