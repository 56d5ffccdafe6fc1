/*
 * Holds the parts of the JSON layer that need no templates: key lookup, error texts, parsing, time
 * conversion and the codecs for times, raw JSON and byte lists. Text enters through Parse, which
 * turns the library's exceptions into status errors, and the codecs then read from the parsed
 * tree. Output goes the other way, through a Writer that the codecs fill piece by piece.
 */
#include "app/jsonio/jsonio.hpp"

#include <chrono>
#include <cstdio>

namespace jsonio {

namespace detail {

// Builds the path shown in error messages: "Box" and "X0" give "Box.X0", and a top-level name gets
// no leading dot.
std::string Join(const std::string& path, std::string_view name) {
  if (path.empty()) return std::string(name);
  std::string out = path;
  out += '.';
  out += name;
  return out;
}

// An exact match wins over one that differs in case. Otherwise the first match in the object's key
// order is taken, so "FILE" comes before "File" when looking for "file". The pointer refers into
// `object` and is valid only as long as that value is.
const Json* FindKey(const Json& object, std::string_view name) {
  if (auto it = object.find(name); it != object.end()) return &*it;
  const auto fold_equal = [&](const std::string& key) {
    if (key.size() != name.size()) return false;
    for (size_t i = 0; i < key.size(); ++i) {
      const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
      if (lower(key[i]) != lower(name[i])) return false;
    }
    return true;
  };
  for (const auto& [key, value] : object.items()) {
    if (fold_equal(key)) return &value;
  }
  return nullptr;
}

namespace {
// The kind of value a type names, as a reader of the message knows it.
std::string Expected(std::string_view type) {
  if (type == "bool") return "true or false";
  // The 64-bit types are answered before the general case below, whose shift in an int64_t cannot
  // hold their limits.
  if (type == "int64") return "a whole number";
  if (type == "uint64") return "a whole number from 0";
  if (type.starts_with("int") || type.starts_with("uint")) {
    // The digits after the 't' are the width: "int8" gives 8 bits, max (1 << 7) - 1 = 127 and a
    // lowest value of -128; "uint8" gives 0 to 255.
    const int bits = std::stoi(std::string(type.substr(type.find('t') + 1)));
    const bool sign = type.starts_with("int");
    const int64_t max = (int64_t(1) << (sign ? bits - 1 : bits)) - 1;
    return "a whole number from " + std::to_string(sign ? -max - 1 : 0) + " to " +
           std::to_string(max);
  }
  if (type == "float32") return "a number within single precision";
  if (type.starts_with("float")) return "a number";
  if (type == "string" || type == "map key") return "a text";
  if (type == "time") return "a date and time text";
  if (type == "[]uint8") return "a base64 text";
  if (type == "array") return "a list";
  return "an object";
}
}  // namespace

// Numbers and booleans are quoted with their value, other kinds only named. A 300 read into a
// uint8 member gives: field "Size" holds the number 300 where a whole number from 0 to 255 is
// expected.
status::Error TypeError(const Json& value, const std::string& path, std::string_view type) {
  std::string text = path.empty() ? "the document holds " : "field \"" + path + "\" holds ";
  switch (value.type()) {
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float:
      text += "the number " + value.dump();
      break;
    case Json::value_t::string:
      text += "a text";
      break;
    case Json::value_t::boolean:
      text += value.dump();
      break;
    case Json::value_t::array:
      text += "a list";
      break;
    case Json::value_t::object:
      text += "an object";
      break;
    default:
      text += "null";
      break;
  }
  text += " where " + Expected(type) + " is expected";
  return status::Error(std::move(text));
}

}  // namespace detail

status::Result<Json> Parse(std::string_view text) {
  // Blank text gets its own message instead of the parser's error at some byte.
  if (text.find_first_not_of(" \t\r\n") == std::string_view::npos) {
    return status::Fail("no JSON: the text is empty");
  }
  // parse_error derives from exception, so it has to be caught first for the byte position to be
  // reported.
  try {
    return Json::parse(text);
  } catch (const Json::parse_error& e) {
    return status::Fail("not valid JSON (at byte " + std::to_string(e.byte) + ")");
  } catch (const Json::exception&) {
    return status::Fail("not valid JSON");
  }
}

Time Time::Now() {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now).count();
  Time t;
  t.Seconds = ns / 1000000000;
  t.Nanos = static_cast<int32_t>(ns % 1000000000);
  return t;
}

