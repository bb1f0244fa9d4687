# What `cmake --install` puts on the system, and the Debian package CPack
# makes of it. The layout:
#
#   /opt/Trovia                      the bundle, every file root-owned
#   /usr/bin/trovia                  link to the application
#   /usr/share/applications          desktop entry
#   /usr/share/metainfo              AppStream metadata
#   /usr/share/icons/hicolor         application and state icons
#   /usr/share/polkit-1/actions      every packaging/polkit/*.policy
#   /usr/lib/tmpfiles.d/trovia.conf  /var/tmp/Trovia, root-owned, mode 1777

# The layout is fixed (the polkit actions name the installer's path in
# /opt/Trovia), so a plain `cmake --install` lays it out the same way, not
# under /usr/local.
if(CMAKE_INSTALL_PREFIX_INITIALIZED_TO_DEFAULT)
  set(CMAKE_INSTALL_PREFIX / CACHE PATH "Install prefix" FORCE)
endif()

set(TROVIA_APP_ID com.trovia.Trovia)
set(pkg "${CMAKE_CURRENT_LIST_DIR}")

# Nothing in the bundle may be writable by anyone but root, whatever the
# build folder's modes are.
set(dir_perms OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
set(CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS ${dir_perms})

# Only Contents/: the bundle folder of the build also holds the build files
# of the application's sources. The JavaScript runtime is linked in by the
# package's own scripts, since a copy of node would be stale after the next
# node update.
install(DIRECTORY "${TROVIA_BUNDLE}/Contents" DESTINATION opt/Trovia
  FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ
  DIRECTORY_PERMISSIONS ${dir_perms}
  REGEX "/Contents/Executables/[^/]+$" EXCLUDE
  PATTERN "*.sh" PERMISSIONS ${dir_perms}
  PATTERN "update/install-update" PERMISSIONS ${dir_perms})
# The configure step's maker of the shared scratch folder (see
# scratch_folder.cpp): a small program, since a shell cannot open a path
# without following links.
add_executable(TroviaScratchFolder "${pkg}/scratch_folder.cpp")
set_target_properties(TroviaScratchFolder PROPERTIES RUNTIME_OUTPUT_DIRECTORY "${TROVIA_EXEC_DIR}")

# The programs as targets, so that installing can strip them.
foreach(program Trovia TroviaAgent TroviaProbe TroviaUpdate TroviaScratchFolder com.trovia.server.helper)
  if(TARGET ${program})
    install(TARGETS ${program} RUNTIME DESTINATION opt/Trovia/Contents/Executables)
  endif()
endforeach()
install(CODE "
  file(MAKE_DIRECTORY \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/usr/bin\")
  file(CREATE_LINK /opt/Trovia/Contents/Executables/Trovia
       \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/usr/bin/trovia\" SYMBOLIC)")

install(FILES "${pkg}/${TROVIA_APP_ID}.desktop" DESTINATION usr/share/applications)
install(FILES "${pkg}/${TROVIA_APP_ID}.metainfo.xml" DESTINATION usr/share/metainfo)
install(FILES "${pkg}/tmpfiles/trovia.conf" DESTINATION usr/lib/tmpfiles.d)
file(GLOB polkit_actions CONFIGURE_DEPENDS "${pkg}/polkit/*.policy")
install(FILES ${polkit_actions} DESTINATION usr/share/polkit-1/actions)

# Icons: the drawn SVGs, and PNG sizes of the application icon rendered from
# the SVG (for menus and docks that do not draw SVG).
set(icons "${pkg}/icons")
install(FILES "${icons}/${TROVIA_APP_ID}.svg" DESTINATION usr/share/icons/hicolor/scalable/apps)
file(GLOB state_icons CONFIGURE_DEPENDS "${icons}/${TROVIA_APP_ID}-*.svg")
install(FILES ${state_icons} DESTINATION usr/share/icons/hicolor/scalable/status)
find_program(RSVG_CONVERT rsvg-convert)
if(RSVG_CONVERT)
  set(png_outputs "")
  foreach(size 16 22 24 32 48 64 128 256 512)
    set(png "${CMAKE_BINARY_DIR}/icons/${size}x${size}/${TROVIA_APP_ID}.png")
    add_custom_command(OUTPUT "${png}"
      COMMAND "${CMAKE_COMMAND}" -E make_directory "${CMAKE_BINARY_DIR}/icons/${size}x${size}"
      COMMAND "${RSVG_CONVERT}" -w ${size} -h ${size} -o "${png}" "${icons}/${TROVIA_APP_ID}.svg"
      DEPENDS "${icons}/${TROVIA_APP_ID}.svg" VERBATIM)
    list(APPEND png_outputs "${png}")
    install(FILES "${png}" DESTINATION usr/share/icons/hicolor/${size}x${size}/apps)
  endforeach()
  add_custom_target(trovia_icons ALL DEPENDS ${png_outputs})
endif()

# Documentation every Debian package carries.
set(doc usr/share/doc/trovia)
set(changelog_gz "${CMAKE_BINARY_DIR}/packaging/changelog.gz")
add_custom_command(OUTPUT "${changelog_gz}"
  COMMAND "${CMAKE_COMMAND}" -E make_directory "${CMAKE_BINARY_DIR}/packaging"
  COMMAND sh -c "gzip -9nc < \"$1\" > \"$2\"" sh "${pkg}/debian/changelog" "${changelog_gz}"
  DEPENDS "${pkg}/debian/changelog" VERBATIM)
add_custom_target(trovia_changelog ALL DEPENDS "${changelog_gz}")
install(FILES "${changelog_gz}" DESTINATION ${doc})
set(manpage_gz "${CMAKE_BINARY_DIR}/packaging/trovia.1.gz")
add_custom_command(OUTPUT "${manpage_gz}"
  COMMAND "${CMAKE_COMMAND}" -E make_directory "${CMAKE_BINARY_DIR}/packaging"
  COMMAND sh -c "gzip -9nc < \"$1\" > \"$2\"" sh "${pkg}/trovia.1" "${manpage_gz}"
  DEPENDS "${pkg}/trovia.1" VERBATIM)
add_custom_target(trovia_manpage ALL DEPENDS "${manpage_gz}")
install(FILES "${manpage_gz}" DESTINATION usr/share/man/man1)
install(FILES "${pkg}/debian/copyright" DESTINATION ${doc})
install(FILES "${pkg}/debian/lintian-overrides" DESTINATION usr/share/lintian/overrides RENAME trovia)

# The Debian package.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME trovia)
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGING_INSTALL_PREFIX /)
set(CPACK_SET_DESTDIR OFF)
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGE_CONTACT "Trovia developers <dev@trovia.com>")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION video)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "https://trovia.com/")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "desktop application of the Trovia home media server")
set(CPACK_PACKAGE_DESCRIPTION "Trovia runs the Trovia media server on this computer and shows its
library in a window of its own. It starts, adopts, watches and stops the
server, makes thumbnails of photos, videos and documents with its agent,
and can install a small system service that records which account runs
the server.")
# Libraries from the programs' links; what they run besides.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS
  "nodejs, dbus, pkexec, polkitd, xdg-utils, bubblewrap, shared-mime-info, hicolor-icon-theme")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
  "${pkg}/debian/postinst;${pkg}/debian/prerm;${pkg}/debian/postrm;${pkg}/debian/triggers")
include(CPack)
