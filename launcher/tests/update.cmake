# Update area: TLS checks against nginx and the memory benchmark. The loopback test
# servers' library (cpp-httplib) comes with vxr_account.

# HTTPS against nginx with a throwaway CA (needs root: it adds the CA to the system store
# for the duration of the run and removes it again, so it holds that store's lock).
# The tools are defined after this directory; generator expressions resolve them later.
add_test(NAME update_tls
  COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/update_tls.sh $<TARGET_FILE:vxr-update> $<TARGET_FILE:vxr-manifest>)
set_tests_properties(update_tls PROPERTIES LABELS "nogui" RESOURCE_LOCK system_ca_store)
vxr_test_timeout(update_tls 60)

# One whole update behind nginx that sheds load (limit_conn), in a single run.
add_test(NAME update_shedding
  COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/update_shedding.sh $<TARGET_FILE:vxr-update> $<TARGET_FILE:vxr-manifest>)
set_tests_properties(update_shedding PROPERTIES LABELS "nogui")
vxr_test_timeout(update_shedding 60)

# nginx gzips the news and the manifest, and a manifest that inflates past its cap; the
# files are asked for and sent as stored.
add_test(NAME update_compression
  COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/update_compression.sh $<TARGET_FILE:vxr-update> $<TARGET_FILE:vxr-manifest>)
set_tests_properties(update_compression PROPERTIES LABELS "nogui")
vxr_test_timeout(update_compression 30)

# The headless updater's --limit-rate: one limit for all transfers of a run, behind nginx.
add_test(NAME update_limit_rate
  COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/update_limit_rate.sh $<TARGET_FILE:vxr-update> $<TARGET_FILE:vxr-manifest>)
set_tests_properties(update_limit_rate PROPERTIES LABELS "nogui")
vxr_test_timeout(update_limit_rate 30)

# Peak memory of one 2 GiB download (run by hand with --compare-curl for throughput).
add_executable(update_download_bench bench/update_download_bench.cpp)
target_compile_options(update_download_bench PRIVATE ${VXR_TEST_WARNINGS})
target_link_libraries(update_download_bench PRIVATE vxr_update vxr_account)
if(NOT VXR_SANITIZE)
  add_test(NAME update_download_memory COMMAND update_download_bench --max-rss-mib 64)
  set_tests_properties(update_download_memory PROPERTIES LABELS "nogui;slow")
  vxr_test_timeout(update_download_memory 120)
endif()

# nginx's own ETag and Last-Modified: a second vxr-update run is answered 304 and keeps the
# release from the kept manifest; a new release is fetched whole.
add_test(NAME update_validators
  COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/update_validators.sh $<TARGET_FILE:vxr-update> $<TARGET_FILE:vxr-manifest>)
set_tests_properties(update_validators PROPERTIES LABELS "nogui")
vxr_test_timeout(update_validators 30)
