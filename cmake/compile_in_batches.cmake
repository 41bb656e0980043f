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
  # A file that includes <windows.h> is compiled alone: its macros
  # (X509_NAME and others) break OpenSSL's headers in any file after it.
  foreach(source IN LISTS sources)
    cmake_path(ABSOLUTE_PATH source BASE_DIRECTORY "${CMAKE_CURRENT_SOURCE_DIR}" OUTPUT_VARIABLE path)
    file(STRINGS "${path}" windows_includes REGEX "^#include <(windows|wincrypt)\\.h>")
    if(windows_includes)
      list(REMOVE_ITEM sources "${source}")
    endif()
  endforeach()
  list(LENGTH sources count)
  if(count LESS 2)
    return()
  endif()
  set(batch 0)
  set(text "")
  set(files 0)
  foreach(source IN LISTS sources)
    cmake_path(ABSOLUTE_PATH source BASE_DIRECTORY "${CMAKE_CURRENT_SOURCE_DIR}" NORMALIZE OUTPUT_VARIABLE path)
    cmake_path(RELATIVE_PATH path BASE_DIRECTORY "${CMAKE_CURRENT_BINARY_DIR}")
    string(APPEND text "#include \"${path}\"\n")
    math(EXPR files "${files} + 1")
    math(EXPR count "${count} - 1")
    if(files EQUAL 8 OR count EQUAL 0)
      set(unit "${CMAKE_CURRENT_BINARY_DIR}/${target}_batch_${batch}.cc")
      file(CONFIGURE OUTPUT "${unit}" CONTENT "${text}")
      target_sources(${target} PRIVATE "${unit}")
      math(EXPR batch "${batch} + 1")
      set(text "")
      set(files 0)
    endif()
  endforeach()
  set_source_files_properties(${sources} PROPERTIES HEADER_FILE_ONLY ON)
  # GCC takes every file of a batch for a header, and warns of each type in a
  # file's anonymous namespace that another type uses.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    target_compile_options(${target} PRIVATE -Wno-subobject-linkage)
  endif()
endfunction()
