# The window tests drive the real launcher under Xvfb, each on an X server of its own, side
# by side. Their screenshots stay in gui-shots/ of the build tree for a person to look at
# after a run. Tests that run the launcher as the player share that user's key store, which
# they clear: they hold the "player" lock, one at a time. Those that talk to a back end run
# the test build of the launcher (vxr-launcher-e2e, see e2e.cmake), pointed at theirs on a
# free port.
if(TARGET vxr-launcher)
  # A signing key made for these tests, which the test build trusts, so that a test can
  # publish a release it accepts (the default key's private half is not ours).
  set(_vxr_test_key ${CMAKE_CURRENT_BINARY_DIR}/gui-signing.pem)
  if(NOT EXISTS ${_vxr_test_key})
    execute_process(COMMAND openssl genpkey -algorithm ed25519 -out ${_vxr_test_key}
      COMMAND_ERROR_IS_FATAL ANY)
  endif()
  execute_process(
    COMMAND sh -c "openssl pkey -in '${_vxr_test_key}' -pubout -outform DER | tail -c 32 | od -An -tx1 | tr -d ' \\n'"
    OUTPUT_VARIABLE _vxr_test_public_key COMMAND_ERROR_IS_FATAL ANY)

  add_test(NAME gui_window COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/gui/window_test.sh $<TARGET_FILE:vxr-launcher>)
  set_tests_properties(gui_window PROPERTIES LABELS "gui" TIMEOUT 60)
  add_test(NAME gui_hidpi COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/gui/hidpi_test.sh $<TARGET_FILE:vxr-launcher>)
  set_tests_properties(gui_hidpi PROPERTIES LABELS "gui" TIMEOUT 60
    ENVIRONMENT "GUI_SHOTS=${CMAKE_CURRENT_BINARY_DIR}/gui-shots")
  # A second start on a running launcher's installation shows that launcher and ends; a
  # swap of the launcher cut short is finished by the next start.
  add_test(NAME gui_second_launcher
    COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/gui/second_launcher_test.sh $<TARGET_FILE:vxr-launcher>)
  set_tests_properties(gui_second_launcher PROPERTIES LABELS "gui" TIMEOUT 150
    ENVIRONMENT "GUI_SHOTS=${CMAKE_CURRENT_BINARY_DIR}/gui-shots")
  # Typing into the sign-in dialog against a fake back end.
  add_test(NAME gui_typing
    COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/gui/typing_test.sh $<TARGET_FILE:vxr-launcher-e2e>)
  # The tests holding "player" run one after another, so they go before the others, the
  # longest first. The longest of all, this one, types as a player of its own (an unused uid
  # with its own key store) beside that chain.
  set_tests_properties(gui_typing PROPERTIES LABELS "gui" TIMEOUT 240 RESOURCE_LOCK typing_player
    COST 1000
    ENVIRONMENT "GUI_SHOTS=${CMAKE_CURRENT_BINARY_DIR}/gui-shots;VXR_TEST_PLAYER_UID=65533")
  # News and a display name in Polish, Greek, Russian and Chinese, read off the screen.
  add_test(NAME gui_text COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/gui/text_test.sh $<TARGET_FILE:vxr-launcher-e2e>)
  set_tests_properties(gui_text PROPERTIES LABELS "gui" TIMEOUT 60 RESOURCE_LOCK player COST 500
    ENVIRONMENT "GUI_SHOTS=${CMAKE_CURRENT_BINARY_DIR}/gui-shots")
  # Long names, file names and errors inside their frames; slow answers on screen.
  add_test(NAME gui_frames
    COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/gui/frames_test.sh $<TARGET_FILE:vxr-launcher-e2e>
      $<TARGET_FILE:vxr-manifest> ${_vxr_test_key})
  set_tests_properties(gui_frames PROPERTIES LABELS "gui" TIMEOUT 120 RESOURCE_LOCK player COST 500
    ENVIRONMENT "GUI_SHOTS=${CMAKE_CURRENT_BINARY_DIR}/gui-shots")
  # The gear's panel: pause, the speed limit and its settings file, the keyboard.
  add_test(NAME gui_update_panel
    COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/gui/update_panel_test.sh $<TARGET_FILE:vxr-launcher-e2e>
      $<TARGET_FILE:vxr-manifest> ${_vxr_test_key})
  set_tests_properties(gui_update_panel PROPERTIES LABELS "gui" TIMEOUT 240 RESOURCE_LOCK player
    COST 800 ENVIRONMENT "GUI_SHOTS=${CMAKE_CURRENT_BINARY_DIR}/gui-shots")
endif()
