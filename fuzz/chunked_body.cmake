# The door's reader of chunked request bodies, which every chunked body a page sends passes through.
tarnwick_fuzzer(chunked_body_fuzz ${CMAKE_CURRENT_SOURCE_DIR}/chunked_body_fuzz.cc ${SRC}/platform/chunked_body.cc)
