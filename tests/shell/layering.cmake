# Checks that every #include "<layer>/..." under src/ points down the layer
# order (or stays in its own folder), so that no library reaches up to one
# that is built on it.
#   cmake -DSOURCE_DIR=<tree> -P layering.cmake
# "quarn/" is the configured header of the core layer.
# The platform seam reports its failures with the core's error types (the
# owner-only file writer among them), so it sits just above the core.
set(rank_core 0)
set(rank_quarn 0)
set(rank_platform 1)
set(rank_model 2)
set(rank_api 3)
set(rank_account 3)
set(rank_ai 3)
set(rank_app 4)
set(rank_ui 5)
set(rank_shell 6)

file(GLOB_RECURSE files RELATIVE ${SOURCE_DIR}/src ${SOURCE_DIR}/src/*.h ${SOURCE_DIR}/src/*.cpp)
set(violations "")
foreach(file ${files})
  string(REGEX MATCH "^[^/]+" layer ${file})
  if(NOT DEFINED rank_${layer})
    string(APPEND violations "\n  ${file}: folder '${layer}' has no place in the layer order")
    continue()
  endif()
  file(STRINGS ${SOURCE_DIR}/src/${file} includes REGEX "^[ \t]*#[ \t]*include[ \t]*\"[^/\"]+/")
  foreach(line ${includes})
    string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*\"([^/\"]+)/.*" "\\1" target ${line})
    if(target STREQUAL layer OR (target STREQUAL "quarn" AND layer STREQUAL "core"))
      continue()
    endif()
    if(NOT DEFINED rank_${target})
      continue()
    endif()
    if(NOT rank_${target} LESS rank_${layer})
      string(APPEND violations "\n  ${file} includes ${target}/ (${layer} must not depend on it)")
    endif()
  endforeach()
endforeach()
if(violations)
  message(FATAL_ERROR "includes against the layer order:${violations}")
endif()
