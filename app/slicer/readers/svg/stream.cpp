/*
 * Pulls an XML document through expat in blocks and hands each start element to a callback. Stream
 * lends expat a State on its own stack; startElement and entityDecl note in it why they stopped
 * the parser, since expat reports a stop from a handler as a parse error too. Stream looks at
 * those notes first and explains what remains as a fault in the document, with its position.
 */
#include <expat.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "app/slicer/readers/reader/text.hpp"
#include "app/slicer/readers/svg/svg.hpp"

namespace svg {

namespace {

constexpr int kChunk = 1 << 20;

// What the XML parser found wrong, in our words (its own texts are terse and technical).
std::string Explain(XML_Error code) {
  switch (code) {
    case XML_ERROR_NO_MEMORY:
      return "there is not enough memory to read it";
    case XML_ERROR_SYNTAX:
    case XML_ERROR_INVALID_TOKEN:
      return "it holds markup or a character that is not allowed there";
    case XML_ERROR_UNCLOSED_TOKEN:
    case XML_ERROR_PARTIAL_CHAR:
    case XML_ERROR_UNCLOSED_CDATA_SECTION:
      return "it ends in the middle of a tag";
    case XML_ERROR_NO_ELEMENTS:
      return "it holds no elements";
    case XML_ERROR_TAG_MISMATCH:
      return "a closing tag does not match the open element";
    case XML_ERROR_DUPLICATE_ATTRIBUTE:
      return "an element names the same attribute twice";
    case XML_ERROR_JUNK_AFTER_DOC_ELEMENT:
      return "there is more after the end of the document";
    case XML_ERROR_UNDEFINED_ENTITY:
    case XML_ERROR_BAD_CHAR_REF:
      return "it refers to a character or entity that does not exist";
    case XML_ERROR_UNKNOWN_ENCODING:
    case XML_ERROR_INCORRECT_ENCODING:
      return "its text encoding is not one this program reads";
    default:
      return "it breaks the rules of XML (parser error " + std::to_string(int(code)) + ")";
  }
}

struct State {
  XML_Parser parser;
  const std::function<bool(std::string_view, const char**)>* onStart;
  bool stopped = false;  // onStart asked to stop: not an error
  std::string refused;   // why the document was refused by us, not the parser
};

// The name and the attributes belong to expat and last only as long as this call, so a callback
// that wants to keep them must copy them.
void XMLCALL startElement(void* data, const XML_Char* name, const XML_Char** attributes) {
  auto* s = static_cast<State*>(data);
  std::string_view local(name);
  // The local name: "svg:g" is a "g" too.
  if (const size_t colon = local.rfind(':'); colon != std::string_view::npos) {
    local.remove_prefix(colon + 1);
  }
  if (!(*s->onStart)(local, attributes)) {
    s->stopped = true;
    XML_StopParser(s->parser, XML_FALSE);
  }
}

// Entity declarations are refused outright: nothing is ever expanded, so no "billion laughs"
// document can make the reader build text out of proportion to the file.
void XMLCALL entityDecl(void* data, const XML_Char*, int, const XML_Char*, int, const XML_Char*,
                        const XML_Char*, const XML_Char*, const XML_Char*) {
  auto* s = static_cast<State*>(data);
  if (s->refused.empty()) {
    s->refused = "the document declares entities, which SVG layer stacks do not use";
  }
  XML_StopParser(s->parser, XML_FALSE);
}

std::string where(XML_Parser p) {
  return "line " + std::to_string(XML_GetCurrentLineNumber(p)) + ", column " +
         std::to_string(XML_GetCurrentColumnNumber(p));
}

}  // namespace

status::Result<> Stream(const std::string& path,
                        const std::function<bool(std::string_view, const char**)>& onStart) {
  reader::File f(path);
  if (!f.ok()) return status::Fail(f.error());
  XML_Parser p = XML_ParserCreate(nullptr);
  if (!p) return status::Fail("out of memory for the SVG reader");
  State s{p, &onStart, false, {}};
  XML_SetUserData(p, &s);
  XML_SetStartElementHandler(p, startElement);
  XML_SetEntityDeclHandler(p, entityDecl);
  XML_SetParamEntityParsing(p, XML_PARAM_ENTITY_PARSING_NEVER);
  status::Result<> result;
  uint64_t offset = 0;
  for (;;) {
    // The buffer belongs to the parser and has to be requested again before each XML_ParseBuffer
    // call.
    void* buf = XML_GetBuffer(p, kChunk);
    if (!buf) {
      result = status::Fail("out of memory for the SVG reader");
      break;
    }
    const size_t n = f.Read(offset, buf, kChunk);
    offset += n;
    // A read of zero bytes marks the end. The extra final call it causes is what lets expat report
    // a document without elements or one cut inside a tag.
    const bool last = n == 0;
    if (XML_ParseBuffer(p, int(n), last) != XML_STATUS_OK) {
      // Our own stop: result keeps its initial value, so the caller sees no error and has to
      // remember by itself why it answered false.
      if (s.stopped) break;
      if (!s.refused.empty()) {
        result = status::Fail("SVG document refused at " + where(p) + ": " + s.refused);
      } else {
        result = status::Fail("SVG document is not well-formed at " + where(p) + ": " +
                              Explain(XML_GetErrorCode(p)));
      }
      break;
    }
    if (last) break;
  }
  // Comes after the messages are built, because where and XML_GetErrorCode still need the parser.
  XML_ParserFree(p);
  return result;
}

}  // namespace svg