namespace {

// Days since 1970-01-01 of a proleptic Gregorian date, and back (H. Hinnant's algorithms).
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  // Years are counted from March, which puts the leap day at the very end; January and February
  // belong to the year before. 1970-01-01 becomes year 1969 with era 4, yoe 369, doy 306 and doe
  // 135080, and 4 * 146097 + 135080 - 719468 = 0.
  y -= m <= 2;
  // Subtracting 399 makes the division round down for negative years, so yoe stays within 0 to
  // 399.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  // (153 * m + 2) / 5 is the number of days before month m counted from March = 0: April (1) gives
  // 31.
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

void CivilFromDays(int64_t z, int64_t& y, unsigned& m, unsigned& d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  // The extra terms take out leap days before dividing by 365. On the last day of an era, 146096,
  // they give 145999 / 365 = 399, where a plain division would give 400.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  // Months 0 to 9 are March to December; 10 and 11 are January and February, for which the next
  // line moves the year on by one.
  m = mp < 10 ? mp + 3 : mp - 9;
  y = static_cast<int64_t>(yoe) + era * 400 + (m <= 2);
}

// C++ division truncates towards zero. Rounding down puts second -1 on day -1, not day 0, which
// leaves FormatTime a time of day from 0 to 86399.
int64_t FloorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

}  // namespace

status::Result<std::string> FormatTime(const Time& t) {
  const int64_t local = t.Seconds + t.Offset;
  const int64_t days = FloorDiv(local, 86400);
  const int64_t secs = local - days * 86400;
  int64_t y;
  unsigned m, d;
  CivilFromDays(days, y, m, d);
  // Checked before printing because the form has exactly four year digits and no sign.
  if (y < 0 || y > 9999) return status::Fail("json: time year outside of range [0,9999]");
  char buf[64];
  int n = std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02d", static_cast<int>(y), m, d,
                        static_cast<int>(secs / 3600), static_cast<int>(secs / 60 % 60),
                        static_cast<int>(secs % 60));
  std::string out(buf, n);
  if (t.Nanos != 0) {
    n = std::snprintf(buf, sizeof buf, ".%09d", t.Nanos);
    // Nanos of 500000000 give ".500000000", trimmed to ".5". The trimming stops before the dot
    // because Nanos is not zero here.
    std::string frac(buf, n);
    while (frac.back() == '0') frac.pop_back();
    out += frac;
  }
  if (t.Offset == 0) {
    out += 'Z';
  } else {
    // The sign is printed separately and the parts come from the absolute value: -5400 gives
    // "-01:30".
    const int off = t.Offset < 0 ? -t.Offset : t.Offset;
    n = std::snprintf(buf, sizeof buf, "%c%02d:%02d", t.Offset < 0 ? '-' : '+', off / 3600,
                      off / 60 % 60);
    out.append(buf, n);
  }
  return out;
}

status::Result<Time> ParseTime(std::string_view s) {
  const auto fail = [&] {
    return status::Fail("parsing time \"" + std::string(s) + "\" as RFC 3339: invalid form");
  };
  // The lambdas below share this position and move it forward, so the checks must run in the order
  // of the text. The || chain does that and stops at the first mismatch.
  size_t i = 0;
  const auto digits = [&](size_t n, int& value) {
    if (i + n > s.size()) return false;
    value = 0;
    for (size_t k = 0; k < n; ++k, ++i) {
      if (s[i] < '0' || s[i] > '9') return false;
      value = value * 10 + (s[i] - '0');
    }
    return true;
  };
  const auto literal = [&](char c) { return i < s.size() && s[i++] == c; };
  int year, month, day, hour, minute, second;
  if (!digits(4, year) || !literal('-') || !digits(2, month) || !literal('-') || !digits(2, day) ||
      !literal('T') || !digits(2, hour) || !literal(':') || !digits(2, minute) || !literal(':') ||
      !digits(2, second)) {
    return fail();
  }
  static constexpr int kMonthDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  // The month is checked before it indexes kMonthDays. The table allows 29 days in February, so
  // the leap year test must refuse the 29th in other years.
  if (month < 1 || month > 12 || day < 1 || day > kMonthDays[month - 1] ||
      (month == 2 && day == 29 && !leap) || hour > 23 || minute > 59 || second > 59) {
    return fail();
  }
  Time t;
  t.Nanos = 0;
  if (i < s.size() && s[i] == '.') {
    ++i;
    // The first digit is worth 100000000 ns and each further one a tenth of that: ".25" gives
    // 250000000. Digits after the ninth are read but not counted.
    int scale = 100000000, count = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      if (count < 9) t.Nanos += (s[i] - '0') * scale;
      scale /= 10;
      ++count, ++i;
    }
    if (count == 0) return fail();
  }
  // A zone is required, either 'Z' or a signed hh:mm; a time without one is refused.
  if (i < s.size() && s[i] == 'Z') {
    ++i;
  } else if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    const int sign = s[i++] == '-' ? -1 : 1;
    int oh, om;
    if (!digits(2, oh) || !literal(':') || !digits(2, om) || oh > 23 || om > 59) return fail();
    t.Offset = sign * (oh * 3600 + om * 60);
  } else {
    return fail();
  }
  if (i != s.size()) return fail();
  // The text holds local time, so the offset is subtracted to reach UTC: 12:00 at +02:00 is stored
  // as 10:00. FormatTime adds it back.
  t.Seconds =
      DaysFromCivil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second - t.Offset;
  return t;
}

