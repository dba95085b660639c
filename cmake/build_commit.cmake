# Writes OUT, the source file that names the commit the program is built from, and rewrites it
# only when that commit changes, so a build after a new commit compiles one small file. COMMIT,
# when given, is taken as is (a build from a source archive, which has no history to ask);
# otherwise git names HEAD of SOURCE_DIR, and a tree that is no git checkout is "unknown".
if(COMMIT STREQUAL "")
  execute_process(COMMAND git -C ${SOURCE_DIR} rev-parse --short HEAD
    OUTPUT_VARIABLE COMMIT OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET RESULT_VARIABLE status)
  if(NOT status EQUAL 0 OR COMMIT STREQUAL "")
    set(COMMIT unknown)
  endif()
endif()
set(text "// Written by cmake/build_commit.cmake at build time.\n#include \"app/build_commit.h\"\n\nnamespace tarnwick {\nconst std::string_view kBuildCommit = \"${COMMIT}\";\n}  // namespace tarnwick\n")
if(EXISTS ${OUT})
  file(READ ${OUT} old)
endif()
if(NOT old STREQUAL text)
  file(WRITE ${OUT} "${text}")
endif()
