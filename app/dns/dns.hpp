// The DNS message format as multicast DNS uses it: names as label lists, the record types
// service discovery needs (A, PTR, TXT, SRV), decoding of untrusted datagrams and encoding.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/status/status.hpp"

namespace dns {

// A domain name as its labels, without the root: {"LumenVat Sim", "_lumenvat", "_tcp", "local"}.
// Labels may hold any byte, dots included.
using Name = std::vector<std::string>;

enum Type : uint16_t { kA = 1, kPTR = 12, kTXT = 16, kAAAA = 28, kSRV = 33, kANY = 255 };
inline constexpr uint16_t kClassIN = 1;
// The top bit of a question's class asks for a unicast answer; of a record's, flushes caches.
inline constexpr uint16_t kClassTopBit = 0x8000;
inline constexpr uint16_t kFlagResponse = 0x8000;
inline constexpr uint16_t kFlagAuthoritative = 0x0400;

struct Question {
  Name name;
  uint16_t type = 0;
  uint16_t klass = kClassIN;
};

struct Record {
  Name name;
  uint16_t type = 0;
  uint16_t klass = kClassIN;
  uint32_t ttl = 0;
  Name target;                                  // PTR: the instance; SRV: the host
  uint16_t priority = 0, weight = 0, port = 0;  // SRV
  std::vector<std::string> text;                // TXT: the character strings in order
  std::array<uint8_t, 4> address{};             // A, network order
  std::vector<uint8_t> data;                    // any other type: the raw data
};

struct Message {
  uint16_t id = 0;
  uint16_t flags = 0;
  std::vector<Question> questions;
  std::vector<Record> answers;
  std::vector<Record> authorities;
  std::vector<Record> additionals;

  bool IsResponse() const { return (flags & kFlagResponse) != 0; }
};

// Splits "a.b.local" at its dots (a trailing dot is ignored). Not for labels holding dots.
Name ParseName(std::string_view dotted);
// Joins the labels with dots, for messages and logs.
std::string Text(const Name& name);
// Compares names as DNS does: ASCII letters without regard to case.
bool SameName(const Name& a, const Name& b);

// Decodes one message. Fails, without reading out of bounds, on truncated data, compression
// pointers that loop or point forward, names longer than 255 bytes and trailing record data
// that does not fit its type.
[[nodiscard]] status::Result<Message> Decode(std::span<const uint8_t> bytes);

// Encodes a message without name compression. Fails on a label longer than 63 bytes, an empty
// label, a name longer than 255 bytes or a TXT string longer than 255 bytes.
[[nodiscard]] status::Result<std::vector<uint8_t>> Encode(const Message& message);

}  // namespace dns
