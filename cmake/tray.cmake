# The tray icon (StatusNotifierItem with a dbusmenu menu) and desktop notifications.
pkg_check_modules(TRAY_DEPS REQUIRED IMPORTED_TARGET dbusmenu-glib-0.4 libnotify)
target_link_libraries(quillomer_core PUBLIC PkgConfig::TRAY_DEPS)
