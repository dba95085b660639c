#include "util/secret_mask.h"

#include <gtest/gtest.h>

#include <string>

namespace tarnwick {
namespace {

// Credentials in every form a provider, the service or a transport failure writes them back.
TEST(MaskSecrets, EveryFormOfACredentialGoes) {
  const std::pair<std::string, std::string> cases[] = {
      // Headers.
      {"Authorization: Basic dXNlcjpwYXNz\nnext", "Authorization: Basic [redacted]\nnext"},
      {"Authorization: Bearer eyJhbGciOi.J9-x_y/+=", "Authorization: Bearer [token]"},
      {"Proxy-Authorization: dXNlcjpwYXNz", "Proxy-Authorization: [redacted]"},
      {"X-Api-Key: k-8f2e9 sent", "X-Api-Key: [redacted] sent"},
      {"AuthorizationSignature: 5e1f03", "AuthorizationSignature: [redacted]"},
      {"Cookie: sid=abc; csrftoken=def\nnext line", "Cookie: [cookie]\nnext line"},
      {"Set-Cookie: session=xyz; Path=/; HttpOnly", "Set-Cookie: [cookie]"},
      // Plain fields.
      {"sid=s-42 refused", "sid=[redacted] refused"},
      {"PHPSESSID=a1b2; path=/", "PHPSESSID=[redacted]; path=/"},
      {"password = hunter2, retry", "password = [redacted], retry"},
      {"refresh_token=rt-77 access_token: at-9 done", "refresh_token=[redacted] access_token: [redacted] done"},
      {"bad cookie=session=eyJhbGci.xyz; csrf=q1 sent", "bad cookie=[redacted]"},
      // JSON, and JSON written inside another JSON text.
      {R"({"session_id": "AAH4f9", "offset": 4})", R"({"session_id": "[redacted]", "offset": 4})"},
      {R"({"apiKey":"k\"q","n":1})", R"({"apiKey":"[redacted]","n":1})"},
      {R"({"error":"{\"session_id\":\"AAH4f9\",\"offset\":4}"})", R"({"error":"{\"session_id\":\"[redacted]\",\"offset\":4}"})"},
      {R"(echo {\"access_token\": \"ya29.a0\"} end)", R"(echo {\"access_token\": \"[redacted]\"} end)"},
      {"sessionid='s3cr3t' refused", "sessionid='[redacted]' refused"},
      // Form and URL encodings.
      {"grant_type=refresh_token&refresh_token=rt-1&client_secret=cs-2",
       "grant_type=refresh_token&refresh_token=[redacted]&client_secret=[redacted]"},
      {"state=a%26sid%3Ds-42%26next%3D1", "state=a%26sid%3D[redacted]%26next%3D1"},
      {"sid%3da%2Bb%2Fc+more", "sid%3d[redacted]+more"},
      {"body=%7B%22access_token%22%3A%22ya29.a0%22%7D", "body=%7B%22access_token%22%3A%22[redacted]%22%7D"},
      // Addresses.
      {"https://x.test/cb?code=4/0AX&state=s&api_key=K#top", "https://x.test/cb?code=[redacted]&state=s&api_key=[redacted]#top"},
      {"error sending request for url (https://s.test/p?X-Amz-Credential=AK/1&X-Amz-Signature=9f&n=2)",
       "error sending request for url (https://s.test/p?X-Amz-Credential=[redacted]&X-Amz-Signature=[redacted]&n=2)"},
      {"https://x.test/a?sid=1&sig=2&page=3", "https://x.test/a?sid=[redacted]&sig=[redacted]&page=3"},
      {"fetch https://anna:hunter2@nas.test/photos failed", "fetch https://anna:[redacted]@nas.test/photos failed"},
      {"proxy http://u:p%40ss@10.0.0.1:3128 refused", "proxy http://u:[redacted]@10.0.0.1:3128 refused"},
      {"https://anna@nas.test/photos", "https://anna@nas.test/photos"},
      // A form body's code, outside an address's query.
      {"code=4/0AX4Xf&grant_type=authorization_code", "code=[redacted]&grant_type=authorization_code"},
      {"sent device_code=GmRhm_DnyEy refused", "sent device_code=[redacted] refused"},
      {"grant_type=authorization_code sent", "grant_type=authorization_code sent"},
      // A provider's description that echoes the code it was given.
      {R"({"error":"invalid_grant","error_description":"Code 4/0AX4XfWh9sJ2kLm has expired"})",
       R"({"error":"invalid_grant","error_description":"Code [redacted] has expired"})"},
      {"error=invalid_grant&error_description=bad+code+ab12cd34ef56gh78", "error=invalid_grant&error_description=bad+code+[redacted]"},
      {R"({"error_description":"The redirect URI is not registered"})",
       R"({"error_description":"The redirect URI is not registered"})"},
      // Words that name no credential, and texts without one.
      {"Inside: the folder DCIM", "Inside: the folder DCIM"},
      {"HTTP code 500 from the host", "HTTP code 500 from the host"},
      {"monkey: banana; author: Ann; keyword: wedding", "monkey: banana; author: Ann; keyword: wedding"},
      {"Dropbox returned no upload session", "Dropbox returned no upload session"},
      {"https://x.test/a?page=2&sort=name", "https://x.test/a?page=2&sort=name"},
      {"token: [token]", "token: [token]"},
  };
  for (const auto& [text, masked] : cases) EXPECT_EQ(mask_secrets(text), masked) << text;
}

}  // namespace
}  // namespace tarnwick
