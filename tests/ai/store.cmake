quarn_add_test(test_aiconversationstore SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_aiconversationstore.cpp LIBS quarn_ai LABELS ai)
target_compile_definitions(test_aiconversationstore PRIVATE QUARN_FAIL_FOLDER_FSYNC="$<TARGET_FILE:fail-folder-fsync>")
add_dependencies(test_aiconversationstore fail-folder-fsync)
