// The application's mark for the sign-in answer page.
#pragma once

#include <string_view>

namespace tarnwick {

// Standard padded base64 of a 128 by 128 RGBA PNG.
extern const std::string_view kSignInMarkPngBase64;

}  // namespace tarnwick
