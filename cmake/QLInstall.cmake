# `cmake --install`: the bundle folder as prefix/lib/quillory, a launcher in prefix/bin, the desktop
# entry (which also handles "quillory:" links) and the icon.
install(DIRECTORY ${QL_BUNDLE_DIR}/ DESTINATION lib/quillory USE_SOURCE_PERMISSIONS
        PATTERN share EXCLUDE)
install(PROGRAMS ${CMAKE_SOURCE_DIR}/Resources/install/quillory-launcher.sh DESTINATION bin RENAME quillory)
install(FILES ${CMAKE_SOURCE_DIR}/Resources/install/quillory.svg
        DESTINATION share/icons/hicolor/scalable/apps RENAME ${QL_BUNDLE_IDENTIFIER}.svg)
# The entry names the launcher by its installed path, which is known only when installing.
install(CODE "
  set(QL_DESKTOP_EXEC \"\${CMAKE_INSTALL_PREFIX}/bin/quillory\")
  set(QL_DESKTOP_ICON \"${QL_BUNDLE_IDENTIFIER}\")
  configure_file(\"${CMAKE_SOURCE_DIR}/Resources/quillory.desktop.in\"
                 \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/share/applications/${QL_BUNDLE_IDENTIFIER}.desktop\" @ONLY)
  message(STATUS \"Installing: \$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/share/applications/${QL_BUNDLE_IDENTIFIER}.desktop\")
")
