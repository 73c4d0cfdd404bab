# What `cmake --install` puts in place: the program, the front end, the store
# library and the shared platform libraries they load (all finding each other
# through their run path), the page templates, the icons, and the desktop's
# entries: a menu entry, an XDG autostart entry and a systemd user unit.
#
# The entries name the program by its full installed path, which is only
# known at install time (`cmake --install build --prefix DIR`), so they are
# made then.
install(TARGETS filtrum tarnix tarnix-mail RUNTIME DESTINATION "${CMAKE_INSTALL_BINDIR}")
install(TARGETS tarnix-desktop RUNTIME DESTINATION "${CMAKE_INSTALL_LIBEXECDIR}")
# The toolbar add-in's hook library is found by the loader's search of the
# program's libraries, which covers the library folder.
install(TARGETS storvane tarnix_platform_core tarnix_platform_win wexhold
        LIBRARY DESTINATION "${CMAKE_INSTALL_LIBDIR}")
install(DIRECTORY "${PROJECT_SOURCE_DIR}/Resources/"
        DESTINATION "${CMAKE_INSTALL_DATADIR}/tarnix/Resources")
install(DIRECTORY "${PROJECT_SOURCE_DIR}/app/icons/hicolor"
        DESTINATION "${CMAKE_INSTALL_DATADIR}/icons")
install(FILES "${PROJECT_SOURCE_DIR}/app/icons/tarnix.svg"
        DESTINATION "${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps")

set(TARNIX_AUTOSTART_DIR "${CMAKE_INSTALL_SYSCONFDIR}/xdg/autostart" CACHE STRING
    "Where the XDG autostart entry is installed (relative to the prefix unless absolute)")
set(TARNIX_SYSTEMD_USER_DIR "${CMAKE_INSTALL_DATADIR}/systemd/user" CACHE STRING
    "Where the systemd user unit is installed (relative to the prefix unless absolute)")

set(desktop_sources "${PROJECT_SOURCE_DIR}/app/desktop")
set(desktop_made "${PROJECT_BINARY_DIR}/desktop")
install(CODE "
    set(FILTRUM \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/filtrum\")
    foreach(entry filtrum.desktop filtrum-autostart.desktop filtrum.service)
        configure_file(\"${desktop_sources}/\${entry}.in\" \"${desktop_made}/\${entry}\" @ONLY)
    endforeach()
")
install(FILES "${desktop_made}/filtrum.desktop"
        DESTINATION "${CMAKE_INSTALL_DATADIR}/applications")
install(FILES "${desktop_made}/filtrum-autostart.desktop"
        DESTINATION "${TARNIX_AUTOSTART_DIR}" RENAME filtrum.desktop)
install(FILES "${desktop_made}/filtrum.service" DESTINATION "${TARNIX_SYSTEMD_USER_DIR}")
