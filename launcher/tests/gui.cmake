# The window tests drive the real launcher under Xvfb. Their screenshots stay in
# gui-shots/ of the build tree for a person to look at after a run.
if(TARGET vxr-launcher)
  # A launcher that trusts a signing key made for these tests, so that a test can publish
  # a release it accepts (the default key's private half is not ours). Only its compiled
  # update settings differ: its own update_config.cpp object comes before the archive's.
  set(_vxr_test_key ${CMAKE_CURRENT_BINARY_DIR}/gui-signing.pem)
  if(NOT EXISTS ${_vxr_test_key})
    execute_process(COMMAND openssl genpkey -algorithm ed25519 -out ${_vxr_test_key}
      COMMAND_ERROR_IS_FATAL ANY)
  endif()
  execute_process(
    COMMAND sh -c "openssl pkey -in '${_vxr_test_key}' -pubout -outform DER | tail -c 32 | od -An -tx1 | tr -d ' \\n'"
    OUTPUT_VARIABLE _vxr_test_public_key COMMAND_ERROR_IS_FATAL ANY)
  block(SCOPE_FOR VARIABLES)
    set(VXR_MANIFEST_PUBLIC_KEY ${_vxr_test_public_key})
    configure_file(${PROJECT_SOURCE_DIR}/launcher/build_config.hpp.in
      ${CMAKE_CURRENT_BINARY_DIR}/testkey-generated/build_config.hpp @ONLY)
  endblock()
  add_executable(vxr-launcher-testkey ${PROJECT_SOURCE_DIR}/launcher/src/main.cpp
    ${PROJECT_SOURCE_DIR}/launcher/src/gl_textures.cpp
    ${PROJECT_SOURCE_DIR}/launcher/src/update/update_config.cpp)
  target_include_directories(vxr-launcher-testkey BEFORE PRIVATE
    ${CMAKE_CURRENT_BINARY_DIR}/testkey-generated)
  target_compile_options(vxr-launcher-testkey PRIVATE ${VXR_WARNINGS})
  target_link_libraries(vxr-launcher-testkey PRIVATE vxr_ui PkgConfig::GLFW OpenGL::GL ${CMAKE_DL_LIBS})

  add_test(NAME gui_window COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/gui/window_test.sh $<TARGET_FILE:vxr-launcher>)
  set_tests_properties(gui_window PROPERTIES LABELS "gui" TIMEOUT 300)
  add_test(NAME gui_hidpi COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/gui/hidpi_test.sh $<TARGET_FILE:vxr-launcher>)
  set_tests_properties(gui_hidpi PROPERTIES LABELS "gui" TIMEOUT 300
    ENVIRONMENT "GUI_SHOTS=${CMAKE_CURRENT_BINARY_DIR}/gui-shots")
  # A second start on a running launcher's installation shows that launcher and ends; a
  # swap of the launcher cut short is finished by the next start.
  add_test(NAME gui_second_launcher
    COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/gui/second_launcher_test.sh $<TARGET_FILE:vxr-launcher>)
  set_tests_properties(gui_second_launcher PROPERTIES LABELS "gui" TIMEOUT 300
    ENVIRONMENT "GUI_SHOTS=${CMAKE_CURRENT_BINARY_DIR}/gui-shots")
  # Typing into the sign-in dialog against a fake back end on the same default port.
  add_test(NAME gui_typing
    COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/gui/typing_test.sh $<TARGET_FILE:vxr-launcher>)
  set_tests_properties(gui_typing PROPERTIES LABELS "gui" TIMEOUT 600 RUN_SERIAL TRUE
    ENVIRONMENT "GUI_SHOTS=${CMAKE_CURRENT_BINARY_DIR}/gui-shots")
  # News and a display name in Polish, Greek, Russian and Chinese, read off the screen.
  add_test(NAME gui_text COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/gui/text_test.sh $<TARGET_FILE:vxr-launcher>)
  set_tests_properties(gui_text PROPERTIES LABELS "gui" TIMEOUT 300 RUN_SERIAL TRUE
    ENVIRONMENT "GUI_SHOTS=${CMAKE_CURRENT_BINARY_DIR}/gui-shots")
  # Long names, file names and errors inside their frames; slow answers on screen.
  add_test(NAME gui_frames
    COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/gui/frames_test.sh $<TARGET_FILE:vxr-launcher-testkey>
      $<TARGET_FILE:vxr-manifest> ${_vxr_test_key})
  set_tests_properties(gui_frames PROPERTIES LABELS "gui" TIMEOUT 300 RUN_SERIAL TRUE
    ENVIRONMENT "GUI_SHOTS=${CMAKE_CURRENT_BINARY_DIR}/gui-shots")
endif()
