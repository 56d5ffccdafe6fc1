// The agent's request handlers, one per route. Each returns the callable the route table
// registers (see Handler for how a failure is answered).
#pragma once

#include "cmd/agent/server.hpp"
#include "cmd/agent/state.hpp"

namespace agent {

// Fails, saying what it is, when `model` names something other than a regular file (a
// directory, pipe, socket or device): opening a pipe would wait for a writer for ever, and a
// device never ends. A path that does not exist passes; the reader reports it.
[[nodiscard]] status::Result<> CheckModelFile(const std::string& model);

// Handlers hold only a reference to the agent state: the callables they return may outlive them.
class Handlers {
 public:
  explicit Handlers(AgentState& state) : state_(state) {}

  // Progress of the current slice job, with "Access-Control-Allow-Origin: *".
  Handler sliceJSON();
  // The in-memory log as plain text.
  Handler logDisplay();
  // Logs "Terminating" and ends the process with status 0 without replying.
  Handler printerTerminate();

  Handler printerDetails();
  Handler printerProfiles();
  Handler advancedSlice();
  Handler slice3D();
  Handler slicePreview();
  Handler sliceSend();
  Handler sliceDownload();
  Handler sliceConvertDownload();
  Handler sliceVector();
  Handler sliceSaveNSlice();

 private:
  AgentState& state_;
};

}  // namespace agent
