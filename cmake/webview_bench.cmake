# A bare WebKitGTK window (no program code) that the measurement script sets the program against:
# a custom-scheme echo for the round trip and a static page for the start. Test builds only.
if(NOT QUILLOMER_TESTING OR NOT TARGET PkgConfig::WEBKITGTK)
  return()
endif()
add_executable(quillomer_bare_webview ${CMAKE_SOURCE_DIR}/tools/bare_webview/main.cpp)
target_compile_options(quillomer_bare_webview PRIVATE ${QUILLOMER_WARNINGS})
target_link_libraries(quillomer_bare_webview PRIVATE PkgConfig::GTK3 PkgConfig::WEBKITGTK)
