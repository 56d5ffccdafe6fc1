// Entry functions of the fuzz targets: each feeds one input to one parser of outside input and
// must return without crashing, hanging or leaking whatever the bytes. libFuzzer calls them in
// the clang fuzz build; the regression test replays saved inputs through them in every build.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace fuzz {

using Entry = int (*)(const uint8_t* data, size_t size);

struct Target {
  std::string_view name;  // also the directory of its seeds and saved crash inputs
  Entry entry;
};

// Every target, by name.
std::span<const Target> Targets();

int Stl(const uint8_t* data, size_t size);         // STL reader (binary and ASCII)
int Png(const uint8_t* data, size_t size);         // our PNG decoder
int Image(const uint8_t* data, size_t size);       // image loading by content: JPEG, GIF, BMP, TIFF
int Unzip(const uint8_t* data, size_t size);       // archive unpacking
int Machine(const uint8_t* data, size_t size);     // machine configuration record
int Profile(const uint8_t* data, size_t size);     // profile list record
int Plate(const uint8_t* data, size_t size);       // plate record
int Options(const uint8_t* data, size_t size);     // slice options record
int Settings(const uint8_t* data, size_t size);    // settings files (network list, heights)
int Dns(const uint8_t* data, size_t size);         // mDNS answers
int Ssdp(const uint8_t* data, size_t size);        // SSDP answers
int Form(const uint8_t* data, size_t size);        // the agent's form values
int Obj(const uint8_t* data, size_t size);         // OBJ reader
int Svg(const uint8_t* data, size_t size);         // SVG layer stack: document and point lists
int Slc(const uint8_t* data, size_t size);         // SLC layer stack, read and rendered
int Nslice(const uint8_t* data, size_t size);      // nslice archive, read and rendered
int PolyStream(const uint8_t* data, size_t size);  // one nslice layer's polygon stream
int Chitu(const uint8_t* data, size_t size);       // cbddlp, photon, ctb, phz, fdg files
int Anycubic(const uint8_t* data, size_t size);    // pws, pw0 files
int Longer(const uint8_t* data, size_t size);      // lgs, lgs30 files
int Pngzip(const uint8_t* data, size_t size);      // uvj, sl1, zip, cws, zcodex archives

}  // namespace fuzz
