#include "jobs/job_control.h"

#include <utility>

namespace tarnwick::jobs {

JobControl::JobControl(std::size_t destinations, std::string source_path, std::optional<std::string> canonical)
    : dest_bytes(destinations), source(std::move(source_path)), canonical_source(std::move(canonical)) {}

}  // namespace tarnwick::jobs
