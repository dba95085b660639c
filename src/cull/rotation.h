// The user's quarter turns of a photo on the cull screen.
#pragma once

#include <cstdint>
#include <string_view>

#include "db/store.h"
#include "util/error.h"

namespace tarnwick::cull {

// The quarter turns a requested rotation stands for: its two lowest bits, so 4 is 0 and 255 is 3.
constexpr std::uint8_t quarter_turns(std::uint8_t rotate) { return static_cast<std::uint8_t>(rotate & 3U); }

// Stores the photo's rotation as quarter turns (quarter_turns of `rotate`). A job or photo that
// does not exist changes nothing and is no error; a database error fails with its text.
Result<void> store_cull_rotation(db::Store& store, std::string_view job_id, std::int64_t file_id, std::uint8_t rotate);

}  // namespace tarnwick::cull
