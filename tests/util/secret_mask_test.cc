#include "util/secret_mask.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "util/held_secrets.h"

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
      {R"({"x-amz-signature": "9f3a0c7e", "n": 1})", R"({"x-amz-signature": "[redacted]", "n": 1})"},
      {R"({"error":"{\"session_id\":\"AAH4f9\",\"offset\":4}"})", R"({"error":"{\"session_id\":\"[redacted]\",\"offset\":4}"})"},
      {R"(echo {\"access_token\": \"ya29.a0\"} end)", R"(echo {\"access_token\": \"[redacted]\"} end)"},
      // Pretty-printed, the value on the line after its name; also as JSON inside a JSON text.
      {"{\n  \"access_token\":\n    \"ya29.a0AfB\",\n  \"expires_in\": 3599\n}",
       "{\n  \"access_token\":\n    \"[redacted]\",\n  \"expires_in\": 3599\n}"},
      {"{\r\n  \"code\":\r\n  \"4/0AX4XfWh\"\r\n}", "{\r\n  \"code\":\r\n  \"[redacted]\"\r\n}"},
      {R"({"error":"{\n  \"refresh_token\":\n    \"1//0gAbc\"\n}"})",
       R"({"error":"{\n  \"refresh_token\":\n    \"[redacted]\"\n}"})"},
      // ... but a name that ends its line with nothing after it leaves the next line alone.
      {"Password:\nchanged on the 4th", "Password:\nchanged on the 4th"},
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
      // A photographer's words that read like a header or a scheme, and a provider's error name.
      {"Bearer of good news", "Bearer of good news"},
      {"Session: Bride prep", "Session: Bride prep"},
      {R"({"session": "Bride prep"})", R"({"session": "Bride prep"})"},
      {"session: a1b2c3d4", "session: [redacted]"},
      {"credentials: no Secret Service is running (no session bus)",
       "credentials: no Secret Service is running (no session bus)"},
      {"credentials=dXNlcjpwYXNz", "credentials=[redacted]"},
      {R"({"type":"error","status":401,"code":"unauthorized","message":"Unauthorized"})",
       R"({"type":"error","status":401,"code":"unauthorized","message":"Unauthorized"})"},
      // A credential's name or scheme after a JSON escape is still one.
      {R"({"log":"GET /a\nAuthorization: Bearer abc123\nsid=s-42"})",
       R"({"log":"GET /a\nAuthorization: Bearer [token]\nsid=[redacted]"})"},
  };
  for (const auto& [text, masked] : cases) EXPECT_EQ(mask_secrets(text), masked) << text;
}

// Codes echoed back however short or plain, and credentials of a well-known form with no name
// before them; words, file names and error identifiers that merely look alike stay readable.
TEST(MaskSecrets, EchoedCodesAndWellKnownTokensGoButLookalikesStay) {
  const std::string ghp = "ghp_" + std::string("aB3dE6gH9jK2mN5pQ8sT1vW4yZ7bC0eF3hJ6");
  const std::pair<std::string, std::string> cases[] = {
      // A description that echoes the code: short, letters only, quoted, past an escape; or a
      // credential anywhere in it, letters alone too.
      {R"({"error_description":"Code Xk29a/0 has expired"})", R"({"error_description":"Code [redacted] has expired"})"},
      {R"({"error_description":"Code hTqzLmWv is invalid"})", R"({"error_description":"Code [redacted] is invalid"})"},
      {R"({"error_description":"Refresh token hTqzLmWvXyRsPqBn was revoked"})",
       R"({"error_description":"Refresh token [redacted] was revoked"})"},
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
      {"session key ASIAY34FZKBOKMUTVV7A expired", "session key [token] expired"},
      {"eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxMjM0NTY3ODkwIn0.dozjgNryP4J3jVmNHl0w5N_XgL0n3I9PlFUP0THsR8U",
       "[token]"},
      // Glued after a date or a word, or after a JSON escape.
      {"2026-06-01" + ghp, "2026-06-01[token]"},
      {"Wedding" + ghp + ".jpg", "Wedding[token].jpg"},
      {"2026-06-01AKIAIOSFODNN7EXAMPLE 2026-06-01sk-proj-Ab3dEf6hIj9kLm2nOp5q", "2026-06-01[token] 2026-06-01[token]"},
      {R"({"message":"Bad credentials\n)" + ghp + R"(\tsk-proj-Ab3dEf6hIj9kLm2nOp5q"})",
       R"({"message":"Bad credentials\n[token]\t[token]"})"},
      {R"({"log":"auth\neyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxMjM0NTY3ODkwIn0.dozjgNryP4J3jVmNHl0w5N"})",
       R"({"log":"auth\n[token]"})"},
      // Words and file names that begin alike.
      {"sketch-01.jpg ask-me sk-1234 sk-wedding-2024-anna-and-bernd-ceremony.jpg",
       "sketch-01.jpg ask-me sk-1234 sk-wedding-2024-anna-and-bernd-ceremony.jpg"},
      {"task-Ab3dEf6hIj9kLm2nOp5q xoxo-hugs-and-kisses xoxb-team-photos", "task-Ab3dEf6hIj9kLm2nOp5q xoxo-hugs-and-kisses xoxb-team-photos"},
      {"AKIAPHOTOSTUDIO AKIAIOSFODNN7EXAMPLEX ghp_short github_pat_x", "AKIAPHOTOSTUDIO AKIAIOSFODNN7EXAMPLEX ghp_short github_pat_x"},
      {"eyJust.kidding.really eyJhbGciOiJIUzI1NiJ9 alone", "eyJust.kidding.really eyJhbGciOiJIUzI1NiJ9 alone"},
      // A job or folder name in capitals with its number, and words that run into a form's start.
      {"ASIANWEDDINGPHOTOS24 2026-06-01ASIANWEDDINGPHOTOS24", "ASIANWEDDINGPHOTOS24 2026-06-01ASIANWEDDINGPHOTOS24"},
      {"AKIAPHOTOSTUDIO2024X AKIAPHOTOSTUDIO18", "AKIAPHOTOSTUDIO2024X AKIAPHOTOSTUDIO18"},
      {"monkeyJohnsonWedding.Ceremony2024.jpg", "monkeyJohnsonWedding.Ceremony2024.jpg"},
  };
  for (const auto& [text, masked] : cases) EXPECT_EQ(mask_secrets(text), masked) << text;
}

