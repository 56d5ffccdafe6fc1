/*
 * Checks the exact text of the search request, which datagrams count as answers, and two helpers
 * that take the address out of a location and look it up in a list. The parser and helpers are fed
 * fixed strings, so no socket is opened.
 */
#include "app/discovery/ssdp.hpp"

#include <gtest/gtest.h>

#include "app/discovery/discovery.hpp"

namespace discovery {
namespace {

TEST(SSDP, RequestSearchesTheTargetWithWholeSecondsMX) {
  SSDPSettings settings;
  EXPECT_EQ(
      SSDPRequest(settings),
      "M-SEARCH * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\nMAN: \"ssdp:discover\"\r\nMX: 3\r\n"
      "ST: upnp:rootdevice\r\n\r\n");
  // Less than a second must still be announced as 1, not rounded down to 0.
  settings.wait = std::chrono::milliseconds(300);
  EXPECT_NE(SSDPRequest(settings).find("MX: 1\r\n"), std::string::npos);
}

TEST(SSDP, ParsesAnswersAndNothingElse) {
  // Covers mixed-case header names, extra blanks around a value and a header the parser does not
  // keep.
  auto ok = ParseSSDPResponse(
      "HTTP/1.1 200 OK\r\nCache-Control: max-age=100\r\nlocation:  http://10.0.0.5:8080/device.xml "
      "\r\n"
      "Server: Linux UPnP/1.0 LUMENVAT/2.1\r\nST: upnp:rootdevice\r\nUSN: "
      "uuid:1::upnp:rootdevice\r\n\r\n");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->location, "http://10.0.0.5:8080/device.xml");
  EXPECT_EQ(ok->server, "Linux UPnP/1.0 LUMENVAT/2.1");
  EXPECT_EQ(ok->target, "upnp:rootdevice");
  EXPECT_EQ(ok->usn, "uuid:1::upnp:rootdevice");

  auto bare = ParseSSDPResponse("HTTP/1.0 200 OK\nSERVER: x\nLOCATION: y\n");  // bare line feeds
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->server, "x");
  EXPECT_EQ(bare->location, "y");

  // The first two and the empty text fail the "HTTP/1." prefix, the 404 fails the status check,
  // and the bare "HTTP/1.1" has no space before a status.
  for (const char* other : {"M-SEARCH * HTTP/1.1\r\nST: ssdp:all\r\n\r\n",
                            "NOTIFY * HTTP/1.1\r\nSERVER: LumenVat\r\n\r\n",
                            "HTTP/1.1 404 Not Found\r\nSERVER: LumenVat\r\n\r\n", "HTTP/1.1", ""}) {
    SCOPED_TRACE(other);
    EXPECT_FALSE(ParseSSDPResponse(other));
  }
}

TEST(Discovery, LocationAddress) {
  // The address ends after the port's digits even without a slash, so "h:1device.xml" gives "h:1";
  // text without "://" gives an empty address.
  const std::pair<const char*, const char*> cases[] = {
      {"http://192.168.1.20:80/device.xml", "192.168.1.20:80"},
      {"http://10.0.0.5:8080/", "10.0.0.5:8080"},
      {"http://10.0.0.5:8080", "10.0.0.5:8080"},
      {"http://10.0.0.5:8080/upnp/desc.xml", "10.0.0.5:8080"},
      {"http://h:1device.xml", "h:1"},
      {"http:/x", ""},
      {"device.xml", ""},
      {"", ""},
  };
  for (auto [location, address] : cases) {
    SCOPED_TRACE(location);
    EXPECT_EQ(LocationAddress(location), address);
  }
}

TEST(Discovery, IsExistComparesWholeTexts) {
  std::vector<std::string> list = {"10.0.0.1:80", "10.0.0.2:8080"};
  EXPECT_TRUE(IsExist(list, "10.0.0.2:8080"));
  // A mere prefix of an entry must not match, nor an entry with a trailing blank.
  EXPECT_FALSE(IsExist(list, "10.0.0.2:808"));
  EXPECT_FALSE(IsExist(list, "10.0.0.1:80 "));
  EXPECT_FALSE(IsExist({}, ""));
}

}  // namespace
}  // namespace discovery
