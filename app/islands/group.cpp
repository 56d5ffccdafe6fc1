#include <algorithm>
#include <climits>
#include <cmath>
#include <map>

#include "app/img/img.hpp"
#include "app/islands/islands.hpp"
#include "app/islands/picture.hpp"
#include "app/png/decode.hpp"
#include "app/png/png.hpp"

namespace islands {

namespace {

// 8-connected pixels lit in the upper layer over unlit ones in the layer below.
struct Region {
  int64_t pixels = 0;
  png::Box box{INT64_MAX, INT64_MAX, INT64_MIN, INT64_MIN};
  bool supported = false;       // touches a pixel lit in both layers
  std::vector<uint32_t> cells;  // the sectors it touches (index row × columns + column)
};

// The grid of sectors that cover the screen, the partial ones at the right and bottom included
// (the guard only flags whole sectors, but a region may reach into the remainder).
struct Grid {
  int64_t cols = 0, rows = 0, side = 2;
  Grid(const Screen& s)
      : cols((s.Width + s.Sector - 1) / s.Sector),
        rows((s.Height + s.Sector - 1) / s.Sector),
        side(s.Sector) {}
  uint32_t cell(int64_t x, int64_t y) const { return uint32_t((y / side) * cols + x / side); }
  size_t size() const { return size_t(cols * rows); }
};

class PairScan {
 public:
  PairScan(const Screen& s)
      : s_(s), grid_(s), labels_(size_t(s.Width * s.Height)), stamp_(grid_.size(), -1) {}

  // The regions of the pair that hold at least one whole unsupported sector of the guard's
  // aligned grid. labels() then gives each pixel's region index + 1 (0 = none).
  std::vector<Region> Regions(const Plane& lower, const Plane& upper) {
    lower_ = &lower;
    upper_ = &upper;
    std::fill(labels_.begin(), labels_.end(), 0);
    std::fill(stamp_.begin(), stamp_.end(), -1);
    std::vector<Region> out;
    const int64_t S = s_.Sector, cols = s_.Width / S, rows = s_.Height / S;
    for (int64_t sx = 0; sx < cols; ++sx) {
      for (int64_t sy = 0; sy < rows; ++sy) {
        const size_t seed = size_t(sy * S * s_.Width + sx * S);
        if (labels_[seed] != 0 || !wholeSector(sx * S, sy * S)) continue;
        out.push_back(flood(seed, int32_t(out.size()) + 1));
      }
    }
    return out;
  }

  const std::vector<int32_t>& labels() const { return labels_; }

 private:
  bool unsupported(size_t i) const { return (*upper_)[i] != 0 && (*lower_)[i] == 0; }

  bool wholeSector(int64_t x0, int64_t y0) const {
    for (int64_t y = y0; y < y0 + s_.Sector; ++y) {
      const size_t row = size_t(y * s_.Width);
      for (int64_t x = x0; x < x0 + s_.Sector; ++x) {
        if (!unsupported(row + size_t(x))) return false;
      }
    }
    return true;
  }

  Region flood(size_t seed, int32_t label) {
    Region r;
    const int64_t W = s_.Width, H = s_.Height;
    std::vector<size_t> todo{seed};
    labels_[seed] = label;
    while (!todo.empty()) {
      const size_t i = todo.back();
      todo.pop_back();
      const int64_t x = int64_t(i % size_t(W)), y = int64_t(i / size_t(W));
      ++r.pixels;
      r.box = {std::min(r.box.X0, x), std::min(r.box.Y0, y), std::max(r.box.X1, x + 1),
               std::max(r.box.Y1, y + 1)};
      if (const uint32_t c = grid_.cell(x, y); stamp_[c] != label) {
        stamp_[c] = label;
        r.cells.push_back(c);
      }
      for (int64_t ny = std::max<int64_t>(y - 1, 0); ny <= std::min(y + 1, H - 1); ++ny) {
        for (int64_t nx = std::max<int64_t>(x - 1, 0); nx <= std::min(x + 1, W - 1); ++nx) {
          const size_t n = size_t(ny * W + nx);
          if (labels_[n] != 0) continue;
          if (unsupported(n)) {
            labels_[n] = label;
            todo.push_back(n);
          } else if ((*upper_)[n] != 0) {
            r.supported = true;  // lit in both layers
          }
        }
      }
    }
    return r;
  }

