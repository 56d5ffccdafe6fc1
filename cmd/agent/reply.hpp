// Reply conventions shared by every route of the agent: JSON and plain-text bodies, error bodies,
// and reading form values the way every handler reads them.
#pragma once

#include <httplib.h>

#include <map>
#include <string>
#include <string_view>

#include "app/jsonio/jsonio.hpp"
#include "app/status/status.hpp"

namespace agent {

// True when the query string (not the body) names a `pretty` parameter.
bool WantsPretty(const httplib::Request& req);

// Status 200, "application/json; charset=UTF-8", the JSON text and a line feed.
void WriteJSONText(httplib::Response& res, std::string text);

// A JSON reply of a map (keys in byte order), compact or, when the query string has a `pretty`
// parameter, indented by two spaces.
void WriteJSON(const httplib::Request& req, httplib::Response& res,
               const std::map<std::string, std::string>& value);

// A JSON reply of a record that declares its JSON fields, formatted like WriteJSON. Fails only
// for values JSON cannot hold.
template <typename T>
[[nodiscard]] status::Result<> WriteRecord(const httplib::Request& req, httplib::Response& res,
                                           const T& value) {
  auto text =
      jsonio::Encode(value, WantsPretty(req) ? jsonio::Style::Pretty : jsonio::Style::Compact);
  if (!text) return std::unexpected(std::move(text).error());
  WriteJSONText(res, std::move(*text));
  return {};
}

// Status `status` with the JSON body {"message": message}.
void WriteMessage(const httplib::Request& req, httplib::Response& res, int status,
                  std::string_view message);

// Status 200, "text/plain; charset=UTF-8".
void WriteText(httplib::Response& res, std::string text);

// The form value `name` from a multipart or URL-encoded body, else from the query string; the
// empty text when it is absent. Body values come before query values, first value wins.
std::string FormValue(const httplib::Request& req, const std::string& name);

}  // namespace agent
