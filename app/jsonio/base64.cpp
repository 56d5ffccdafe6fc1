/*
 * Converts bytes to padded Base64 text and back, with one alphabet serving both directions.
 * Encoding packs three bytes into 24 bits and writes them as four characters; decoding gathers six
 * bits a character and gives out three bytes whenever four characters are complete. Each direction
 * treats a shorter last group separately.
 */
#include <array>

#include "app/jsonio/jsonio.hpp"

namespace jsonio {

namespace {
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Inverts kAlphabet at compile time, with -1 for characters outside it. Lookups cast to unsigned
// char because a plain char may be negative.
constexpr std::array<int8_t, 256> DecodeTable() {
  std::array<int8_t, 256> t{};
  t.fill(-1);
  for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(kAlphabet[i])] = static_cast<int8_t>(i);
  return t;
}
constexpr auto kDecode = DecodeTable();
}  // namespace

// The caller must provide Base64Length(in.size()) characters at `o`; no terminating zero is
// written. Bytes 4D 61 6E split into 19, 22, 5, 46 and become "TWFu".
void Base64EncodeTo(std::span<const uint8_t> in, char* o) {
  size_t i = 0;
  for (; i + 3 <= in.size(); i += 3) {
    const uint32_t v = (in[i] << 16) | (in[i + 1] << 8) | in[i + 2];
    *o++ = kAlphabet[v >> 18];
    *o++ = kAlphabet[(v >> 12) & 63];
    *o++ = kAlphabet[(v >> 6) & 63];
    *o++ = kAlphabet[v & 63];
  }
  // One byte left gives two characters and "==", two give three and "=". The missing low bits are
  // zero: 4D alone becomes "TQ==".
  if (const size_t rest = in.size() - i; rest > 0) {
    const uint32_t v = (in[i] << 16) | (rest == 2 ? in[i + 1] << 8 : 0);
    *o++ = kAlphabet[v >> 18];
    *o++ = kAlphabet[(v >> 12) & 63];
    *o++ = rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    *o++ = '=';
  }
}

std::string Base64Encode(std::span<const uint8_t> in) {
  std::string out(Base64Length(in.size()), '\0');
  Base64EncodeTo(in, out.data());
  return out;
}

// Padding is required; line breaks (\r, \n) are skipped, as MIME-wrapped text carries them.
status::Result<std::vector<uint8_t>> Base64Decode(std::string_view text) {
  std::vector<uint8_t> out;
  out.reserve(text.size() / 4 * 3);
  uint32_t acc = 0;
  int have = 0, pad = 0;
  size_t pos = 0;
  for (; pos < text.size(); ++pos) {
    const char c = text[pos];
    if (c == '\r' || c == '\n') continue;
    // Padding is only counted here. A later alphabet character fails the pad test below, so
    // nothing but line breaks and more padding may follow the first '='.
    if (c == '=') {
      ++pad;
      continue;
    }
    const int8_t v = kDecode[static_cast<unsigned char>(c)];
    if (v < 0 || pad > 0) {
      return status::Fail("illegal base64 data at input byte " + std::to_string(pos));
    }
    acc = (acc << 6) | static_cast<uint32_t>(v);
    if (++have == 4) {
      out.push_back(static_cast<uint8_t>(acc >> 16));
      out.push_back(static_cast<uint8_t>(acc >> 8));
      out.push_back(static_cast<uint8_t>(acc));
      acc = 0, have = 0;
    }
  }
  // The last group must be complete with its padding. A single left-over character is refused,
  // since its six bits cannot fill a byte.
  const bool ok = (have == 0 && pad == 0) || (have == 2 && pad == 2) || (have == 3 && pad == 1);
  if (!ok) return status::Fail("illegal base64 data at input byte " + std::to_string(pos));
  // Two characters carry 12 bits, of which the low 4 are spare; three carry 18, with 2 spare. The
  // shifts drop the spare bits whatever they hold.
  if (have == 2) {
    out.push_back(static_cast<uint8_t>(acc >> 4));
  } else if (have == 3) {
    out.push_back(static_cast<uint8_t>(acc >> 10));
    out.push_back(static_cast<uint8_t>(acc >> 2));
  }
  return out;
}

}  // namespace jsonio
