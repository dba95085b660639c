# The page: web/ is bundled by esbuild, then every file of web/dist is brotli-compressed into a
# generated C++ table that both doors serve from inside the executable.
add_executable(embed_web tools/embed_web.cc)
target_link_libraries(embed_web PRIVATE PkgConfig::BROTLI)
set_target_properties(embed_web PROPERTIES CXX_STANDARD 20)

file(GLOB_RECURSE TARNWICK_WEB_SOURCES CONFIGURE_DEPENDS
  ${CMAKE_SOURCE_DIR}/web/src/*
  ${CMAKE_SOURCE_DIR}/web/public/*)
set(TARNWICK_WEB_DIST ${CMAKE_BINARY_DIR}/web-dist)
set(TARNWICK_WEB_TABLE ${CMAKE_BINARY_DIR}/generated/web_table.cc)

add_custom_command(
  OUTPUT ${CMAKE_BINARY_DIR}/web-dist.stamp
  COMMAND ${TARNWICK_NODE} ${CMAKE_SOURCE_DIR}/web/build.mjs ${TARNWICK_WEB_DIST}
  COMMAND ${CMAKE_COMMAND} -E touch ${CMAKE_BINARY_DIR}/web-dist.stamp
  DEPENDS ${TARNWICK_WEB_SOURCES} ${CMAKE_SOURCE_DIR}/web/build.mjs ${CMAKE_SOURCE_DIR}/web/index.html
  WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}/web
  COMMENT "Bundling the page"
  VERBATIM)

add_custom_command(
  OUTPUT ${TARNWICK_WEB_TABLE}
  COMMAND embed_web ${TARNWICK_WEB_DIST} ${TARNWICK_WEB_TABLE}
  DEPENDS embed_web ${CMAKE_BINARY_DIR}/web-dist.stamp
  COMMENT "Compressing the page into the executable"
  VERBATIM)

add_library(tarnwick_web STATIC ${TARNWICK_WEB_TABLE})
target_include_directories(tarnwick_web PUBLIC ${CMAKE_SOURCE_DIR}/src)
target_link_libraries(tarnwick_web PUBLIC PkgConfig::BROTLI)
