// A grey PNG written row by row, for a layer whose black rows are known as its rows are: black
// rows above and below the content are copied as ready-made compressed runs (BlankRunFor), the
// rest compressed in blocks. The first content row must be known before any row is given; the
// last need not be. Private to the package.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "app/png/encode.hpp"

namespace png {

class GreyRows {
 public:
  // An 8-bit grey image of width × height pixels (1 … 4294967295 each) at ISA-L `level`.
  GreyRows(Writer& w, size_t width, size_t height, int level);
  ~GreyRows();
  // Writes the header and the black rows above row `first` (height when all are black).
  [[nodiscard]] status::Result<> Begin(size_t first);
  // The next row's `width` pixels, then `rows` black rows.
  [[nodiscard]] status::Result<> Row(const uint8_t* pix);
  [[nodiscard]] status::Result<> Black(size_t rows);
  // The remaining rows, all black, and the end of the image.
  [[nodiscard]] status::Result<> End();

 private:
  struct State;
  std::unique_ptr<State> s_;
};

}  // namespace png
