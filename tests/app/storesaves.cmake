# The three stores on disk save only over what was read: unusable folders
# mended while the app runs, reads that fail, the compose sheet before the
# drafts are read, quitting while a message is sent.
quarn_add_test(test_storesaves CODEX_DOUBLE
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_storesaves.cpp ${CMAKE_CURRENT_LIST_DIR}/appmodelharness.h
  LIBS quarn_app quarn_scripted_http
  LABELS app
  TIMEOUT 120)
