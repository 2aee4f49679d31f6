# Account tests. cpp-httplib (the fake servers) comes with vxr_account.

# Everything that touches the kernel key store runs in its own program inside a fresh
# anonymous session keyring ("keyctl session -"), with a test service name, so it never
# sees or changes the player's real entry.
find_program(VXR_KEYCTL keyctl REQUIRED)
add_executable(vxr_keyring_tests
  keyring/account_browser_sign_in.cpp
  keyring/account_session_restore.cpp
  keyring/account_ticket_server.cpp
  keyring/account_token_store.cpp
  keyring/main.cpp)
target_include_directories(vxr_keyring_tests PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
target_compile_options(vxr_keyring_tests PRIVATE ${VXR_TEST_WARNINGS})
target_link_libraries(vxr_keyring_tests PRIVATE vxr_account GTest::gtest GTest::gmock)
target_precompile_headers(vxr_keyring_tests PRIVATE ${VXR_TEST_PRECOMPILED} <httplib.h>)
add_test(NAME account_keyring COMMAND ${VXR_KEYCTL} session - $<TARGET_FILE:vxr_keyring_tests>)
set_tests_properties(account_keyring PROPERTIES LABELS "nogui")
vxr_test_timeout(account_keyring 60)