  const Screen& s_;
  Grid grid_;
  std::vector<int32_t> labels_;
  std::vector<int32_t> stamp_;  // per sector: the last region that touched it
  const Plane* lower_ = nullptr;
  const Plane* upper_ = nullptr;
};

constexpr double kMaxReach = 2.0;  // mm

// A feature while layers are still being grouped.
struct Open {
  Feature f;
  double lastHeight = 0;
  int64_t lastLayer = 0;
  std::vector<uint8_t> cells;  // every sector its regions touched
};

// Whether a sector of the region lies within `reach` sectors of one of the feature's.
bool touches(const Open& o, const Region& r, const Grid& g, int64_t reach) {
  for (uint32_t c : r.cells) {
    const int64_t cx = int64_t(c) % g.cols, cy = int64_t(c) / g.cols;
    for (int64_t y = std::max<int64_t>(cy - reach, 0); y <= std::min(cy + reach, g.rows - 1); ++y) {
      for (int64_t x = std::max<int64_t>(cx - reach, 0); x <= std::min(cx + reach, g.cols - 1);
           ++x) {
        if (o.cells[size_t(y * g.cols + x)]) return true;
      }
    }
  }
  return false;
}

void add(Open& o, int64_t layer, double height, const Region& r) {
  for (uint32_t c : r.cells) o.cells[c] = 1;
  png::Box& b = o.f.Pixels;
  b = {std::min(b.X0, r.box.X0), std::min(b.Y0, r.box.Y0), std::max(b.X1, r.box.X1),
       std::max(b.Y1, r.box.Y1)};
  if (o.f.Layers.empty() || o.f.Layers.back() != layer) o.f.Layers.push_back(layer);
  o.f.LastLayer = std::max(o.f.LastLayer, layer);
  o.lastHeight = std::max(o.lastHeight, height);
  o.lastLayer = std::max(o.lastLayer, layer);
}

// Folds `from` into `into` (a region joined both).
void merge(Open& into, Open& from) {
  for (size_t i = 0; i < into.cells.size(); ++i) into.cells[i] |= from.cells[i];
  png::Box& b = into.f.Pixels;
  const png::Box& o = from.f.Pixels;
  b = {std::min(b.X0, o.X0), std::min(b.Y0, o.Y0), std::max(b.X1, o.X1), std::max(b.Y1, o.Y1)};
  into.f.Layers.insert(into.f.Layers.end(), from.f.Layers.begin(), from.f.Layers.end());
  std::sort(into.f.Layers.begin(), into.f.Layers.end());
  into.f.Layers.erase(std::unique(into.f.Layers.begin(), into.f.Layers.end()), into.f.Layers.end());
  into.f.LastLayer = std::max(into.f.LastLayer, from.f.LastLayer);
  into.lastHeight = std::max(into.lastHeight, from.lastHeight);
  into.lastLayer = std::max(into.lastLayer, from.lastLayer);
}

void finish(Feature& f, const Screen& s) {
  const double cx = double(s.Width) / 2, cy = double(s.Height) / 2;
  f.MinX = (double(f.Pixels.X0) - cx) * s.PixelX;
  f.MaxX = (double(f.Pixels.X1) - cx) * s.PixelX;
  f.MinY = (cy - double(f.Pixels.Y1)) * s.PixelY;
  f.MaxY = (cy - double(f.Pixels.Y0)) * s.PixelY;
  f.CentreX = (f.MinX + f.MaxX) / 2;
  f.CentreY = (f.MinY + f.MaxY) / 2;
}

}  // namespace

const char* KindName(Kind k) { return k == Kind::Island ? "island" : "overhang"; }

LayerSource PlateLayers(const std::string& dir, const Screen& screen) {
  return [dir, screen](int64_t n) -> status::Result<Plane> {
    const std::string path = dir + "/" + std::to_string(n) + ".png";
    const int64_t w = std::max<int64_t>(screen.Width, 1), h = std::max<int64_t>(screen.Height, 1);
    // Layer files of our own encoder give their red channel straight from the rows, black rows
    // skipped; anything else is decoded whole.
    auto file = png::ReadFile(path);
    if (!file) return status::Fail("cannot read layer " + path + ": " + file.error().message());
    Plane red(size_t(w * h), 0);
    const bool own = png::ReadOwnRows(*file, w, h, true, [&](int64_t y, const uint8_t* rgb) {
      uint8_t* row = &red[size_t(y * w)];
      for (int64_t x = 0; x < w; ++x) row[x] = rgb[3 * x];
    });
    if (own) return red;
    auto image = img::LoadPix(path, uint64_t(w) * uint64_t(h));
    if (!image) return status::Fail("cannot read layer " + path + ": " + image.error().message());
    if (image->Width != screen.Width || image->Height != screen.Height) {
      return status::Fail("layer " + path + " is not of the screen's size");
    }
    for (size_t i = 0; i < red.size(); ++i) red[i] = image->Pix[4 * i];
    return red;
  };
}

status::Result<std::vector<Feature>> Find(const Screen& screen, std::vector<int64_t> flagged,
                                          const std::vector<double>& heights,
                                          const LayerSource& layers, const Options& options) {
  std::sort(flagged.begin(), flagged.end());
  flagged.erase(std::unique(flagged.begin(), flagged.end()), flagged.end());
  std::erase_if(flagged, [&](int64_t n) { return n < 2 || n > int64_t(heights.size()); });
  if (flagged.empty() || screen.Width <= 0 || screen.Height <= 0 || screen.Sector <= 0) return {};

  const Grid grid(screen);
  // Gaps between flagged layers are bridged over at most kMaxReach mm.
  const int64_t maxReach = std::max<int64_t>(
      1, int64_t(kMaxReach / (std::max(screen.PixelX, 1e-6) * double(screen.Sector))));
  PairScan scan(screen);
  std::vector<Open> open;
  std::map<int64_t, Plane> cache;  // the layers of the current pair
  auto plane = [&](int64_t n) -> status::Result<const Plane*> {
    if (auto it = cache.find(n); it != cache.end()) return &it->second;
    auto p = layers(n);
    if (!p) return std::unexpected(p.error());
    if (p->size() != size_t(screen.Width * screen.Height)) {
      return status::Fail("layer " + std::to_string(n) + " is not of the screen's size");
    }
    return &cache.emplace(n, std::move(*p)).first->second;
  };

  for (int64_t L : flagged) {
    std::erase_if(cache, [L](const auto& e) { return e.first < L - 1; });
    auto lower = plane(L - 1);
    if (!lower) return std::unexpected(lower.error());
    auto upper = plane(L);
    if (!upper) return std::unexpected(upper.error());
    const double h = heights[size_t(L - 1)];
    const std::vector<Region> regions = scan.Regions(**lower, **upper);
    for (size_t ri = 0; ri < regions.size(); ++ri) {
      const Region& r = regions[ri];
      std::vector<size_t> joined;
      for (size_t i = 0; i < open.size(); ++i) {
        if (h - open[i].lastHeight > options.JoinHeight + 1e-9) continue;
        // A layer that grew the feature by less than about two sectors has no whole sector
        // unsupported and is not flagged: each such layer between may have moved the edge
        // that far, up to kMaxReach.
        const int64_t skipped = std::max<int64_t>(L - open[i].lastLayer - 1, 0);
        const int64_t reach = std::min<int64_t>(1 + 2 * skipped, maxReach);
        if (touches(open[i], r, grid, reach)) {
          joined.push_back(i);
        }
      }
      if (joined.empty()) {
        Open o;
        o.cells.assign(grid.size(), 0);
        o.f.Type = r.supported ? Kind::Overhang : Kind::Island;
        o.f.FirstLayer = o.f.LastLayer = L;
        o.f.Height = h;
        o.f.Area = double(r.pixels) * screen.PixelX * screen.PixelY;
        o.f.Pixels = r.box;
        if (options.Pictures) {
          o.f.Picture = FeaturePicture(screen, **lower, **upper, scan.labels(), int32_t(ri) + 1,
                                       r.box, options.PictureSide);
        }
        add(o, L, h, r);
        open.push_back(std::move(o));
        continue;
      }
      add(open[joined[0]], L, h, r);
      for (size_t k = joined.size(); k-- > 1;) {
        merge(open[joined[0]], open[joined[k]]);
        open.erase(open.begin() + std::ptrdiff_t(joined[k]));
      }
    }
  }

  std::vector<Feature> out;
  for (Open& o : open) {
    finish(o.f, screen);
    out.push_back(std::move(o.f));
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const Feature& a, const Feature& b) { return a.FirstLayer < b.FirstLayer; });
  for (size_t i = 0; i < out.size(); ++i) out[i].Id = int(i) + 1;
  return out;
}

}  // namespace islands
