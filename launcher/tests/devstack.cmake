# The development stack end to end: a release published with the built tools, served by
# vxr-devstack, installed by vxr-update, and the back end's sign-in and ticket flow.
# The tools are defined after this directory; generator expressions resolve them later.
find_program(VXR_CURL_PROGRAM curl)
if(VXR_CURL_PROGRAM)
  add_test(NAME devstack
    COMMAND sh ${CMAKE_CURRENT_LIST_DIR}/devstack_test.sh ${PROJECT_SOURCE_DIR}/devstack/publish.sh
      $<TARGET_FILE:vxr-manifest> $<TARGET_FILE:vxr-client> $<TARGET_FILE:vxr-devstack>
      $<TARGET_FILE:vxr-update>)
  set_tests_properties(devstack PROPERTIES LABELS "nogui" TIMEOUT 120)
endif()
