# The window tests drive the real launcher under Xvfb. Their screenshots stay in
# gui-shots/ of the build tree for a person to look at after a run.
if(TARGET vxr-launcher)
  add_test(NAME gui_window COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/gui/window_test.sh $<TARGET_FILE:vxr-launcher>)
  set_tests_properties(gui_window PROPERTIES LABELS "gui" TIMEOUT 300)
  # Sign in, PLAY and the ticket refresh against the development stack on the launcher's
  # default addresses (port 8470), hence serial.
  add_test(NAME gui_play
    COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/gui/play_test.sh $<TARGET_FILE:vxr-launcher>
      $<TARGET_FILE:vxr-devstack> $<TARGET_FILE:vxr-client> $<TARGET_FILE:vxr-manifest>
      ${PROJECT_SOURCE_DIR}/devstack/publish.sh)
  set_tests_properties(gui_play PROPERTIES LABELS "gui" TIMEOUT 300 RUN_SERIAL TRUE
    ENVIRONMENT "GUI_SHOTS=${CMAKE_CURRENT_BINARY_DIR}/gui-shots")
  # Typing into the sign-in dialog against a fake back end on the same default port.
  add_test(NAME gui_typing
    COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/gui/typing_test.sh $<TARGET_FILE:vxr-launcher>)
  set_tests_properties(gui_typing PROPERTIES LABELS "gui" TIMEOUT 600 RUN_SERIAL TRUE
    ENVIRONMENT "GUI_SHOTS=${CMAKE_CURRENT_BINARY_DIR}/gui-shots")
endif()
