# The dependencies of the Windows build: Boost and fmt from this system's
# headers alone, zlib from the mingw tree, and OpenSSL, nghttp2 and ldns from
# the prefix scripts/windows-deps builds, under the target names the Linux
# build gets from its packages. Everything links statically.
set(CORVANE_WINDOWS_DEPS "" CACHE PATH "Prefix of the Windows builds of OpenSSL, nghttp2 and ldns")
if(NOT IS_DIRECTORY "${CORVANE_WINDOWS_DEPS}/lib")
  message(FATAL_ERROR "Set CORVANE_WINDOWS_DEPS to the prefix scripts/windows-deps prints")
endif()

add_compile_definitions(_WIN32_WINNT=0x0A00 WIN32_LEAN_AND_MEAN NOMINMAX)
add_link_options(-static)
# The released exe goes without its symbol table (10 MB instead of 17).
add_link_options($<$<CONFIG:Release>:-s>)
# C++23 makes type_info::operator== inline, and mingw's libstdc++ 12 also
# defines it out of line in its archive: an object built without optimisation
# keeps a copy of its own, and the static link then finds two. Any
# optimisation inlines it, so a debug build here optimises for debugging.
set(CMAKE_CXX_FLAGS_DEBUG "-Og -g")

# The system include directory holds glibc's headers as well; Boost and fmt
# are reached through a directory of links to their folders alone.
set(CORVANE_HOST_HEADERS "${CMAKE_BINARY_DIR}/host-headers")
file(MAKE_DIRECTORY "${CORVANE_HOST_HEADERS}")
foreach(folder boost fmt)
  file(CREATE_LINK "/usr/include/${folder}" "${CORVANE_HOST_HEADERS}/${folder}" SYMBOLIC)
endforeach()

add_library(Boost::headers INTERFACE IMPORTED)
target_include_directories(Boost::headers SYSTEM INTERFACE "${CORVANE_HOST_HEADERS}")
target_link_libraries(Boost::headers INTERFACE ws2_32 mswsock)

add_library(fmt::fmt INTERFACE IMPORTED)
target_include_directories(fmt::fmt SYSTEM INTERFACE "${CORVANE_HOST_HEADERS}")
target_compile_definitions(fmt::fmt INTERFACE FMT_HEADER_ONLY)

# Boost.URL compiled from its sources, in one translation unit.
add_library(corvane_boost_url STATIC "${PROJECT_SOURCE_DIR}/src/windows/boost_url.cc")
target_link_libraries(corvane_boost_url PUBLIC Boost::headers)
add_library(Boost::url ALIAS corvane_boost_url)

set(ZLIB_USE_STATIC_LIBS ON)
find_package(ZLIB REQUIRED)

# corvane_windows_library(target archive [link interface...])
function(corvane_windows_library target archive)
  add_library(${target} STATIC IMPORTED)
  set_target_properties(${target} PROPERTIES IMPORTED_LOCATION "${CORVANE_WINDOWS_DEPS}/lib/${archive}")
  target_include_directories(${target} SYSTEM INTERFACE "${CORVANE_WINDOWS_DEPS}/include")
  target_link_libraries(${target} INTERFACE ${ARGN})
endfunction()
corvane_windows_library(OpenSSL::Crypto libcrypto.a ws2_32 crypt32 bcrypt advapi32 user32)
corvane_windows_library(OpenSSL::SSL libssl.a OpenSSL::Crypto)
corvane_windows_library(PkgConfig::NGHTTP2 libnghttp2.a)
target_compile_definitions(PkgConfig::NGHTTP2 INTERFACE NGHTTP2_STATICLIB)
corvane_windows_library(PkgConfig::LDNS libldns.a ws2_32)
