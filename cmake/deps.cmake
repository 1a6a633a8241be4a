# Third-party libraries, all from Debian packages (scripts/setup installs them).
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(SQLite3 REQUIRED)
find_package(OpenSSL 3.0 REQUIRED)
find_package(nlohmann_json 3.11 CONFIG REQUIRED)
find_package(libssh 0.10 CONFIG REQUIRED)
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
