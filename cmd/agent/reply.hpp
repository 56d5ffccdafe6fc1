// Reply conventions shared by every route of the agent: JSON and plain-text bodies, error bodies,
// and reading form values the way every handler reads them.
#pragma once

#include <httplib.h>

#include <map>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace agent {

// Status 200, "application/json; charset=UTF-8", the JSON text and a line feed. Object keys come
// out in byte order; indented by two spaces when the query string has a `pretty` parameter.
void WriteJSON(const httplib::Request& req, httplib::Response& res, const nlohmann::json& value);

// Status `status` with the JSON body {"message": message}.
void WriteMessage(const httplib::Request& req, httplib::Response& res, int status,
                  std::string_view message);

// Status 200, "text/plain; charset=UTF-8".
void WriteText(httplib::Response& res, std::string text);

// Compact (or two-space indented) JSON text with `<`, `>` and `&` escaped as \u003c, \u003e and
// \u0026, so replies are safe to embed in HTML; invalid UTF-8 becomes U+FFFD.
std::string EncodeJSON(const nlohmann::json& value, bool pretty);

// True when the query string (not the body) names a `pretty` parameter.
bool WantsPretty(const httplib::Request& req);

// The form value `name` from a multipart or URL-encoded body, else from the query string; the
// empty text when it is absent. Body values come before query values, first value wins.
std::string FormValue(const httplib::Request& req, const std::string& name);

}  // namespace agent