// A text as a failure may show it: every value of `held` named instead of written out.
std::string named(std::string text, const std::vector<std::pair<std::string, std::string>>& held) {
  for (const auto& [value, name] : held) {
    for (auto at = text.find(value); at != std::string::npos; at = text.find(value, at + name.size())) {
      text.replace(at, value.size(), name);
    }
  }
  return text;
}

// The app's own secrets go by their value, in whatever form and wherever they stand, while they
// are held; values too short to tell from words are never held.
TEST(MaskSecrets, TheSecretsTheAppHoldsGoByTheirValue) {
  // Of no form a mask knows, under no name that says what they are.
  const std::string access = "ya29.a0AfB_byC3kL9mQ2xV7nRt";
  const std::string refresh = "1//0gXk2mQ9vLt4RwZ-aB7c";
  const std::string shortest = "Wq8zRt5vNm3kLp7x";  // sixteen bytes
  const std::string shorter = "Hb4nTy6uJm9kLo2";
  const std::string left = "Pz6wQx3cVb8nMk1L";
  const std::string right = "Mk1LRr4tYu7iOp0A";  // begins where `left` ends
  const std::vector<std::pair<std::string, std::string>> names = {
      {access, "<access>"}, {refresh, "<refresh>"}, {shortest, "<shortest>"},
      {shorter, "<shorter>"}, {left, "<left>"}, {right, "<right>"}};
  HeldSecret held[6];
  for (std::size_t i = 0; i < names.size(); ++i) held[i].hold(names[i].first);
  auto shown = names;  // and the refresh token's other forms, as a failure names them
  shown.insert(shown.begin(), {{R"(1\/\/0gXk2mQ9vLt4RwZ-aB7c)", "<refresh in JSON>"},
                               {"1%2F%2F0gXk2mQ9vLt4RwZ-aB7c", "<refresh encoded>"},
                               {"1%2f%2f0gXk2mQ9vLt4RwZ-aB7c", "<refresh encoded>"}});

  const std::pair<std::string, std::string> cases[] = {
      {"Google Drive refused the upload (401): Token " + access + " has expired",
       "Google Drive refused the upload (401): Token [redacted] has expired"},
      {"2026-06-01" + access + "_0001.jpg", "2026-06-01[redacted]_0001.jpg"},
      {R"({"hint":"1\/\/0gXk2mQ9vLt4RwZ-aB7c"})", R"({"hint":"[redacted]"})"},
      {R"({"hint":"1//0gXk2mQ9vLt4RwZ-aB7c"})", R"({"hint":"[redacted]"})"},
      {"next=1%2F%2F0gXk2mQ9vLt4RwZ-aB7c&n=1 next=1%2f%2f0gXk2mQ9vLt4RwZ-aB7c", "next=[redacted]&n=1 next=[redacted]"},
      {shortest + " " + shorter, "[redacted] " + shorter},
      {"Pz6wQx3cVb8nMk1LRr4tYu7iOp0A.", "[redacted]."},
      // A part of a value is no value.
      {access.substr(0, 20) + " alone", access.substr(0, 20) + " alone"},
  };
  for (const auto& [text, masked] : cases) {
    const std::string got = mask_secrets(text);
    EXPECT_TRUE(got == masked) << named(text, shown) << "\n  became " << named(got, shown);
  }

  // A holder that takes another value lets the old one go; one that drops lets go of all.
  const std::string newer = "ya29.a0AfB_newer8Tq3Lm5Kp";
  held[0].hold(newer);
  EXPECT_TRUE(mask_secrets(access + " " + newer) == access + " [redacted]") << "after the refresh";
  held[0].drop();
  held[1].drop();
  EXPECT_TRUE(mask_secrets(newer + " " + refresh) == newer + " " + refresh) << "after the drop";
  {
    HeldSecret scoped;
    scoped.hold(newer);
    EXPECT_TRUE(mask_secrets(newer) == "[redacted]") << "while held";
  }
  EXPECT_TRUE(mask_secrets(newer) == newer) << "once its holder is gone";
}

}  // namespace
}  // namespace tarnwick
