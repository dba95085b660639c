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

// Codes echoed back however short or plain, and credentials of a well-known form with no name
// before them; words, file names and error identifiers that merely look alike stay readable.
TEST(MaskSecrets, EchoedCodesAndWellKnownTokensGoButLookalikesStay) {
  const std::string ghp = "ghp_" + std::string("aB3dE6gH9jK2mN5pQ8sT1vW4yZ7bC0eF3hJ6");
  const std::pair<std::string, std::string> cases[] = {
      // A description that echoes the code: short, letters only, quoted, past an escape.
      {R"({"error_description":"Code Xk29a/0 has expired"})", R"({"error_description":"Code [redacted] has expired"})"},
      {R"({"error_description":"Code hTqzLmWv is invalid"})", R"({"error_description":"Code [redacted] is invalid"})"},
      {"error_description=Invalid+code:+splxlobnwxqbtvza", "error_description=Invalid+code:+[redacted]"},
      {R"({"error_description":"Authorization code 'abcdefgh' was already used"})",
       R"({"error_description":"Authorization code '[redacted]' was already used"})"},
      {R"({"error_description":"Grant refused \u2014 code 4/0AXq expired"})",
       R"({"error_description":"Grant refused \u2014 code [redacted] expired"})"},
      {R"({"error_description":"Code \u00ab4/0AX4XfWh9sJ2kLm\u00bb has expired"})",
       R"({"error_description":"Code \u00ab[redacted]\u00bb has expired"})"},
      {R"({"error_description":"Code 4\/0AX4XfWh9sJ2kLm has expired."})",
       R"({"error_description":"Code [redacted] has expired."})"},
      {R"({"error":"{\"error_description\":\"Code Xk29a/0 is bad\"}"})",
       R"({"error":"{\"error_description\":\"Code [redacted] is bad\"}"})"},
      // ... and one that only speaks of codes.
      {R"({"error_description":"Code was already redeemed."})", R"({"error_description":"Code was already redeemed."})"},
      {R"({"error_description":"AADSTS70008: The provided authorization code or refresh token has expired."})",
       R"({"error_description":"AADSTS70008: The provided authorization code or refresh token has expired."})"},
      {R"({"error_description":"Missing code verifier; HTTP status code 400"})",
       R"({"error_description":"Missing code verifier; HTTP status code 400"})"},
      // A JSON member named code with a text value; a number or an error's identifier stays.
      {R"({"code": "4/0AX4XfWh", "state": "x"})", R"({"code": "[redacted]", "state": "x"})"},
      {R"(sent {\"user_code\":\"WDJB-MJHT\"})", R"(sent {\"user_code\":\"[redacted]\"})"},
      {R"({"error": {"code": 400, "message": "Bad Request"}})", R"({"error": {"code": 400, "message": "Bad Request"}})"},
      {R"({"code": "bad_auth_token", "status": 401})", R"({"code": "bad_auth_token", "status": 401})"},
      // Well-known forms, wherever they stand: a job name, a file name made from it, a folder.
      {"Job " + ghp + " finished", "Job [token] finished"},
      {"2025-07-01_" + ghp + "_0001.jpg", "2025-07-01_[token]_0001.jpg"},
      {"github_pat_11ABCDEFG0123456789_abcdefghijklmnopqrstuvwxyz0123", "[token]"},
      {"key sk-proj-Ab3dEf6hIj9kLm2nOp5q-x_Yz", "key [token]"},
      {"sk-ant-api03-Qw3eRt5yUi7oP9aS1dF3gH5j.jpg", "[token].jpg"},
      {"xoxb-1234567890-0987654321-AbCdEfGhIjKlMnOpQrStUvWx", "[token]"},
      {"/photos/AKIAIOSFODNN7EXAMPLE/a.jpg", "/photos/[token]/a.jpg"},
      {"eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxMjM0NTY3ODkwIn0.dozjgNryP4J3jVmNHl0w5N_XgL0n3I9PlFUP0THsR8U",
       "[token]"},
      // Words and file names that begin alike.
      {"sketch-01.jpg ask-me sk-1234 sk-wedding-2024-anna-and-bernd-ceremony.jpg",
       "sketch-01.jpg ask-me sk-1234 sk-wedding-2024-anna-and-bernd-ceremony.jpg"},
      {"task-Ab3dEf6hIj9kLm2nOp5q xoxo-hugs-and-kisses xoxb-team-photos", "task-Ab3dEf6hIj9kLm2nOp5q xoxo-hugs-and-kisses xoxb-team-photos"},
      {"AKIAPHOTOSTUDIO AKIAIOSFODNN7EXAMPLEX ghp_short github_pat_x", "AKIAPHOTOSTUDIO AKIAIOSFODNN7EXAMPLEX ghp_short github_pat_x"},
      {"eyJust.kidding.really eyJhbGciOiJIUzI1NiJ9 alone", "eyJust.kidding.really eyJhbGciOiJIUzI1NiJ9 alone"},
  };
  for (const auto& [text, masked] : cases) EXPECT_EQ(mask_secrets(text), masked) << text;
}

}  // namespace
}  // namespace tarnwick
