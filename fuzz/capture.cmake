# The capture metadata readers (EXIF in every container, MP4 boxes). util/text.cc formats time
# stamps with {fmt}, used here header-only so it is instrumented with the rest.
find_package(fmt REQUIRED)
tarnwick_fuzzer(capture_fuzz ${CMAKE_CURRENT_SOURCE_DIR}/capture_fuzz.cc ${SRC}/capture/byte_source.cc
  ${SRC}/capture/capture.cc ${SRC}/capture/exif.cc ${SRC}/capture/exif_facts.cc ${SRC}/capture/mp4.cc
  ${SRC}/capture/file_kind.cc ${SRC}/util/text.cc ${SRC}/util/clock.cc)
target_link_libraries(capture_fuzz PRIVATE fmt::fmt-header-only)
