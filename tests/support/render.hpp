// What the renderer's own tests share: a test image and running layer tasks in the order the
// render engine starts them. Header-only, so a package's test needs no extra library.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <future>
#include <semaphore>
#include <thread>
#include <vector>

namespace testsupport {

// A w×h opaque RGBA image: black, with a white square over x and y from x0 to x1 inclusive.
inline std::vector<uint8_t> Square(int w, int h, int x0, int x1) {
  std::vector<uint8_t> img(size_t(w) * size_t(h) * 4, 0);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      uint8_t* p = &img[size_t(4 * (y * w + x))];
      const bool in = x >= x0 && x <= x1 && y >= x0 && y <= x1;
      p[0] = p[1] = p[2] = in ? 255 : 0;
      p[3] = 255;
    }
  return img;
}

// Runs `task(layer)` for layers first … last on their own threads, started in order, at most
// `workers` at once, as the render engine does; stops starting layers once `stop()` is true.
// Fails the test (and exits) if the tasks do not all end within 30 s.
template <typename Task, typename Stop>
void RenderInOrder(int first, int last, int workers, Task task, Stop stop) {
  auto all = std::async(std::launch::async, [&] {
    std::counting_semaphore<64> gate(workers);
    std::vector<std::thread> tasks;
    for (int l = first; l <= last && !stop(); ++l) {
      gate.acquire();
      tasks.emplace_back([&, l] {
        task(l);
        gate.release();
      });
    }
    for (auto& t : tasks) t.join();
  });
  if (all.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
    ADD_FAILURE() << "render tasks still blocked after 30 s";
    std::_Exit(1);
  }
}

}  // namespace testsupport
