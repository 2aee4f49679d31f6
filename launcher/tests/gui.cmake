# The window tests drive the real launcher under Xvfb.
if(TARGET vxr-launcher)
  add_test(NAME gui_window COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/gui/window_test.sh $<TARGET_FILE:vxr-launcher>)
  set_tests_properties(gui_window PROPERTIES LABELS "gui" TIMEOUT 300)
endif()
