# The face engine's three models travel inside the program. TARNWICK_FACE_MODELS_DIR names the
# folder that holds them (face.onnx, landmark.onnx, blendshape.onnx); left empty, the program
# carries no face models and measures no faces. tarnwick_embed_face_models() makes a static
# library whose FUNCTION(name) gives the bytes of each listed file.

find_program(TARNWICK_PYTHON NAMES python3 PATHS /usr/bin NO_DEFAULT_PATH REQUIRED)
set(TARNWICK_FACE_MODELS_DIR "" CACHE PATH
    "Folder with face.onnx, landmark.onnx and blendshape.onnx to carry in the program (empty: no face models)")

function(tarnwick_embed_face_models target function)
  set(source ${CMAKE_CURRENT_BINARY_DIR}/${target}.cc)
  add_custom_command(OUTPUT ${source}
    COMMAND ${TARNWICK_PYTHON} ${PROJECT_SOURCE_DIR}/tools/embed_files.py ${source} ${function} ${ARGN}
    DEPENDS ${PROJECT_SOURCE_DIR}/tools/embed_files.py ${ARGN}
    COMMENT "Carrying ${target}"
    VERBATIM)
  add_library(${target} STATIC ${source})
endfunction()

set(TARNWICK_FACE_MODEL_FILES)
if(TARNWICK_FACE_MODELS_DIR)
  foreach(name face.onnx landmark.onnx blendshape.onnx)
    if(NOT EXISTS ${TARNWICK_FACE_MODELS_DIR}/${name})
      message(FATAL_ERROR "TARNWICK_FACE_MODELS_DIR (${TARNWICK_FACE_MODELS_DIR}) has no ${name}; "
                          "it must hold face.onnx, landmark.onnx and blendshape.onnx")
    endif()
    list(APPEND TARNWICK_FACE_MODEL_FILES ${TARNWICK_FACE_MODELS_DIR}/${name})
  endforeach()
endif()
tarnwick_embed_face_models(tarnwick_face_models embedded_face_model ${TARNWICK_FACE_MODEL_FILES})

# The inference engine of the face models, in the face engine's library that the program loads
# with its first face model (src/CMakeLists.txt): Debian's OpenCV DNN module.
find_path(OPENCV_INCLUDE_DIR opencv2/dnn.hpp PATH_SUFFIXES opencv4 REQUIRED)
find_library(OPENCV_DNN_LIBRARY opencv_dnn REQUIRED)
find_library(OPENCV_CORE_LIBRARY opencv_core REQUIRED)
add_library(tarnwick_opencv INTERFACE)
target_include_directories(tarnwick_opencv SYSTEM INTERFACE ${OPENCV_INCLUDE_DIR})
target_link_libraries(tarnwick_opencv INTERFACE ${OPENCV_DNN_LIBRARY} ${OPENCV_CORE_LIBRARY})
