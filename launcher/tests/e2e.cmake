# End-to-end tests: the real launcher under Xvfb against the development stack of real
# peers (nginx, the identity provider, the back end, Chromium for the browser sign-in).
if(TARGET vxr-launcher)
  # The launcher as these tests run it: it trusts the window tests' signing key and its
  # service addresses can be pointed at a stack on a port picked at run time
  # (VXR_TEST_ORIGIN). Only this build has that override: it compiles the launcher's
  # program sources with a settings header of its own.
  block(SCOPE_FOR VARIABLES)
    set(VXR_MANIFEST_PUBLIC_KEY ${_vxr_test_public_key})
    set(VXR_TEST_ORIGIN_OVERRIDE ON)
    configure_file(${PROJECT_SOURCE_DIR}/launcher/build_config.hpp.in
      ${CMAKE_CURRENT_BINARY_DIR}/e2e-generated/build_config.hpp @ONLY)
  endblock()
  add_executable(vxr-launcher-e2e ${VXR_LAUNCHER_PROGRAM_SOURCES})
  target_include_directories(vxr-launcher-e2e PRIVATE ${CMAKE_CURRENT_BINARY_DIR}/e2e-generated)
  target_compile_options(vxr-launcher-e2e PRIVATE ${VXR_WARNINGS})
  target_link_libraries(vxr-launcher-e2e PRIVATE vxr_ui PkgConfig::GLFW OpenGL::GL ${CMAKE_DL_LIBS})

  set(_vxr_e2e_programs "E2E_LAUNCHER=$<TARGET_FILE:vxr-launcher-e2e>"
    "E2E_CLIENT=$<TARGET_FILE:vxr-client>" "E2E_MANIFEST=$<TARGET_FILE:vxr-manifest>"
    "E2E_KEY=${_vxr_test_key}")

  # Each test starts its own stack on free ports and its own X server; they run the launcher
  # as the player, so they hold the "player" lock (see gui.cmake).
  foreach(_vxr_e2e install play browser restore strict self_update)
    add_test(NAME e2e_${_vxr_e2e} COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/e2e/${_vxr_e2e}_test.sh)
    set_tests_properties(e2e_${_vxr_e2e} PROPERTIES LABELS "e2e" TIMEOUT 90 RESOURCE_LOCK player COST 500
      ENVIRONMENT "GUI_SHOTS=${CMAKE_CURRENT_BINARY_DIR}/e2e-shots;${_vxr_e2e_programs}")
  endforeach()

  # A window test on the same footing: missing, unusable and corrupt clients, repaired from
  # the stack's release.
  add_test(NAME gui_launch_failure COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/gui/launch_failure_test.sh)
  set_tests_properties(gui_launch_failure PROPERTIES LABELS "gui" TIMEOUT 120 RESOURCE_LOCK player COST 500
    ENVIRONMENT "GUI_SHOTS=${CMAKE_CURRENT_BINARY_DIR}/gui-shots;${_vxr_e2e_programs}")
endif()
