# Installation under the prefix and the Debian package (scripts/package.sh).
#
#   bin/remote (and bin/remote-relay, bin/remote-share once those programs are built here)
#   share/applications/app.velto.Remote.desktop
#   share/metainfo/app.velto.Remote.metainfo.xml
#   share/icons/hicolor/scalable/apps/app.velto.Remote.svg
#   share/icons/hicolor/<N>x<N>/apps/app.velto.Remote.png, rendered from the SVG
#   share/man/man1/remote.1.gz
#
# Included after every program target is defined, so the TARGET checks below see them all.
include(GNUInstallDirs)

set(REMOTE_APP_ID app.velto.Remote)
# The date of the release named by the project version; the metainfo and the manual page show it.
set(REMOTE_RELEASE_DATE 2026-12-13)
set(REMOTE_PACKAGE_MAINTAINER "Remote developers <remote@velto.invalid>"
    CACHE STRING "Maintainer field of the Debian package")
# The sizes of hicolor's fixed-size application icon directories that the PNGs go to.
set(REMOTE_ICON_SIZES 16 22 24 32 48 64 128 256 512)

set(remote_data ${PROJECT_SOURCE_DIR}/data)
set(remote_data_out ${PROJECT_BINARY_DIR}/data)

foreach(program remote remote-relay remote-share)
  if(TARGET ${program})
    install(TARGETS ${program} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  endif()
endforeach()

if(TARGET remote)
  install(FILES ${remote_data}/${REMOTE_APP_ID}.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)

  configure_file(${remote_data}/${REMOTE_APP_ID}.metainfo.xml.in ${remote_data_out}/${REMOTE_APP_ID}.metainfo.xml @ONLY)
  install(FILES ${remote_data_out}/${REMOTE_APP_ID}.metainfo.xml DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo)

  set(icon_svg ${remote_data}/icons/${REMOTE_APP_ID}.svg)
  install(FILES ${icon_svg} DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps)

  find_program(REMOTE_RSVG_CONVERT rsvg-convert)
  set(generated_data)
  if(REMOTE_RSVG_CONVERT)
    foreach(size ${REMOTE_ICON_SIZES})
      set(dir ${remote_data_out}/icons/${size}x${size}/apps)
      add_custom_command(
        OUTPUT ${dir}/${REMOTE_APP_ID}.png
        COMMAND ${CMAKE_COMMAND} -E make_directory ${dir}
        COMMAND ${REMOTE_RSVG_CONVERT} --width ${size} --height ${size} --output ${dir}/${REMOTE_APP_ID}.png ${icon_svg}
        DEPENDS ${icon_svg}
        COMMENT "Rendering the ${size}x${size} icon"
        VERBATIM)
      list(APPEND generated_data ${dir}/${REMOTE_APP_ID}.png)
      install(FILES ${dir}/${REMOTE_APP_ID}.png DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}x${size}/apps)
    endforeach()
  else()
    message(WARNING "rsvg-convert not found (Debian package librsvg2-bin): "
                    "only the scalable icon is installed, without the PNG sizes")
  endif()

  # Manual pages are installed compressed, as Debian does.
  configure_file(${remote_data}/remote.1.in ${remote_data_out}/man/remote.1 @ONLY)
  add_custom_command(
    OUTPUT ${remote_data_out}/man/remote.1.gz
    COMMAND gzip -9 --no-name --keep --force ${remote_data_out}/man/remote.1
    DEPENDS ${remote_data_out}/man/remote.1
    COMMENT "Compressing the manual page"
    VERBATIM)
  list(APPEND generated_data ${remote_data_out}/man/remote.1.gz)
  install(FILES ${remote_data_out}/man/remote.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

  add_custom_target(remote_data ALL DEPENDS ${generated_data})
endif()

# The Debian package: scripts/package.sh, or `cpack` in a configured build directory.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME remote)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "${REMOTE_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "desktop client for a replicated library of saved connections")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# The summary above is the first line of the package description; this is the rest.
string(CONCAT CPACK_DEBIAN_PACKAGE_DESCRIPTION
  "Remote keeps a library of saved connections that is replicated between your\n"
  "devices through a synced folder, and shows it in a window: SSH, VNC, legacy\n"
  "RDP and device-control profiles.")
# Shared library dependencies come from the binaries. The program asks for its fonts by name,
# which no library link shows. Qt loads its Wayland platform plugin at run time on Wayland
# desktops; without it the program still runs through XWayland, but Qt warns on every start
# that the plugin is missing, and the window is not a native one.
# The device codecs are opened at run time too (src/device/h264.cpp), in the major versions
# built against.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
string(REGEX MATCH "^[0-9]+" avcodec_major "${LIBAV_libavcodec_VERSION}")
string(REGEX MATCH "^[0-9]+" avutil_major "${LIBAV_libavutil_VERSION}")
string(REGEX MATCH "^[0-9]+" swscale_major "${LIBAV_libswscale_VERSION}")
set(CPACK_DEBIAN_PACKAGE_DEPENDS
    "fonts-dejavu-core, libavcodec${avcodec_major} | libavcodec-extra${avcodec_major}, libavutil${avutil_major}, libswscale${swscale_major}")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "qt6-wayland")
include(CPack)
