// The simulated printer host's HTTP side: the four host endpoints the agent uses, the device
// description of its SSDP answer, and a listing of the plates it received for tests to check.
#pragma once

#include <httplib.h>

#include <filesystem>
#include <string>

#include "cmd/printersim/announce.hpp"
#include "cmd/printersim/store.hpp"

namespace printersim {

struct Content {
  std::filesystem::path
      data;                   // machine.json, profiles.json and mask.png here override the defaults
  Announcement announcement;  // for /device.xml
};

// Routes:
//   GET  /json/db/machine.json, /json/db/profiles.json, /static/plates/mask.png
//   POST /plate/add            multipart form; stored whole with every field, 200 {"id":n}
//   GET  /uploads              [{"id","fields":{name:value},"files":[{"field","filename",
//                               "content_type","size","path"}]}], oldest first
//   GET  /uploads/:id/files/:n the bytes of file part n (from 1)
//   GET  /device.xml
// The store must outlive the server.
void Route(httplib::Server& server, const Content& content, UploadStore& store);

}  // namespace printersim
