// The one JSON layer of the agent: every stored or transmitted record declares its fields once
// (key, member, kind) in a table, and that table drives both writing and reading.
//
// Writing: keys in table order; float32 and float64 in their shortest round-trip text; lists and
// maps that hold nothing as null; byte lists as Base64; times in RFC 3339; `<`, `>`, `&` inside
// strings as \u003c, \u003e, \u0026. Files use Style::Tabs, HTTP replies Style::Compact.
// Reading: unknown keys are ignored, missing keys leave members unchanged, keys match exactly or
// else ignoring ASCII case, null leaves scalars and records unchanged and empties lists, maps and
// references. A value of the wrong kind (or out of the member's range) is an error naming the
// key; the other members are still read and the first such error is answered.
#pragma once

#include <algorithm>
#include <charconv>
#include <cmath>
#include <concepts>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "app/jsonio/writer.hpp"
#include "app/status/status.hpp"

namespace jsonio {

using Json = nlohmann::json;

// An instant with the UTC offset it was written with. The default value is the zero time
// (0001-01-01T00:00:00Z), which is what a never-set time reads and writes as.
struct Time {
  static constexpr int64_t kZeroSeconds = -62135596800;  // 0001-01-01T00:00:00Z

  int64_t Seconds = kZeroSeconds;  // since 1970-01-01T00:00:00Z
  int32_t Nanos = 0;               // 0 to 999999999
  int32_t Offset = 0;              // seconds east of UTC, used only for writing

