# What a player installs, and the packages that carry it.
#
# The launcher must live in a folder the player can write (it downloads the game beside
# itself and replaces itself on update), so the package installs it as a template:
#   bin/vexara-launcher                   copies the launcher into the player's data folder
#                                         when needed and runs it from there
#   lib/vexara-launcher/vxr-launcher      the packaged launcher
#   lib/vexara-launcher/version           its version, compared with `sort -V`
#   share/applications/vexara-launcher.desktop, share/icons/hicolor/48x48/apps/...
# Component "launcher" is all of that; "portable" adds the README of the .tar.gz. Tools and
# tests are not installed.
#
#   cmake --install build --prefix DIR --component launcher
#   cpack --config build/CPackConfig.cmake -G DEB   (or TGZ; `cmake --build build -t package`
#                                                    makes both)

set(VXR_PACKAGE_VERSION ${PROJECT_VERSION})
set(VXR_PACKAGE_MAINTAINER "Vexara Launcher developers <launcher@vexara.invalid>"
    CACHE STRING "Maintainer field of the .deb")

set(_vxr_pkg_dir ${CMAKE_CURRENT_SOURCE_DIR}/packaging)
set(_vxr_pkg_build ${CMAKE_CURRENT_BINARY_DIR}/packaging)

# Fixed, not GNUInstallDirs' multiarch lib/<triplet>: the bootstrap finds the launcher at
# ../lib/vexara-launcher from its own folder, whatever the prefix.
set(_vxr_libexec lib/vexara-launcher)

file(WRITE ${_vxr_pkg_build}/version "${VXR_PACKAGE_VERSION}\n")
configure_file(${_vxr_pkg_dir}/README.portable.in ${_vxr_pkg_build}/README @ONLY)

install(PROGRAMS ${_vxr_pkg_dir}/vexara-launcher DESTINATION bin COMPONENT launcher)
install(TARGETS vxr-launcher RUNTIME DESTINATION ${_vxr_libexec} COMPONENT launcher)
install(FILES ${_vxr_pkg_build}/version DESTINATION ${_vxr_libexec} COMPONENT launcher)
install(FILES ${_vxr_pkg_dir}/vexara-launcher.desktop DESTINATION share/applications
        COMPONENT launcher)
# Each size is painted at that size by launcher/assets/generate.py, not scaled.
install(FILES ${CMAKE_CURRENT_SOURCE_DIR}/launcher/assets/vxricon.png
        DESTINATION share/icons/hicolor/48x48/apps RENAME vexara-launcher.png COMPONENT launcher)
foreach(_vxr_icon_size 64 128 256)
  install(FILES ${CMAKE_CURRENT_SOURCE_DIR}/launcher/assets/icons/vexara-launcher-${_vxr_icon_size}.png
          DESTINATION share/icons/hicolor/${_vxr_icon_size}x${_vxr_icon_size}/apps
          RENAME vexara-launcher.png COMPONENT launcher)
endforeach()
install(FILES ${_vxr_pkg_build}/README DESTINATION . COMPONENT portable EXCLUDE_FROM_ALL)

set(CPACK_PACKAGE_NAME vexara-launcher)
set(CPACK_PACKAGE_VENDOR "Vexara")
set(CPACK_PACKAGE_VERSION ${VXR_PACKAGE_VERSION})
set(CPACK_PACKAGE_CONTACT ${VXR_PACKAGE_MAINTAINER})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Desktop launcher for the game Vexara")
string(CONCAT CPACK_PACKAGE_DESCRIPTION
       "Keeps the Vexara installation up to date from a signed manifest, signs the player in "
       "and starts the game client. Each player runs a copy of the launcher of their own from "
       "~/.local/share/vexara, where the game is installed; the vexara-launcher command sets "
       "it up on first start.")
set(CPACK_PACKAGE_INSTALL_DIRECTORY vexara-launcher)
set(CPACK_PACKAGE_FILE_NAME vexara-launcher-${VXR_PACKAGE_VERSION}-linux-x86_64)
set(CPACK_GENERATOR DEB TGZ)
set(CPACK_STRIP_FILES ON)

# One package from the chosen components; which ones depends on the generator
# (cpack_options.cmake).
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_ARCHIVE_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_GROUPING ALL_COMPONENTS_IN_ONE)
set(CPACK_PROJECT_CONFIG_FILE ${_vxr_pkg_dir}/cpack_options.cmake)

set(CPACK_DEBIAN_PACKAGE_NAME vexara-launcher)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT) # vexara-launcher_<version>_<arch>.deb
set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${VXR_PACKAGE_MAINTAINER})
set(CPACK_DEBIAN_PACKAGE_SECTION games)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Opened with dlopen rather than linked (launcher/src/ui/textures.cpp), so the shared
# library scan cannot see it.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "librsvg2-2")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "fonts-noto-cjk, xdg-utils")
# No maintainer scripts: the players' copies and their games in home folders belong to
# them, and removing the package leaves them alone.

include(CPack)

if(VXR_BUILD_TESTS)
  add_test(NAME package
           COMMAND ${_vxr_pkg_dir}/tests/package_test.sh ${CMAKE_BINARY_DIR} ${CMAKE_CURRENT_SOURCE_DIR}
                   ${CMAKE_COMMAND}
                   ${CMAKE_CPACK_COMMAND})
  set_tests_properties(package PROPERTIES LABELS "nogui" TIMEOUT 120)
endif()