status::Result<> Codec<Time>::Write(Writer& w, const Time& v) {
  auto text = FormatTime(v);
  if (!text) return std::unexpected(std::move(text).error());
  w.String(*text);
  return {};
}

// `v` is assigned only after the text has parsed, so null or an error leaves it unchanged.
status::Result<> Codec<Time>::Read(const Json& j, Time& v, const std::string& path) {
  if (j.is_null()) return {};
  if (!j.is_string()) return std::unexpected(detail::TypeError(j, path, "time"));
  auto t = ParseTime(j.get_ref<const std::string&>());
  if (!t) return std::unexpected(std::move(t).error());
  v = *t;
  return {};
}

// Walks the tree recursively, stopping at the first error. An empty array or object keeps its kind
// here, while the typed list and map codecs write null.
status::Result<> Codec<Json>::Write(Writer& w, const Json& v) {
  switch (v.type()) {
    case Json::value_t::object:
      w.BeginObject();
      for (const auto& [key, item] : v.items()) {
        w.Key(key);
        STATUS_RETURN_IF_ERROR(Write(w, item));
      }
      w.EndObject();
      return {};
    case Json::value_t::array:
      w.BeginArray();
      for (const auto& item : v) {
        w.Element();
        STATUS_RETURN_IF_ERROR(Write(w, item));
      }
      w.EndArray();
      return {};
    case Json::value_t::string:
      w.String(v.get_ref<const std::string&>());
      return {};
    case Json::value_t::boolean:
      w.Bool(v.get<bool>());
      return {};
    // Signed and unsigned numbers are written separately so that values above the int64_t maximum
    // keep their value.
    case Json::value_t::number_integer:
      w.Int(v.get<int64_t>());
      return {};
    case Json::value_t::number_unsigned:
      w.Uint(v.get<uint64_t>());
      return {};
    case Json::value_t::number_float:
      return w.Float64(v.get<double>());
    default:
      w.Null();
      return {};
  }
}

status::Result<> Codec<std::vector<uint8_t>>::Read(const Json& j, std::vector<uint8_t>& v,
                                                   const std::string& path) {
  // Null empties the list, unlike the time codec, where it changes nothing. Bad Base64 leaves `v`
  // as it was.
  if (j.is_null()) {
    v.clear();
    return {};
  }
  if (!j.is_string()) return std::unexpected(detail::TypeError(j, path, "[]uint8"));
  auto bytes = Base64Decode(j.get_ref<const std::string&>());
  if (!bytes) {
    return status::Fail("field \"" + path + "\" is not valid base64");
  }
  v = std::move(*bytes);
  return {};
}

// Writing strings gives no status to check, so this returns plain text. An empty map is written as
// an object, not as the null of the map codec.
std::string EncodeMap(const std::map<std::string, std::string>& value, bool pretty) {
  Writer w(pretty ? Style::Pretty : Style::Compact);
  w.BeginObject();
  for (const auto& [key, item] : value) {
    w.Key(key);
    w.String(item);
  }
  w.EndObject();
  return w.Take();
}

// This can fail where EncodeMap cannot, because the value may hold a floating-point number that
// JSON has no form for.
status::Result<std::string> EncodeValue(const Json& value, bool pretty) {
  Writer w(pretty ? Style::Pretty : Style::Compact);
  STATUS_RETURN_IF_ERROR(Codec<Json>::Write(w, value));
  return w.Take();
}

}  // namespace jsonio