  bool IsZero() const { return Seconds == kZeroSeconds && Nanos == 0; }
  static Time Now();  // UTC
  bool operator==(const Time& o) const { return Seconds == o.Seconds && Nanos == o.Nanos; }
};

// RFC 3339 with fractional seconds (trailing zeros dropped) when they are not zero, "Z" for
// offset 0. Years outside 0000 to 9999 cannot be written.
[[nodiscard]] status::Result<std::string> FormatTime(const Time& t);
[[nodiscard]] status::Result<Time> ParseTime(std::string_view text);

// Standard alphabet with padding.
std::string Base64Encode(std::span<const uint8_t> bytes);
// The length of the Base64 text of n bytes, and that text written to `out`.
inline size_t Base64Length(size_t n) { return (n + 2) / 3 * 4; }
void Base64EncodeTo(std::span<const uint8_t> bytes, char* out);
[[nodiscard]] status::Result<std::vector<uint8_t>> Base64Decode(std::string_view text);

// One row of a record's field table. Embedded rows write and read the members of a nested
// record as if they were the outer record's own (their `name` is unused).
template <typename R>
struct Field {
  std::string_view name;
  status::Result<> (*write)(Writer&, const R&);
  status::Result<> (*read)(const Json&, R&, const std::string& path);
  bool embedded = false;
};

// Specialise for each record: `static std::span<const Field<R>> Fields();`, in field order.
template <typename R>
struct Record;

template <typename T>
concept IsRecord = requires {
  { Record<T>::Fields() } -> std::convertible_to<std::span<const Field<T>>>;
};

// Value codecs, one per member type; specialise for further types.
template <typename T>
struct Codec;

enum class Kind {
  Value,     // the member's own JSON form, under the row's key
  Embedded,  // a nested record whose keys sit at the outer record's level
};

namespace detail {
template <typename P>
struct MemberPtr;
template <typename C, typename T>
struct MemberPtr<T C::*> {
  using Class = C;
  using Type = T;
};

std::string Join(const std::string& path, std::string_view name);
const Json* FindKey(const Json& object, std::string_view name);
status::Error TypeError(const Json& value, const std::string& path, std::string_view type);

template <typename T>
std::string TypeName() {
  if constexpr (std::is_same_v<T, bool>) {
    return "bool";
  } else if constexpr (std::is_integral_v<T>) {
    return std::string(std::is_signed_v<T> ? "int" : "uint") + std::to_string(sizeof(T) * 8);
  } else if constexpr (std::is_same_v<T, float>) {
    return "float32";
  } else if constexpr (std::is_same_v<T, double>) {
    return "float64";
  } else {
    return "string";
  }
}
}  // namespace detail

template <IsRecord R>
status::Result<> WriteMembers(Writer& w, const R& v) {
  for (const Field<R>& f : Record<R>::Fields()) {
    if (!f.embedded) w.Key(f.name);
    STATUS_RETURN_IF_ERROR(f.write(w, v));
  }
  return {};
}

template <IsRecord R>
status::Result<> ReadMembers(const Json& object, R& v, const std::string& path) {
  status::Result<> first;
  for (const Field<R>& f : Record<R>::Fields()) {
    status::Result<> r;
    if (f.embedded) {
      r = f.read(object, v, path);
    } else if (const Json* item = detail::FindKey(object, f.name)) {
      r = f.read(*item, v, detail::Join(path, f.name));
    }
    if (!r && first) first = std::move(r);
  }
  return first;
}

// A row of a field table: Declare<&Options::File>("File"), Declare<&Plate::Box, Kind::Embedded>().
template <auto M, Kind K = Kind::Value>
constexpr auto Declare(std::string_view name = {}) {
  using R = typename detail::MemberPtr<decltype(M)>::Class;
  using T = typename detail::MemberPtr<decltype(M)>::Type;
  if constexpr (K == Kind::Embedded) {
    return Field<R>{
        name, [](Writer& w, const R& r) { return WriteMembers(w, r.*M); },
        [](const Json& j, R& r, const std::string& path) { return ReadMembers(j, r.*M, path); },
        true};
  } else {
    return Field<R>{
        name, [](Writer& w, const R& r) { return Codec<T>::Write(w, r.*M); },
        [](const Json& j, R& r, const std::string& path) { return Codec<T>::Read(j, r.*M, path); },
        false};
  }
}

template <IsRecord R>
struct Codec<R> {
  static status::Result<> Write(Writer& w, const R& v) {
    w.BeginObject();
    STATUS_RETURN_IF_ERROR(WriteMembers(w, v));
    w.EndObject();
    return {};
  }
  static status::Result<> Read(const Json& j, R& v, const std::string& path) {
    if (j.is_null()) return {};
    if (!j.is_object()) return std::unexpected(detail::TypeError(j, path, "object"));
    return ReadMembers(j, v, path);
  }
};

template <>
struct Codec<bool> {
  static status::Result<> Write(Writer& w, bool v) {
    w.Bool(v);
    return {};
  }
  static status::Result<> Read(const Json& j, bool& v, const std::string& path) {
    if (j.is_null()) return {};
    if (!j.is_boolean()) return std::unexpected(detail::TypeError(j, path, "bool"));
    v = j.get<bool>();
    return {};
  }
};

template <typename T>
requires std::is_integral_v<T>
struct Codec<T> {
  static status::Result<> Write(Writer& w, T v) {
    if constexpr (std::is_signed_v<T>) {
      w.Int(v);
    } else {
      w.Uint(v);
    }
    return {};
  }
  static status::Result<> Read(const Json& j, T& v, const std::string& path) {
    if (j.is_null()) return {};
    if (j.is_number_unsigned()) {
      const uint64_t u = j.get<uint64_t>();
      if (u <= static_cast<uint64_t>(std::numeric_limits<T>::max())) {
        v = static_cast<T>(u);
        return {};
      }
    } else if (j.is_number_integer()) {
      const int64_t i = j.get<int64_t>();
      if (std::in_range<T>(i)) {
        v = static_cast<T>(i);
        return {};
      }
    }
    return std::unexpected(detail::TypeError(j, path, detail::TypeName<T>()));
  }
};

template <typename T>
requires std::is_floating_point_v<T>
struct Codec<T> {
  static status::Result<> Write(Writer& w, T v) {
    if constexpr (std::is_same_v<T, float>) {
      return w.Float32(v);
    } else {
      return w.Float64(static_cast<double>(v));
    }
  }
  static status::Result<> Read(const Json& j, T& v, const std::string& path) {
    if (j.is_null()) return {};
    if (j.is_number()) {
      const double d = j.get<double>();
      // Values from here up round to infinity in single precision.
      if (std::is_same_v<T, double> || std::fabs(d) < 0x1.ffffffp+127) {
        v = static_cast<T>(d);
        return {};
      }
    }
    return std::unexpected(detail::TypeError(j, path, detail::TypeName<T>()));
  }
};

template <>
struct Codec<std::string> {
  static status::Result<> Write(Writer& w, const std::string& v) {
    w.String(v);
    return {};
  }
  static status::Result<> Read(const Json& j, std::string& v, const std::string& path) {
    if (j.is_null()) return {};
    if (!j.is_string()) return std::unexpected(detail::TypeError(j, path, "string"));
    v = j.get_ref<const std::string&>();
    return {};
  }
};

template <>
struct Codec<Time> {
  static status::Result<> Write(Writer& w, const Time& v);
  static status::Result<> Read(const Json& j, Time& v, const std::string& path);
};

// Raw JSON values pass through unchanged (object keys in byte order).
template <>
struct Codec<Json> {
  static status::Result<> Write(Writer& w, const Json& v);
  static status::Result<> Read(const Json& j, Json& v, const std::string&) {
    v = j;
    return {};
  }
};

// Byte lists are Base64 text.
template <>
struct Codec<std::vector<uint8_t>> {
  static status::Result<> Write(Writer& w, const std::vector<uint8_t>& v) {
    if (v.empty()) {
      w.Null();
    } else {
      w.Base64(v);
    }
    return {};
  }
  static status::Result<> Read(const Json& j, std::vector<uint8_t>& v, const std::string& path);
};

template <typename T>
struct Codec<std::vector<T>> {
  static status::Result<> Write(Writer& w, const std::vector<T>& v) {
    if (v.empty()) {
      w.Null();
      return {};
    }
    w.BeginArray();
    for (const T& item : v) {
      w.Element();
      STATUS_RETURN_IF_ERROR(Codec<T>::Write(w, item));
    }
    w.EndArray();
    return {};
  }
  static status::Result<> Read(const Json& j, std::vector<T>& v, const std::string& path) {
    if (j.is_null()) {
      v.clear();
      return {};
    }
    if (!j.is_array()) return std::unexpected(detail::TypeError(j, path, "array"));
    std::vector<T> out(j.size());
    status::Result<> first;
    for (size_t i = 0; i < out.size(); ++i) {
      auto r = Codec<T>::Read(j[i], out[i], path);
      if (!r && first) first = std::move(r);
    }
    v = std::move(out);
    return first;
  }
};

// Maps are objects whose keys are written in byte order of their text (integer keys as decimal
// text, so 10 sorts before 9).
template <typename K, typename T>
requires(std::is_same_v<K, std::string> || std::is_integral_v<K>) struct Codec<std::map<K, T>> {
  static status::Result<> Write(Writer& w, const std::map<K, T>& v) {
    if (v.empty()) {
      w.Null();
      return {};
    }
    std::vector<std::pair<std::string, const T*>> items;
    for (const auto& [k, item] : v) {
      if constexpr (std::is_same_v<K, std::string>) {
        items.emplace_back(k, &item);
      } else {
        items.emplace_back(std::to_string(k), &item);
      }
    }
    if constexpr (!std::is_same_v<K, std::string>) std::sort(items.begin(), items.end());
    w.BeginObject();
    for (const auto& [k, item] : items) {
      w.Key(k);
      STATUS_RETURN_IF_ERROR(Codec<T>::Write(w, *item));
    }
    w.EndObject();
    return {};
  }
  static status::Result<> Read(const Json& j, std::map<K, T>& v, const std::string& path) {
    if (j.is_null()) {
      v.clear();
      return {};
    }
    if (!j.is_object()) return std::unexpected(detail::TypeError(j, path, "object"));
    status::Result<> first;
    for (const auto& [text, item] : j.items()) {
      K key{};
      if constexpr (std::is_same_v<K, std::string>) {
        key = text;
      } else {
        auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), key);
        if (ec != std::errc() || end != text.data() + text.size()) {
          if (first) first = std::unexpected(detail::TypeError(Json(text), path, "map key"));
          continue;
        }
      }
      auto r = Codec<T>::Read(item, v[key], detail::Join(path, text));
      if (!r && first) first = std::move(r);
    }
    return first;
  }
};

