# A bare WebKitGTK window (no program code) that the measurement script sets the program against:
# a custom-scheme echo for the round trip and a static page for the start. Test builds only.
if(NOT QUILLOMER_TESTING OR NOT TARGET PkgConfig::WEBKITGTK)
  return()
endif()
# It paints the way the program does on the same machine: without compositing when no GPU draws.
add_executable(quillomer_bare_webview ${CMAKE_SOURCE_DIR}/tools/bare_webview/main.cpp ${CMAKE_SOURCE_DIR}/src/shell/gl_probe.cpp)
target_include_directories(quillomer_bare_webview PRIVATE ${CMAKE_SOURCE_DIR}/src)
target_compile_options(quillomer_bare_webview PRIVATE ${QUILLOMER_WARNINGS})
target_link_libraries(quillomer_bare_webview PRIVATE PkgConfig::GTK3 PkgConfig::WEBKITGTK PkgConfig::EGL)
