# The desktop program: the GTK/WebKitGTK shell, the process entry and the embedded front end.
if(NOT QUILLOMER_BUILD_SHELL)
  return()
endif()

pkg_check_modules(GTK3 REQUIRED IMPORTED_TARGET gtk+-3.0)
pkg_check_modules(WEBKITGTK REQUIRED IMPORTED_TARGET webkit2gtk-4.1)
pkg_check_modules(LIBNOTIFY REQUIRED IMPORTED_TARGET libnotify)
pkg_check_modules(EGL REQUIRED IMPORTED_TARGET egl)

# --- Embedded front end ------------------------------------------------------------------------
# ui/dist (built by `npm run build`) is packed into a brotli-compressed table at build time. The
# file list is re-read on every build, so a new bundle with new hashed names is picked up.
set(QUILLOMER_UI_DIST "${CMAKE_SOURCE_DIR}/ui/dist" CACHE PATH "The built front end that the program embeds")
add_executable(quillomer_pack_assets ${CMAKE_SOURCE_DIR}/cmake/pack_assets.cpp)
target_link_libraries(quillomer_pack_assets PRIVATE PkgConfig::BROTLI)

file(GLOB_RECURSE QUILLOMER_UI_FILES CONFIGURE_DEPENDS "${QUILLOMER_UI_DIST}/*")
if(NOT QUILLOMER_UI_FILES)
  message(WARNING "${QUILLOMER_UI_DIST} is empty: run `npm run build` in ui/ first, or the program has no front end")
endif()
set(QUILLOMER_ASSETS_CPP ${CMAKE_BINARY_DIR}/generated/embedded_assets.cpp)
set(QUILLOMER_ASSETS_BIN ${CMAKE_BINARY_DIR}/generated/embedded_assets.bin)
add_custom_command(
  OUTPUT ${QUILLOMER_ASSETS_CPP} ${QUILLOMER_ASSETS_BIN}
  COMMAND quillomer_pack_assets ${QUILLOMER_UI_DIST} ${QUILLOMER_ASSETS_CPP} ${QUILLOMER_ASSETS_BIN}
  DEPENDS quillomer_pack_assets ${QUILLOMER_UI_FILES}
  COMMENT "Packing the front end into the program"
  VERBATIM)
# The blob enters the object through .incbin, which the compiler's dependency list does not see.
set_source_files_properties(${QUILLOMER_ASSETS_CPP} PROPERTIES OBJECT_DEPENDS ${QUILLOMER_ASSETS_BIN})

# --- The program -------------------------------------------------------------------------------
file(GLOB QUILLOMER_SHELL_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/src/shell/*.cpp)
add_executable(quillomer ${CMAKE_SOURCE_DIR}/src/main.cpp ${QUILLOMER_SHELL_SOURCES} ${QUILLOMER_ASSETS_CPP})
target_compile_options(quillomer PRIVATE ${QUILLOMER_WARNINGS})
target_link_libraries(quillomer PRIVATE quillomer_core PkgConfig::GTK3 PkgConfig::WEBKITGTK PkgConfig::LIBNOTIFY PkgConfig::EGL)

# A test build lets WebKitWebDriver drive the program when it is started with --automation (the
# end-to-end tests); a release build never accepts automation.
if(QUILLOMER_TESTING)
  target_compile_definitions(quillomer PRIVATE QUILLOMER_AUTOMATION=1)
endif()

# A drag source standing in for a file manager, for the end-to-end tests' drags from outside.
if(QUILLOMER_TESTING)
  add_executable(quillomer_drag_source ${CMAKE_SOURCE_DIR}/tools/drag_source.cpp)
  target_link_libraries(quillomer_drag_source PRIVATE PkgConfig::GTK3)
endif()
