# The manifest publisher tool, run end to end against OpenSSL's own Ed25519.
find_program(VXR_OPENSSL_PROGRAM openssl)
if(VXR_OPENSSL_PROGRAM)
  add_test(NAME manifest_tool
    COMMAND sh ${CMAKE_CURRENT_LIST_DIR}/manifest_tool_test.sh $<TARGET_FILE:vxr-manifest>)
  set_tests_properties(manifest_tool PROPERTIES LABELS "nogui")
  vxr_test_timeout(manifest_tool 60)
endif()
