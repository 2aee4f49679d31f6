# Account tests. cpp-httplib (the fake servers) comes with vxr_core.

# Everything that touches the kernel key store runs in its own program inside a fresh
# anonymous session keyring ("keyctl session -"), with a test service name, so it never
# sees or changes the player's real entry.
file(GLOB VXR_KEYRING_TEST_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/keyring/*.cpp)
if(VXR_KEYRING_TEST_SOURCES)
  find_program(VXR_KEYCTL keyctl REQUIRED)
  add_executable(vxr_keyring_tests ${VXR_KEYRING_TEST_SOURCES})
  target_include_directories(vxr_keyring_tests PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
  target_link_libraries(vxr_keyring_tests PRIVATE vxr_core GTest::gtest GTest::gmock)
  add_test(NAME account_keyring COMMAND ${VXR_KEYCTL} session - $<TARGET_FILE:vxr_keyring_tests>)
  set_tests_properties(account_keyring PROPERTIES LABELS "nogui")
endif()
