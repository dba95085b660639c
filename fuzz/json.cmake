# The strict JSON reader that every request body and service answer passes through.
find_package(nlohmann_json 3.11 REQUIRED)
tarnwick_fuzzer(json_fuzz ${CMAKE_CURRENT_SOURCE_DIR}/json_fuzz.cc ${SRC}/util/json_strict.cc)
target_link_libraries(json_fuzz PRIVATE nlohmann_json::nlohmann_json)
