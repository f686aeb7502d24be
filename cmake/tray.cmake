# The tray icon (StatusNotifierItem with a dbusmenu menu) and desktop notifications.
pkg_check_modules(TRAY_DEPS REQUIRED IMPORTED_TARGET dbusmenu-glib-0.4 libnotify)
target_link_libraries(quillomer_core PUBLIC PkgConfig::TRAY_DEPS)

# A small StatusNotifierWatcher that the end-to-end tests put on the program's private bus.
if(QUILLOMER_TESTING)
  add_executable(quillomer_sni_watcher ${CMAKE_SOURCE_DIR}/tools/sni_watcher.cpp)
  target_link_libraries(quillomer_sni_watcher PRIVATE PkgConfig::GLIB)
endif()
