# CLI11, nlohmann-json and fmt, used header-only by modelhost (target modelhost_deps).
# Natively they come from Debian's CMake packages. The Windows cross-build must not see
# /usr/include as a whole (it would pull in glibc headers), so it gets a folder in the
# build tree holding links to just these three header trees.
if(TARGET modelhost_deps)
  return()
endif()

add_library(modelhost_deps INTERFACE)

if(CMAKE_CROSSCOMPILING)
  set(_deps_dir ${CMAKE_BINARY_DIR}/header-only-deps)
  file(MAKE_DIRECTORY ${_deps_dir})
  foreach(_tree CLI nlohmann fmt)
    if(NOT EXISTS /usr/include/${_tree})
      message(FATAL_ERROR "/usr/include/${_tree} not found: install libcli11-dev, nlohmann-json3-dev and libfmt-dev")
    endif()
    file(CREATE_LINK /usr/include/${_tree} ${_deps_dir}/${_tree} SYMBOLIC)
  endforeach()
  target_include_directories(modelhost_deps SYSTEM INTERFACE ${_deps_dir})
  target_compile_definitions(modelhost_deps INTERFACE FMT_HEADER_ONLY)
else()
  find_package(CLI11 CONFIG REQUIRED)
  find_package(nlohmann_json 3 CONFIG REQUIRED)
  find_package(fmt CONFIG REQUIRED)
  target_link_libraries(modelhost_deps INTERFACE CLI11::CLI11 nlohmann_json::nlohmann_json fmt::fmt-header-only)
endif()
