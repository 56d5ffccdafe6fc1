/*
 * Runs per-layer work on several threads while handing the results on in layer order, and supplies
 * the default ways to get a layer as runs or as a grey PNG from LayerInto. In Ordered, workers and
 * the calling thread share two counters, a stop flag and a map of finished layers, all guarded by
 * one mutex.
 */
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "app/export/printjob/printjob.hpp"

namespace printjob {

status::Error LayerError(size_t i, std::string_view text) {
  return status::Error("Layer " + std::to_string(i + 1) + ": " + std::string(text));
}

status::Result<> Report(const WriteOptions& options, size_t done, size_t total) {
  if (options.Progress && !options.Progress(done, total)) {
    return status::Fail("the conversion was interrupted");
  }
  return {};
}

status::Result<Grey> Source::LayerImage(size_t i) const {
  Grey image;
  STATUS_RETURN_IF_ERROR(LayerInto(i, image));
  return image;
}

status::Result<> Source::LayerRuns(size_t i, Runs& runs) const {
  // One image per task, kept from layer to layer.
  thread_local Grey grey;
  STATUS_RETURN_IF_ERROR(LayerInto(i, grey));
  RunsOf(grey.Pix, grey.Width, grey.Height, runs);
  return {};
}

status::Result<> Source::LayerGreyPNG(size_t i, std::string& png) const {
  thread_local Grey grey;
  STATUS_RETURN_IF_ERROR(LayerInto(i, grey));
  auto bytes = LayerPNG(grey);
  // LayerInto's errors already name the layer; the encoder's do not, so the number is added here.
  if (!bytes) return std::unexpected(LayerError(i, bytes.error().message()));
  png = std::move(*bytes);
  return {};
}

status::Result<> Ordered(size_t count, unsigned threads,
                         const std::function<status::Result<std::string>(size_t)>& produce,
                         const std::function<status::Result<>(size_t, std::string&)>& consume) {
  threads = std::max(1u, threads);
  // With 2 threads the window is 4: layers 0 to 3 may be taken at once, and layer 4 waits until
  // layer 0 is consumed.
  const size_t window = 2 * size_t(threads);
  std::mutex m;
  std::condition_variable changed;
  size_t next = 0;      // next layer a worker takes
  size_t consumed = 0;  // layers handed to consume so far
  bool stop = false;
  std::map<size_t, status::Result<std::string>> ready;

  auto work = [&] {
    std::unique_lock lock(m);
    while (true) {
      // A worker takes a layer only while the window ahead of the consumer has room, which
      // bounds the layers held in memory.
      changed.wait(lock, [&] { return stop || next >= count || next < consumed + window; });
      if (stop || next >= count) return;
      const size_t i = next++;
      lock.unlock();
      auto bytes = produce(i);
      lock.lock();
      // A failure is stored like any result, so if layers 7 and 9 both fail, 7 is answered even
      // when 9 finished first.
      ready.emplace(i, std::move(bytes));
      changed.notify_all();
    }
  };
  std::vector<std::thread> pool;
  for (unsigned t = 0; t < threads; ++t) pool.emplace_back(work);

  status::Result<> result;
  {
    std::unique_lock lock(m);
    while (consumed < count) {
      changed.wait(lock, [&] { return ready.contains(consumed); });
      auto node = ready.extract(consumed);
      lock.unlock();
      // Runs unlocked so that workers carry on meanwhile; the extracted node belongs to this
      // thread alone.
      status::Result<> r = node.mapped() ? consume(consumed, *node.mapped())
                                         : std::unexpected(node.mapped().error());
      lock.lock();
      if (!r) {
        result = std::move(r);
        break;
      }
      ++consumed;
      changed.notify_all();
    }
    // Also reached after a failure. Workers finish the layer in hand and leave, and they must be
    // joined because they use this function's locals.
    stop = true;
    changed.notify_all();
  }
  for (auto& t : pool) t.join();
  return result;
}

}  // namespace printjob
