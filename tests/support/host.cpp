/*
 * Ties a printersim process to the data directory it writes into, so that both live and end
 * together. Start makes the directory and launches the program on it, and the other methods reach
 * the running host over its loopback port.
 */
#include "tests/support/host.hpp"

#include <httplib.h>

#include <fstream>
#include <utility>
#include <vector>

#include "tests/support/artifacts.hpp"

namespace testsupport {

status::Result<Host> Host::Start(const std::string& program, bool announcing) {
  std::string data = MakeTempDir("simdata");
  if (data.empty()) return status::Fail("cannot make a data directory for printersim");
  std::vector<std::string> args = {"--bind", "127.0.0.1", "--no-mdns", "--no-ssdp"};
  // Replaces the whole list, so the two options that turn announcing off go as well.
  if (announcing) args = {"--bind", "0.0.0.0"};
  args.insert(args.end(), {"--data", data});
  auto process = printersim::Process::Start(program, args);
  if (!process) {
    // No Host owns the directory yet, so it has to be removed here.
    std::filesystem::remove_all(data);
    return std::unexpected(process.error());
  }
  return Host(std::move(*process), std::move(data));
}

// The exchange leaves the source's data_ empty, so its destructor does not remove the directory
// that now belongs to the new Host.
Host::Host(Host&& other) noexcept
    : process_(std::move(other.process_)), data_(std::exchange(other.data_, "")) {}

Host::~Host() {
  process_.Stop();
  if (!data_.empty()) std::filesystem::remove_all(data_);
}

std::string Host::address() const { return "127.0.0.1:" + std::to_string(port()); }

std::string Host::UploadsText() const {
  httplib::Client client("127.0.0.1", port());
  auto res = client.Get("/uploads");
  return res ? res->body : "[]";
}

void Host::NameIn(const std::filesystem::path& dir) const {
  std::ofstream(dir / "network.json") << "[\"" << address() << "\"]";
}

}  // namespace testsupport
