# The manifest publisher tool, run end to end against OpenSSL's own Ed25519.
find_program(VXR_OPENSSL_PROGRAM openssl)
if(VXR_OPENSSL_PROGRAM)
  add_test(NAME manifest_tool
    COMMAND sh ${CMAKE_CURRENT_LIST_DIR}/manifest_tool_test.sh $<TARGET_FILE:vxr-manifest>)
  vxr_test_properties(manifest_tool 60 LABELS "nogui")
endif()
