# Tiny models of the real shapes, generated at build time with Debian's python3-onnx, for the
# tests and the benchmarks: they run the real engines on our own code around the models, and
# their scores mean nothing.

# The cull embedding's models, run through the real ONNX Runtime that src/ links beside the
# program.
set(TARNWICK_TEST_MODELS ${CMAKE_BINARY_DIR}/test_models)
add_custom_command(
  OUTPUT ${TARNWICK_TEST_MODELS}/cull_tiny.onnx ${TARNWICK_TEST_MODELS}/cull_reshape.onnx
  COMMAND /usr/bin/python3 ${PROJECT_SOURCE_DIR}/tests/models/make_embedding_models.py ${TARNWICK_TEST_MODELS}
  DEPENDS ${PROJECT_SOURCE_DIR}/tests/models/make_embedding_models.py
  COMMENT "Writing the embedding test models")
add_custom_target(embedding_test_models DEPENDS ${TARNWICK_TEST_MODELS}/cull_tiny.onnx)

# The face models, carried inside the test or bench program the way the real ones are carried
# inside the application.
set(face_test_models_dir ${CMAKE_BINARY_DIR}/face-models)
set(face_test_models)
foreach(name face landmark blendshape face_reshape landmark_reshape blendshape_reshape)
  list(APPEND face_test_models ${face_test_models_dir}/${name}.onnx)
endforeach()
add_custom_command(OUTPUT ${face_test_models}
  COMMAND ${TARNWICK_PYTHON} ${PROJECT_SOURCE_DIR}/tools/make_test_models.py face ${face_test_models_dir}
  DEPENDS ${PROJECT_SOURCE_DIR}/tools/make_test_models.py
  COMMENT "Making the face test models"
  VERBATIM)
tarnwick_embed_face_models(tarnwick_face_test_models test_face_model ${face_test_models})
