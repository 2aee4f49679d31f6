# The development stack: nginx serving a release published with the built tools to
# vxr-update, and the stack's own checks of its identity provider and back end.
# The tools are defined after this directory; generator expressions resolve them later.
find_program(VXR_CURL_PROGRAM curl)
if(VXR_CURL_PROGRAM)
  add_test(NAME devstack
    COMMAND sh ${CMAKE_CURRENT_LIST_DIR}/devstack_test.sh ${PROJECT_SOURCE_DIR}/devstack/stack
      ${PROJECT_SOURCE_DIR}/devstack/publish.sh $<TARGET_FILE:vxr-manifest>
      $<TARGET_FILE:vxr-client> $<TARGET_FILE:vxr-update>)
  set_tests_properties(devstack PROPERTIES LABELS "nogui")
  vxr_test_timeout(devstack 120)
endif()
add_test(NAME devstack_peers COMMAND ${PROJECT_SOURCE_DIR}/devstack/selftest
  $<TARGET_FILE:vxr-manifest> $<TARGET_FILE:vxr-client>)
set_tests_properties(devstack_peers PROPERTIES LABELS "devstack")
vxr_test_timeout(devstack_peers 150)
