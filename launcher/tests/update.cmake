# Update area: the loopback test server library, TLS checks against nginx and the memory
# benchmark.

if(NOT TARGET PkgConfig::VXR_HTTPLIB)
  pkg_check_modules(VXR_HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
endif()
if(TARGET vxr_integration_tests)
  target_link_libraries(vxr_integration_tests PRIVATE PkgConfig::VXR_HTTPLIB)
endif()
