/*
 * Formats the handlers' replies and looks up their form values. JSON replies end in WriteJSONText,
 * which sets status 200.
 */
#include "cmd/agent/reply.hpp"

namespace agent {

// Parses the raw target because the library's `params` also takes in URL-encoded body fields.
bool WantsPretty(const httplib::Request& req) {
  size_t q = req.target.find('?');
  if (q == std::string::npos) return false;
  httplib::Params query;
  httplib::detail::parse_query_text(req.target.substr(q + 1), query);
  // Presence alone counts, so "?pretty=false" is indented too.
  return query.count("pretty") > 0;
}

void WriteJSONText(httplib::Response& res, std::string text) {
  res.status = 200;
  text += '\n';
  res.set_content(std::move(text), "application/json; charset=UTF-8");
}

void WriteJSON(const httplib::Request& req, httplib::Response& res,
               const std::map<std::string, std::string>& value) {
  WriteJSONText(res, jsonio::EncodeMap(value, WantsPretty(req)));
}

void WriteMessage(const httplib::Request& req, httplib::Response& res, int status,
                  std::string_view message) {
  WriteJSON(req, res, {{"message", std::string(message)}});
  // Must follow WriteJSON, which sets the status to 200; the other way round, errors would go out
  // as successes.
  res.status = status;
}

void WriteText(httplib::Response& res, std::string text) {
  res.status = 200;
  res.set_content(std::move(text), "text/plain; charset=UTF-8");
}

// A name missing from the body falls through to the query, but one present with an empty value
// does not: body "name=" with "?name=b" gives "".
std::string FormValue(const httplib::Request& req, const std::string& name) {
  if (req.is_multipart_form_data()) {
    if (req.has_file(name)) return req.get_file_value(name).content;
  } else if (req.get_header_value("Content-Type")
                 .starts_with("application/x-www-form-urlencoded")) {
    httplib::Params body;
    httplib::detail::parse_query_text(req.body, body);
    if (auto it = body.find(name); it != body.end()) return it->second;
  }
  size_t q = req.target.find('?');
  if (q == std::string::npos) return "";
  httplib::Params query;
  httplib::detail::parse_query_text(req.target.substr(q + 1), query);
  auto it = query.find(name);
  return it == query.end() ? "" : it->second;
}

}  // namespace agent
