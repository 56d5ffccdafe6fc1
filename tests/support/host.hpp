// For tests: printersim as the printer host, on a free loopback port, announcing nothing, keeping
// what it receives in a temporary data directory of its own that goes with it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "app/status/status.hpp"
#include "tests/support/printersim_launch.hpp"

namespace testsupport {

class Host {
 public:
  // Starts the printersim program at `program` (tests pass PRINTERSIM_PATH). An `announcing`
  // host listens on every address and answers mDNS and SSDP searches (for tests inside a network
  // namespace of their own).
  [[nodiscard]] static status::Result<Host> Start(const std::string& program,
                                                  bool announcing = false);
  Host(Host&& other) noexcept;
  Host& operator=(Host&&) = delete;
  ~Host();  // stops the program, then removes its data directory

  uint16_t port() const { return process_.port(); }
  // "127.0.0.1:<port>", as requests name a printer host.
  std::string address() const;
  const std::string& data() const { return data_; }
  // GET /uploads: the JSON text of the list of plates received; "[]" when it does not answer.
  std::string UploadsText() const;
  // Writes dir/network.json naming this host. Discovery does not look at loopback, so an agent
  // working in `dir` finds the host only this way.
  void NameIn(const std::filesystem::path& dir) const;

 private:
  Host(printersim::Process process, std::string data)
      : process_(std::move(process)), data_(std::move(data)) {}
  printersim::Process process_;
  std::string data_;
};

}  // namespace testsupport
