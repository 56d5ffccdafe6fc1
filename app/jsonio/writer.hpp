// Text output of the JSON layer: one writer for files (tab-indented), HTTP replies (compact) and
// pretty replies (two spaces), with the escaping and number forms every stored record shares.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/status/status.hpp"

namespace jsonio {

enum class Style {
  Compact,  // no white space: HTTP replies, archive entries
  Tabs,     // objects and arrays broken over lines, one tab per level: files
  Pretty,   // as Tabs with two spaces per level: `pretty` HTTP replies
};

// Appends JSON tokens to a string. Callers pair Begin/End calls and call Key before every
// member of an object and Element before every item of an array. Not thread-safe.
class Writer {
 public:
  explicit Writer(Style style) : style_(style) {}

  void BeginObject();
  void EndObject();
  void BeginArray();
  void EndArray();
  void Key(std::string_view name);
  void Element();

  void Null() { out_ += "null"; }
  void Bool(bool v) { out_ += v ? "true" : "false"; }
  void Int(int64_t v);
  void Uint(uint64_t v);
  // Shortest text that reads back to the same value; NaN and infinities cannot be written.
  [[nodiscard]] status::Result<> Float32(float v);
  [[nodiscard]] status::Result<> Float64(double v);
  void String(std::string_view v);
  // The bytes as a string of their Base64 text, encoded straight into the output (the alphabet
  // needs no escapes): a mask of a large screen is tens of megabytes.
  void Base64(std::span<const uint8_t> bytes);

  // Receives the text in pieces (SpillTo).
  using Sink = std::function<status::Result<>(std::string_view)>;
  // From now on a Base64 value (the one kind that can be tens of megabytes) hands the text
  // written so far to `sink` whenever it reaches `threshold` bytes, so the whole text is never
  // held; Text() then holds what came after the last hand-over. After the sink's first failure,
  // which SinkError answers, nothing more is handed over.
  void SpillTo(Sink sink, size_t threshold);
  [[nodiscard]] status::Result<> SinkError() const { return sinkError_; }

  const std::string& Text() const { return out_; }
  std::string Take() { return std::move(out_); }

 private:
  void spill();

  void Separate();
  void Close(char bracket);

  Style style_;
  std::string out_;
  std::vector<bool> empty_;  // per open container: nothing written into it yet
  Sink sink_;
  size_t threshold_ = 0;
  status::Result<> sinkError_;
};

// Appends `v` as a JSON string: `"` and `\` escaped, control characters as \n, \r, \t, \b, \f or
// \u00XX, `<`, `>`, `&` as \u003c, \u003e, \u0026 (so the text is safe inside HTML), U+2028 and
// U+2029 escaped, and every byte that is not valid UTF-8 replaced by \ufffd.
void AppendString(std::string& out, std::string_view v);

}  // namespace jsonio
