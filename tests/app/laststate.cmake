# The last answered state kept on disk: shown at start before the service
# answers, replaced by the reload, deleted with the account.
quarn_add_test(test_laststate CODEX_DOUBLE
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_laststate.cpp ${CMAKE_CURRENT_LIST_DIR}/appmodelharness.h
  LIBS quarn_app quarn_reference_service quarn_scripted_http
  LABELS app
  TIMEOUT 300)
