# libFuzzer targets (VXR_FUZZ, clang only), one program per reader of outside input, run by
# scripts/fuzz. Each target's seeds live in seeds/<name>/, its dictionary (if any) beside.

set(VXR_FUZZ_DIR ${CMAKE_CURRENT_LIST_DIR})

# vxr_fuzz_target(NAME SOURCE LIBRARY [SUPPORT_SOURCE...])
# Support sources are named from launcher/tests (e.g. support/canonical_json.cpp).
function(vxr_fuzz_target name source library)
  list(TRANSFORM ARGN PREPEND ${VXR_FUZZ_DIR}/../)
  add_executable(${name} ${VXR_FUZZ_DIR}/${source} ${ARGN})
  target_include_directories(${name} PRIVATE ${VXR_FUZZ_DIR}/..)
  target_compile_options(${name} PRIVATE ${VXR_WARNINGS})
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  target_link_libraries(${name} PRIVATE ${library})
  add_dependencies(vxr_fuzz ${name})
endfunction()

add_custom_target(vxr_fuzz)
# The tree writer the streaming canonical writer is held against lives with the tests.
vxr_fuzz_target(fuzz_manifest manifest_fuzz.cpp vxr_update support/canonical_json.cpp)
vxr_fuzz_target(fuzz_signature signature_fuzz.cpp vxr_update)
vxr_fuzz_target(fuzz_base64 base64_fuzz.cpp vxr_platform)
vxr_fuzz_target(fuzz_token_claims token_claims_fuzz.cpp vxr_account)
vxr_fuzz_target(fuzz_callback_query callback_query_fuzz.cpp vxr_account)
vxr_fuzz_target(fuzz_ticket_server ticket_server_fuzz.cpp vxr_account)
vxr_fuzz_target(fuzz_chunk_list chunk_list_fuzz.cpp vxr_transfer)
vxr_fuzz_target(fuzz_key_document key_document_fuzz.cpp vxr_update)
