#include "cmd/agent/handlers.hpp"

#include <cstdio>
#include <cstdlib>

#include "app/mlog/mlog.hpp"
#include "cmd/agent/multiprofile.hpp"
#include "cmd/agent/reply.hpp"

namespace agent {

Handler Handlers::sliceJSON() {
  return [&state = state_](const httplib::Request& req, httplib::Response& res) -> status::Result<> {
    auto progress = state.SliceEngine()->Info();
    WriteJSON(req, res, progress);
    res.set_header("Access-Control-Allow-Origin", "*");
    return {};
  };
}

Handler Handlers::logDisplay() {
  return [](const httplib::Request&, httplib::Response& res) -> status::Result<> {
    WriteText(res, mlog::Log.Display());
    return {};
  };
}

Handler Handlers::printerTerminate() {
  return [](const httplib::Request&, httplib::Response&) -> status::Result<> {
    mlog::Add("Printer", mlog::Warning, "Terminating");
    std::fflush(nullptr);
    std::_Exit(0);
  };
}

namespace {

Handler NotImplemented() {
  return [](const httplib::Request& req, httplib::Response& res) -> status::Result<> {
    WriteMessage(req, res, 501, "Not Implemented");
    return {};
  };
}

}  // namespace

Handler Handlers::advancedSlice() {
  return [&state = state_](const httplib::Request& req, httplib::Response& res) -> status::Result<> {
    STATUS_RETURN_IF_ERROR(
        AdvancedSlice(state, [&req](const std::string& name) { return FormValue(req, name); }));
    res.status = 200;
    return {};
  };
}
Handler Handlers::sliceSaveNSlice() { return NotImplemented(); }

Handler Handlers::sliceVector() {
  // The gate already bounds concurrent vector slices; the slicing itself comes later.
  return [&state = state_](const httplib::Request& req, httplib::Response& res) -> status::Result<> {
    VectorGate::Ticket ticket = state.Gate().Enter();
    WriteMessage(req, res, 501, "Not Implemented");
    return {};
  };
}

}  // namespace agent
