# The Linux install form: `cmake --install build --prefix PREFIX` puts the program in PREFIX/bin,
# its desktop entry in PREFIX/share/applications and its icon in the hicolor theme. The desktop
# entry's name, its StartupWMClass and the GTK application id are one and the same, so docks and
# task bars find the icon. A user install (--prefix ~/.local) can be replaced in place by the
# program's own updater.
if(NOT QUILLOMER_BUILD_SHELL)
  return()
endif()

include(GNUInstallDirs)
pkg_check_modules(CAIRO REQUIRED IMPORTED_TARGET cairo)
add_executable(quillomer_render_icon ${CMAKE_SOURCE_DIR}/cmake/render_icon.cpp)
target_link_libraries(quillomer_render_icon PRIVATE PkgConfig::CAIRO)

set(QUILLOMER_ICON_SIZES 16 24 32 48 64 128 256 512)
set(QUILLOMER_ICON_PNGS "")
foreach(size IN LISTS QUILLOMER_ICON_SIZES)
  set(png ${CMAKE_BINARY_DIR}/icons/${size}x${size}/com.quillomer.desktop.png)
  add_custom_command(
    OUTPUT ${png}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/icons/${size}x${size}
    COMMAND quillomer_render_icon ${size} ${png}
    DEPENDS quillomer_render_icon
    VERBATIM)
  list(APPEND QUILLOMER_ICON_PNGS ${png})
  install(FILES ${png} DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}x${size}/apps)
endforeach()
add_custom_target(quillomer_icons ALL DEPENDS ${QUILLOMER_ICON_PNGS})

install(TARGETS quillomer RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${CMAKE_SOURCE_DIR}/data/com.quillomer.desktop.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
install(FILES ${CMAKE_SOURCE_DIR}/data/com.quillomer.desktop.svg DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps)
