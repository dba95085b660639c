#include "gallery/service.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

namespace tarnwick::gallery {
namespace {

constexpr const char* kInvalid = "Enter a valid Plumeris address";
constexpr const char* kHttps = "Plumeris address must be https:// (http:// is allowed only for localhost)";

// Sets TARNWICK_SERVER (or removes it) for one check and puts the previous value back.
class ServerVariable {
 public:
  explicit ServerVariable(const std::optional<std::string>& value) {
    if (const char* old = std::getenv("TARNWICK_SERVER")) old_ = old;
    if (value) {
      ::setenv("TARNWICK_SERVER", value->c_str(), 1);
    } else {
      ::unsetenv("TARNWICK_SERVER");
    }
  }
  ~ServerVariable() {
    if (old_) {
      ::setenv("TARNWICK_SERVER", old_->c_str(), 1);
    } else {
      ::unsetenv("TARNWICK_SERVER");
    }
  }

 private:
  std::optional<std::string> old_;
};

TEST(ServiceAddress, AcceptsBareAddressesAndRefusesEverythingElse) {
  struct Case {
    std::optional<std::string> variable;
    std::string expected;  // the address, or the refusal
    bool ok;
  };
  const std::string builtin(kBuiltInServiceAddress);
  const Case cases[] = {
      {std::nullopt, builtin, true},
      {std::string("\xff\xfe"), builtin, true},  // not valid text: the built-in default, no error
      {"", kInvalid, false},
      {" \t\n ", kInvalid, false},
      {"not a url", kInvalid, false},
      {"https://", kInvalid, false},
      {"  https://studio.example.com///  ", "https://studio.example.com", true},
      {"\u00a0https://studio.example.com/\u3000", "https://studio.example.com", true},
      {"https://studio.example.com:8443", "https://studio.example.com:8443", true},
      {"HTTPS://Studio.Example.com", "HTTPS://Studio.Example.com", true},
      {"http://localhost:8080", "http://localhost:8080", true},
      {"http://127.0.0.1:8080/", "http://127.0.0.1:8080", true},
      {"http://LocalHost:3000", "http://LocalHost:3000", true},
      {"https://studio.example.com/galleries", kHttps, false},
      {"https://studio.example.com/galleries/", kHttps, false},
      {"https://studio.example.com/.", kHttps, false},
      {"https://studio.example.com?", kHttps, false},
      {"https://studio.example.com/?a=1", kHttps, false},
      {"https://studio.example.com#", kHttps, false},
      {"https://studio.example.com#top", kHttps, false},
      {"https://ann@studio.example.com", kHttps, false},
      {"https://:secret@studio.example.com", kHttps, false},
      {"https://ann:secret@studio.example.com", kHttps, false},
      {"http://studio.example.com", kHttps, false},
      {"http://127.0.0.2:8080", kHttps, false},
      {"http://[::1]:8080", kHttps, false},
      {"http://studio-box", kHttps, false},
      {"ftp://studio.example.com", kHttps, false},
  };
  for (const auto& c : cases) {
    ServerVariable set(c.variable);
    auto address = gallery_service_address();
    const std::string label = c.variable.value_or("(not set)");
    if (c.ok) {
      ASSERT_TRUE(address) << label << ": " << address.error().text();
      EXPECT_EQ(*address, c.expected) << label;
    } else {
      ASSERT_FALSE(address) << label << " gave " << *address;
      EXPECT_EQ(address.error().text(), c.expected) << label;
      EXPECT_EQ(address.error().kind(), ErrorKind::Msg);
    }
  }
}

TEST(ServiceAddress, BuiltInDefaultIsABareHttpsAddress) {
  ServerVariable set(std::string(kBuiltInServiceAddress) + "/");
  auto address = gallery_service_address();
  ASSERT_TRUE(address) << address.error().text();
  EXPECT_EQ(*address, kBuiltInServiceAddress);
  EXPECT_EQ(address->rfind("https://", 0), 0u);
}

TEST(ReadErrorBody, MessageThenErrorThenStatusLine) {
  struct Case {
    long status;
    std::string body;
    bool broken;
    std::string expected;
  };
  const Case cases[] = {
      {400, R"({"message":"That gallery is archived.","error":"archived"})", false, "That gallery is archived."},
      {400, R"({"error":"archived"})", false, "archived"},
      {400, R"({"message":null,"error":"archived"})", false, "archived"},
      {400, R"({"message":""})", false, ""},
      {400, " \n{\"message\":\"Spaced.\"}\t ", false, "Spaced."},
      {400, R"({"message":"Ignored extras.","code":7,"detail":{"a":1}})", false, "Ignored extras."},
      {400, R"({"message":5,"error":"archived"})", false, "400 Bad Request"},
      {400, R"({"message":"ok","error":false})", false, "400 Bad Request"},
      {400, R"({"message":"first","message":"second"})", false, "400 Bad Request"},
      {400, R"({"message":"a"} trailing)", false, "400 Bad Request"},
      {400, R"(["message"])", false, "400 Bad Request"},
      {403, R"({"error":null})", false, "403 Forbidden"},
      {404, R"({"detail":"gone"})", false, "404 Not Found"},
      {502, "<html><body>Bad gateway</body></html>", false, "502 Bad Gateway"},
      {401, "", false, "401 Unauthorized"},
      {599, "", false, "599 <unknown status code>"},
      {500, R"({"message":"Half a sent)", true, "500 Internal Server Error"},
      {500, R"({"message":"Whole, but the connection broke after it."})", true, "500 Internal Server Error"},
  };
  for (const auto& c : cases) {
    http::Response answer;
    answer.status = c.status;
    answer.body = c.body;
    if (c.broken) answer.body_error = "transfer closed with outstanding read data remaining";
    EXPECT_EQ(read_error_body(answer), c.expected) << c.status << " " << c.body;
  }
}

TEST(ClassifyStatus, TransientNotFoundAndFailed) {
  struct Case {
    long status;
    StatusClass expected;
  };
  const Case cases[] = {
      {200, StatusClass::Success},   {299, StatusClass::Success},  {204, StatusClass::Success},
      {404, StatusClass::NotFound},  {408, StatusClass::Transient}, {429, StatusClass::Transient},
      {500, StatusClass::Transient}, {599, StatusClass::Transient}, {302, StatusClass::Failed},
      {400, StatusClass::Failed},    {401, StatusClass::Failed},    {410, StatusClass::Failed},
  };
  for (const auto& c : cases) EXPECT_EQ(classify_status(c.status), c.expected) << c.status;
}

}  // namespace
}  // namespace tarnwick::gallery
