# Run at build time (cmake -P): links ONNX Runtime beside the program, where an installation keeps
# it. The library is the npm package onnxruntime-node's, found again at every build, so a tree
# configured before the npm packages were installed gets its link with the next build, and a
# newer napi folder replaces an older one.
#   -DNODE_MODULES=<node_modules folder> -DLINK=<the link beside the program>
file(GLOB candidates ${NODE_MODULES}/onnxruntime-node/bin/napi-v*/linux/x64/libonnxruntime.so.1)
if(NOT candidates)
  file(REMOVE ${LINK})
  message(FATAL_ERROR "ONNX Runtime is not installed: there is no "
    "${NODE_MODULES}/onnxruntime-node/bin/napi-v*/linux/x64/libonnxruntime.so.1, without which every "
    "photo of a cull would fail. Run tools/install.sh, then build again.")
endif()
list(SORT candidates)
list(GET candidates -1 source)
if(IS_SYMLINK ${LINK})
  file(READ_SYMLINK ${LINK} current)
  if(current STREQUAL source)
    return()
  endif()
endif()
file(REMOVE ${LINK})
file(CREATE_LINK ${source} ${LINK} SYMBOLIC)
message(STATUS "ONNX Runtime linked beside the program: ${LINK} -> ${source}")