// A reference is its target's JSON, or null when it refers to nothing.
template <typename T>
struct Codec<std::shared_ptr<T>> {
  static status::Result<> Write(Writer& w, const std::shared_ptr<T>& v) {
    if (!v) {
      w.Null();
      return {};
    }
    return Codec<std::remove_const_t<T>>::Write(w, *v);
  }
  static status::Result<> Read(const Json& j, std::shared_ptr<T>& v, const std::string& path) {
    if (j.is_null()) {
      v.reset();
      return {};
    }
    if (!v) v = std::make_shared<T>();
    return Codec<T>::Read(j, *v, path);
  }
};

// Encodes any value with a codec. Fails only for values JSON cannot hold (NaN, infinities,
// times outside years 0 to 9999).
template <typename T>
[[nodiscard]] status::Result<std::string> Encode(const T& value, Style style = Style::Compact) {
  Writer w(style);
  STATUS_RETURN_IF_ERROR(Codec<T>::Write(w, value));
  return w.Take();
}

// Encode's text handed to `sink` in pieces (a megabyte or a little more each, the last one
// shorter), so that a large Base64 value is never held whole. Fails as Encode does or with the
// sink's first failure; the sink may have received part of the text by then.
template <typename T>
[[nodiscard]] status::Result<> EncodeTo(const T& value, Style style, const Writer::Sink& sink) {
  Writer w(style);
  w.SpillTo(sink, size_t(1) << 20);
  STATUS_RETURN_IF_ERROR(Codec<T>::Write(w, value));
  STATUS_RETURN_IF_ERROR(w.SinkError());
  return sink(w.Text());
}

// Parses JSON text; the empty text is an error ("unexpected end of JSON input").
[[nodiscard]] status::Result<Json> Parse(std::string_view text);

// Reads a parsed value into `into` under the rules above.
template <typename T>
[[nodiscard]] status::Result<> FromJson(const Json& j, T& into) {
  return Codec<T>::Read(j, into, "");
}

template <typename T>
[[nodiscard]] status::Result<> Decode(std::string_view text, T& into) {
  auto parsed = Parse(text);
  if (!parsed) return std::unexpected(std::move(parsed).error());
  return FromJson(*parsed, into);
}

// HTTP reply helpers: compact, or indented by two spaces when `pretty`, with the same escaping.
std::string EncodeMap(const std::map<std::string, std::string>& value, bool pretty);
[[nodiscard]] status::Result<std::string> EncodeValue(const Json& value, bool pretty);

}  // namespace jsonio
