tarnwick_fuzzer(embedded_jpeg_fuzz ${CMAKE_CURRENT_SOURCE_DIR}/embedded_jpeg_fuzz.cc ${SRC}/media/embedded_jpeg.cc)
