# Third-party libraries, all from Debian packages (scripts/setup installs them)
# except libssh, built from Debian's source package (below).
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(SQLite3 REQUIRED)
find_package(OpenSSL 3.0 REQUIRED)
find_package(nlohmann_json 3.11 CONFIG REQUIRED)
find_package(ZLIB REQUIRED)

# libssh is Debian's source built by scripts/build-libssh (called by
# scripts/setup) with a larger socket read buffer, linked statically.
set(VELMORA_LIBSSH_PREFIX /opt/velmora/libssh CACHE PATH "Where scripts/build-libssh installed libssh")
file(SHA256 "${CMAKE_CURRENT_LIST_DIR}/../scripts/build-libssh" _velmora_libssh_recipe)
if(EXISTS "${VELMORA_LIBSSH_PREFIX}/RECIPE")
  file(STRINGS "${VELMORA_LIBSSH_PREFIX}/RECIPE" _velmora_libssh_built LIMIT_COUNT 1)
endif()
if(NOT EXISTS "${VELMORA_LIBSSH_PREFIX}/lib/libssh.a" OR NOT _velmora_libssh_built STREQUAL _velmora_libssh_recipe)
  message(FATAL_ERROR "libssh in ${VELMORA_LIBSSH_PREFIX} is missing or was built by another version of "
    "scripts/build-libssh: run scripts/setup")
endif()
add_library(ssh STATIC IMPORTED GLOBAL)
set_target_properties(ssh PROPERTIES
  IMPORTED_LOCATION "${VELMORA_LIBSSH_PREFIX}/lib/libssh.a"
  INTERFACE_INCLUDE_DIRECTORIES "${VELMORA_LIBSSH_PREFIX}/include"
  INTERFACE_COMPILE_DEFINITIONS LIBSSH_STATIC
  INTERFACE_LINK_LIBRARIES "OpenSSL::Crypto;ZLIB::ZLIB;Threads::Threads")
find_package(CURL REQUIRED)
find_package(pugixml CONFIG REQUIRED)
pkg_check_modules(ARGON2 REQUIRED IMPORTED_TARGET libargon2)
pkg_check_modules(RE2 REQUIRED IMPORTED_TARGET re2)

# The terminal's screen model needs libvterm with or without the desktop.
pkg_check_modules(VTERM REQUIRED IMPORTED_TARGET vterm>=0.1.4)

if(VELMORA_BUILD_GUI)
  find_package(SDL2 CONFIG REQUIRED)
  find_package(OpenGL REQUIRED)
  find_package(Freetype REQUIRED)
  pkg_check_modules(IMGUI REQUIRED IMPORTED_TARGET imgui)
  pkg_check_modules(STB REQUIRED IMPORTED_TARGET stb)
  # libimgui.a is static: its own dependencies must follow it on the link line.
  set_property(TARGET PkgConfig::IMGUI APPEND PROPERTY INTERFACE_LINK_LIBRARIES
    Freetype::Freetype SDL2::SDL2 OpenGL::GL ${CMAKE_DL_LIBS})
endif()

if(VELMORA_BUILD_TESTS)
  find_package(GTest CONFIG REQUIRED)
  pkg_check_modules(HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
endif()
if(VELMORA_BUILD_BENCH)
  find_package(benchmark CONFIG REQUIRED)
endif()
