# Account tests.
#
# The loopback servers (browser sign-in listener, ticket-refresh server, and the tests' fake
# back end and identity provider) use cpp-httplib, whose Debian package ships a compiled
# library: link it, with the definitions its header must be compiled with.
pkg_check_modules(CPP_HTTPLIB REQUIRED IMPORTED_TARGET GLOBAL cpp-httplib)
target_link_libraries(vxr_core PUBLIC PkgConfig::CPP_HTTPLIB)
if(TARGET vxr_integration_tests)
  target_link_libraries(vxr_integration_tests PRIVATE PkgConfig::CPP_HTTPLIB)
endif()

# Everything that touches the kernel key store runs in its own program inside a fresh
# anonymous session keyring ("keyctl session -"), with a test service name, so it never
# sees or changes the player's real entry.
file(GLOB VXR_KEYRING_TEST_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/keyring/*.cpp)
if(VXR_KEYRING_TEST_SOURCES)
  find_program(VXR_KEYCTL keyctl REQUIRED)
  add_executable(vxr_keyring_tests ${VXR_KEYRING_TEST_SOURCES})
  target_include_directories(vxr_keyring_tests PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
  target_link_libraries(vxr_keyring_tests PRIVATE vxr_core PkgConfig::CPP_HTTPLIB
    GTest::gtest GTest::gmock)
  add_test(NAME account_keyring COMMAND ${VXR_KEYCTL} session - $<TARGET_FILE:vxr_keyring_tests>)
  set_tests_properties(account_keyring PROPERTIES LABELS "nogui")
endif()
