#include "app/jsonio/writer.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>

#include "app/jsonio/jsonio.hpp"

namespace jsonio {

namespace {

// Shortest round-trip digits, written in plain notation and switching to exponent notation only
// for very small or very large magnitudes, as common JSON encoders do, so that readers in any
// language get the same number back. Plain notation pads the shortest digits with zeros
// (123456789 as float32 is 123456790, not the exact 123456792). The exponent keeps at least one
// digit: 1e-07 becomes 1e-7.
template <typename F>
status::Result<> AppendFloat(std::string& out, F v, const char* kind) {
  if (!std::isfinite(v)) {
    return status::Fail(std::string("json: unsupported value: ") + kind + " " +
                        (std::isnan(v) ? "NaN" : (v > 0 ? "+Inf" : "-Inf")));
  }
  const F abs = std::fabs(v);
  char buf[64];
  char* end = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific).ptr;
  if (abs != 0 && (abs < F(1e-6) || abs >= F(1e21))) {
    if (end - buf >= 4 && end[-4] == 'e' && end[-3] == '-' && end[-2] == '0') {
      end[-2] = end[-1];
      --end;
    }
    out.append(buf, end);
    return {};
  }
  // buf holds [-]d[.ddd]e(+|-)xx: place the digits around the decimal point.
  std::string_view text(buf, end);
  const size_t e = text.find('e');
  int exp = 0;
  std::from_chars(text.data() + e + (text[e + 1] == '+' ? 2 : 1), text.data() + text.size(), exp);
  std::string digits;
  size_t i = 0;
  if (text[0] == '-') {
    out += '-';
    i = 1;
  }
  for (; i < e; ++i) {
    if (text[i] != '.') digits += text[i];
  }
  const int point = exp + 1;  // digits before the decimal point
  if (point <= 0) {
    out += "0.";
    out.append(static_cast<size_t>(-point), '0');
    out += digits;
  } else if (static_cast<size_t>(point) >= digits.size()) {
    out += digits;
    out.append(point - digits.size(), '0');
  } else {
    out.append(digits, 0, point);
    out += '.';
    out.append(digits, point);
  }
  return {};
}

constexpr char kHex[] = "0123456789abcdef";

void AppendEscape(std::string& out, unsigned code) {
  out += "\\u";
  out += kHex[(code >> 12) & 0xf];
  out += kHex[(code >> 8) & 0xf];
  out += kHex[(code >> 4) & 0xf];
  out += kHex[code & 0xf];
}

// Length of the valid UTF-8 sequence at s[i], or 0 when the bytes there are not one.
size_t Utf8Length(std::string_view s, size_t i, unsigned& code) {
  const auto b = [&](size_t k) { return static_cast<unsigned char>(s[i + k]); };
  const unsigned c = b(0);
  size_t n;
  unsigned min;
  if (c >= 0xc2 && c <= 0xdf) {
    n = 2, code = c & 0x1f, min = 0x80;
  } else if (c >= 0xe0 && c <= 0xef) {
    n = 3, code = c & 0x0f, min = 0x800;
  } else if (c >= 0xf0 && c <= 0xf4) {
    n = 4, code = c & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  if (i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    if ((b(k) & 0xc0) != 0x80) return 0;
    code = (code << 6) | (b(k) & 0x3f);
  }
  if (code < min || code > 0x10ffff || (code >= 0xd800 && code <= 0xdfff)) return 0;
  return n;
}

}  // namespace

void AppendString(std::string& out, std::string_view v) {
  out += '"';
  size_t start = 0;  // start of the run of bytes copied unchanged
  for (size_t i = 0; i < v.size();) {
    const unsigned char c = static_cast<unsigned char>(v[i]);
    if (c >= 0x80) {
      unsigned code = 0;
      const size_t n = Utf8Length(v, i, code);
      if (n != 0 && code != 0x2028 && code != 0x2029) {
        i += n;
        continue;
      }
      out.append(v.substr(start, i - start));
      AppendEscape(out, n == 0 ? 0xfffd : code);
      i += n == 0 ? 1 : n;
      start = i;
      continue;
    }
    if (c >= 0x20 && c != '"' && c != '\\' && c != '<' && c != '>' && c != '&') {
      ++i;
      continue;
    }
    out.append(v.substr(start, i - start));
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      default:
        AppendEscape(out, c);
    }
    start = ++i;
  }
  out.append(v.substr(start));
  out += '"';
}

void Writer::Separate() {
  if (empty_.empty()) return;  // top-level value
  if (!empty_.back()) out_ += ',';
  empty_.back() = false;
  if (style_ == Style::Compact) return;
  out_ += '\n';
  out_.append(empty_.size() * (style_ == Style::Tabs ? 1 : 2), style_ == Style::Tabs ? '\t' : ' ');
}

void Writer::BeginObject() {
  out_ += '{';
  empty_.push_back(true);
}

void Writer::BeginArray() {
  out_ += '[';
  empty_.push_back(true);
}

void Writer::EndObject() { Close('}'); }
void Writer::EndArray() { Close(']'); }

void Writer::Close(char bracket) {
  const bool was_empty = empty_.back();
  empty_.pop_back();
  if (!was_empty && style_ != Style::Compact) {
    out_ += '\n';
    out_.append(empty_.size() * (style_ == Style::Tabs ? 1 : 2),
                style_ == Style::Tabs ? '\t' : ' ');
  }
  out_ += bracket;
}

void Writer::Key(std::string_view name) {
  Separate();
  AppendString(out_, name);
  out_ += style_ == Style::Compact ? ":" : ": ";
}

void Writer::Element() { Separate(); }

void Writer::Base64(std::span<const uint8_t> bytes) {
  // Pieces of a multiple of three bytes encode to the text of the whole, piece after piece; the
  // text is handed over between pieces when it spills (and held whole, room made once, when not).
  constexpr size_t kPiece = 3 << 16;
  if (!sink_) out_.reserve(out_.size() + Base64Length(bytes.size()) + 2);
  out_ += '"';
  while (!bytes.empty()) {
    const std::span<const uint8_t> piece = bytes.first(std::min(bytes.size(), kPiece));
    const size_t at = out_.size();
    out_.resize(at + Base64Length(piece.size()));
    Base64EncodeTo(piece, out_.data() + at);
    bytes = bytes.subspan(piece.size());
    spill();
  }
  out_ += '"';
}

void Writer::SpillTo(Sink sink, size_t threshold) {
  sink_ = std::move(sink);
  threshold_ = threshold;
}

void Writer::spill() {
  if (!sink_ || out_.size() < threshold_) return;
  if (auto r = sink_(out_); !r) {
    sinkError_ = std::move(r);
    sink_ = nullptr;
    return;
  }
  out_.clear();
}

void Writer::Int(int64_t v) {
  char buf[24];
  out_.append(buf, std::to_chars(buf, buf + sizeof buf, v).ptr);
}

void Writer::Uint(uint64_t v) {
  char buf[24];
  out_.append(buf, std::to_chars(buf, buf + sizeof buf, v).ptr);
}

status::Result<> Writer::Float32(float v) { return AppendFloat(out_, v, "float32"); }
status::Result<> Writer::Float64(double v) { return AppendFloat(out_, v, "float64"); }

void Writer::String(std::string_view v) { AppendString(out_, v); }

}  // namespace jsonio
