# The real application for a few minutes against a service that answers with
# an endless header line: what it holds at the start and the end, and how
# long it takes to quit (not a Google Benchmark program; run it by hand).
if(TARGET quarn-mail)
  add_executable(soak_endless_header ${CMAKE_CURRENT_LIST_DIR}/soak_endless_header.cpp)
  target_link_libraries(soak_endless_header PRIVATE Qt6::Core Qt6::Network)
  target_compile_definitions(soak_endless_header PRIVATE QUARN_APP_BINARY="$<TARGET_FILE:quarn-mail>")
  add_dependencies(soak_endless_header quarn-mail)
  quarn_warnings(soak_endless_header)
endif()
