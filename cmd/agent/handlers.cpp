/*
 * Builds the callables for progress, log, termination and vector slicing, plus the check that
 * keeps pipes and devices from being opened as models. The callables capture the agent state by
 * reference rather than the Handlers object, so the state must outlive them. Vector slicing checks
 * the form, then the model, and only then enters the gate, loads and streams its reply.
 */
#include "cmd/agent/handlers.hpp"

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>

#include "app/mlog/mlog.hpp"
#include "app/slicer/job.hpp"
#include "cmd/agent/reply.hpp"
#include "cmd/agent/say.hpp"
#include "cmd/agent/vector.hpp"

namespace agent {

status::Result<> CheckModelFile(const std::string& model) {
  struct stat st;
  if (::stat(model.c_str(), &st) != 0 || S_ISREG(st.st_mode)) return {};
  // The stat above has already ruled the path out, so the fallback text keeps the refusal even
  // when ModelFileFault has nothing to say.
  return status::Fail(slicer::ModelFileFault(model).value_or("model is not a file"));
}

Handler Handlers::sliceJSON() {
  return
      [&state = state_](const httplib::Request& req, httplib::Response& res) -> status::Result<> {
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
  return [&state = state_](const httplib::Request&, httplib::Response&) -> status::Result<> {
    mlog::Add("Printer", mlog::Warning, "Terminating");
    // _Exit runs no destructors or exit handlers, so the unfinished work is removed and the open
    // output streams are flushed by hand before it.
    state.RemoveUnfinished();
    std::fflush(nullptr);
    std::_Exit(0);
  };
}

Handler Handlers::sliceVector() {
  return
      [&state = state_](const httplib::Request& req, httplib::Response& res) -> status::Result<> {
        // A layer height that would never end the cut is refused before the gate.
        auto request = vectorexport::ParseRequest(
            [&req](const std::string& name) { return FormValue(req, name); });
        if (!request) {
          WriteMessage(req, res, 400, request.error().message());
          return {};
        }
        if (auto model = CheckModelFile(request->stl); !model) {
          WriteMessage(req, res, 400, model.error().message());
          return {};
        }
        // The ticket travels with the reply: the request counts as running until it is sent.
        auto ticket = std::make_shared<VectorGate::Ticket>(state.Gate().Enter());
        // Built after the ticket is taken, so constructing the slice falls within the gate too. It
        // is shared because the provider below keeps using it after this handler has returned.
        auto slice = std::make_shared<vectorexport::Slice>(std::move(*request));
        if (!slice->HasTriangles()) {
          // A model without triangles is answered as a JSON string, hence the inner quotes, and
          // not as an error.
          WriteJSONText(res, "\"No triangles detected\"");
          return {};
        }
        res.status = 200;
        // The library calls the provider after the handler returns; the captured pointers keep the
        // slice and the ticket alive until the provider is destroyed.
        res.set_chunked_content_provider("application/json; charset=UTF-8",
                                         [slice, ticket](size_t, httplib::DataSink& sink) {
                                           std::string piece;
                                           // Each call sends one piece. When none is left, done
                                           // ends the chunked body; a write that fails returns
                                           // false, which makes the library stop.
                                           if (!slice->Next(piece)) {
                                             sink.done();
                                             return true;
                                           }
                                           return sink.write(piece.data(), piece.size());
                                         });
        return {};
      };
}

}  // namespace agent
