# The Windows build of the clients (see mingw-w64-x86_64.cmake): fmt, Boost.JSON
# and Boost.URL header-only from the build machine's Debian headers, libzip as
# scripts/build-libzip-mingw installs it in VARNEL_WINDOWS_DEPS, zlib from
# libz-mingw-w64-dev.
# Only the packages and programs that the clients use are configured.

# The host's /usr/include must not be searched as a whole (its C library
# headers are the wrong ones), so only boost/ and fmt/ are linked into a folder
# of their own.
set(host_include ${CMAKE_BINARY_DIR}/host-include)
file(MAKE_DIRECTORY ${host_include})
foreach(dir boost fmt)
  if(NOT EXISTS ${host_include}/${dir})
    file(CREATE_LINK /usr/include/${dir} ${host_include}/${dir} SYMBOLIC)
  endif()
endforeach()

add_library(varnel_fmt INTERFACE)
target_include_directories(varnel_fmt SYSTEM INTERFACE ${host_include})
target_compile_definitions(varnel_fmt INTERFACE FMT_HEADER_ONLY)
add_library(fmt::fmt ALIAS varnel_fmt)

# Each header-only Boost library is compiled once, from its src.hpp.
foreach(lib json url)
  add_library(varnel_boost_${lib} STATIC ${PROJECT_SOURCE_DIR}/cmake/windows/boost_${lib}.cpp)
  target_include_directories(varnel_boost_${lib} SYSTEM PUBLIC ${host_include})
  target_compile_definitions(varnel_boost_${lib} PUBLIC BOOST_ALL_NO_LIB)
  add_library(Boost::${lib} ALIAS varnel_boost_${lib})
endforeach()

find_package(Threads REQUIRED)
set(ZLIB_USE_STATIC_LIBS ON)
find_package(ZLIB REQUIRED)
set(VARNEL_WINDOWS_DEPS ${CMAKE_BINARY_DIR}/deps CACHE PATH "where libzip for mingw is installed")
find_package(libzip 1.7.3 EXACT CONFIG REQUIRED PATHS ${VARNEL_WINDOWS_DEPS} NO_DEFAULT_PATH
  NO_CMAKE_FIND_ROOT_PATH)
add_library(varnel_libzip INTERFACE)
target_link_libraries(varnel_libzip INTERFACE libzip::zip)
target_compile_definitions(varnel_libzip INTERFACE ZIP_STATIC)
add_library(PkgConfig::LIBZIP ALIAS varnel_libzip)

set(VARNEL_PACKAGES base model bundle httpclient agent)
set(VARNEL_PROGRAMS agent varnelctl)
