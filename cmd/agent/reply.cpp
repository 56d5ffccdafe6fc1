#include "cmd/agent/reply.hpp"

namespace agent {

std::string EncodeJSON(const nlohmann::json& value, bool pretty) {
  std::string text =
      value.dump(pretty ? 2 : -1, ' ', false, nlohmann::json::error_handler_t::replace);
  // '<', '>' and '&' can only occur inside JSON strings, so replacing them in the whole text
  // escapes exactly the string contents.
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '<': out += "\\u003c"; break;
      case '>': out += "\\u003e"; break;
      case '&': out += "\\u0026"; break;
      default: out += c;
    }
  }
  return out;
}

bool WantsPretty(const httplib::Request& req) {
  size_t q = req.target.find('?');
  if (q == std::string::npos) return false;
  httplib::Params query;
  httplib::detail::parse_query_text(req.target.substr(q + 1), query);
  return query.count("pretty") > 0;
}

void WriteJSON(const httplib::Request& req, httplib::Response& res, const nlohmann::json& value) {
  res.status = 200;
  res.set_content(EncodeJSON(value, WantsPretty(req)) + "\n", "application/json; charset=UTF-8");
}

void WriteMessage(const httplib::Request& req, httplib::Response& res, int status,
                  std::string_view message) {
  WriteJSON(req, res, nlohmann::json{{"message", message}});
  res.status = status;
}

void WriteText(httplib::Response& res, std::string text) {
  res.status = 200;
  res.set_content(std::move(text), "text/plain; charset=UTF-8");
}

std::string FormValue(const httplib::Request& req, const std::string& name) {
  if (req.is_multipart_form_data()) {
    if (req.has_file(name)) return req.get_file_value(name).content;
  } else if (req.get_header_value("Content-Type").starts_with("application/x-www-form-urlencoded")) {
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
