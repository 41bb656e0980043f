# corvane_compile_in_batches(target)
# Compiles a target's sources in batches of up to eight, each batch one unit
# that includes its files: the headers and templates they share are compiled
# once a batch instead of once a file, which takes a clean build of the tests
# a third of the time. CMake's own unity build names the files by absolute
# path, so that no batch would come from the compiler cache in another clone;
# these name them relative to the build directory.
function(corvane_compile_in_batches target)
  get_target_property(sources ${target} SOURCES)
  list(FILTER sources INCLUDE REGEX "\\.cc$")
  set(batched "")
  foreach(source IN LISTS sources)
    cmake_path(ABSOLUTE_PATH source BASE_DIRECTORY "${CMAKE_CURRENT_SOURCE_DIR}" NORMALIZE)
    # A file that includes <windows.h> is compiled alone: its macros
    # (X509_NAME and others) break OpenSSL's headers in any file after it.
    file(STRINGS "${source}" windows_includes REGEX "^#include <(windows|wincrypt)\\.h>")
    if(NOT windows_includes)
      list(APPEND batched "${source}")
    endif()
  endforeach()
  list(LENGTH batched count)
  if(count LESS 2)
    return()
  endif()
  set_source_files_properties(${batched} PROPERTIES HEADER_FILE_ONLY ON)
  math(EXPR last "${count} - 1")
  foreach(first RANGE 0 ${last} 8)
    list(SUBLIST batched ${first} 8 files)
    set(text "")
    foreach(file IN LISTS files)
      cmake_path(RELATIVE_PATH file BASE_DIRECTORY "${CMAKE_CURRENT_BINARY_DIR}")
      string(APPEND text "#include \"${file}\"\n")
    endforeach()
    math(EXPR batch "${first} / 8")
    set(unit "${CMAKE_CURRENT_BINARY_DIR}/${target}_batch_${batch}.cc")
    file(CONFIGURE OUTPUT "${unit}" CONTENT "${text}")
    target_sources(${target} PRIVATE "${unit}")
  endforeach()
  # GCC takes every file of a batch for a header, and warns of each type in a
  # file's anonymous namespace that another type uses.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    target_compile_options(${target} PRIVATE -Wno-subobject-linkage)
  endif()
endfunction()
