/*
 * Writes a photo's rotation with one UPDATE matching both job and photo, so another job's photo id
 * changes no row.
 */
#include "cull/rotation.h"

namespace tarnwick::cull {

Result<void> store_cull_rotation(db::Store& store, std::string_view job_id, std::int64_t file_id, std::uint8_t rotate) {
  return store.with_conn([&](db::Connection& c) {
    return c.run("UPDATE files SET rotate = ?1 WHERE job_id = ?2 AND id = ?3",
                 static_cast<std::int64_t>(quarter_turns(rotate)), job_id, file_id);
  });
}

}  // namespace tarnwick::cull
