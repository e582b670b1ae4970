# vrx_policy: the decryption policy enforcer, the TLS manager's decision
# callback. It reads the security policy and decryption profile tables of the
# shared rule instance and sets the server-side leg's options.
#
# The fragments of the TLS manager and legs may themselves wait for the end
# of the directory; this one then waits too, and runs after them.
vrx_targets_ready(_ready vrx_policy DEFER TARGETS vrx_tls_legs vrx_tls_manager vrx_resources nork)
if(NOT _ready)
  return()
endif()

pkg_check_modules(VRX_POLICY_CJSON REQUIRED IMPORTED_TARGET libcjson)

add_library(vrx_policy STATIC
  ${CMAKE_CURRENT_LIST_DIR}/ssl_policy_params.cc
  ${CMAKE_CURRENT_LIST_DIR}/ssl_policy_enforcer.cc
  ${CMAKE_CURRENT_LIST_DIR}/ssl_policy_enforce_stream.cc)
target_include_directories(vrx_policy PUBLIC ${VRX_PLATFORM_INCLUDE} PRIVATE ${CMAKE_CURRENT_LIST_DIR})
# ssl_policy_enforce reaches the upstream leg through its option accessors.
target_link_libraries(vrx_policy PUBLIC
  vrx_tls_legs vrx_tls_manager vrx_resources nork vexo PkgConfig::VRX_POLICY_CJSON)

vrx_add_test(test_ssl_policy_enforcer
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/../test/test_ssl_policy_enforcer.cc
          ${CMAKE_CURRENT_LIST_DIR}/../test/engine_test_util.cc
  LIBS vrx_policy)
# The enforcer as the engine runs it, on real TLS flows through the legs.
vrx_add_test(test_ssl_policy_enforce_flows
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/../test/test_ssl_policy_enforce_flows.cc
          ${CMAKE_CURRENT_LIST_DIR}/../test/tls_legs_test_util.cc
          ${CMAKE_CURRENT_LIST_DIR}/../test/engine_test_util.cc
          ${CMAKE_CURRENT_LIST_DIR}/../test/ssl_manager_test_util.cc
  LIBS vrx_policy)
foreach(t test_ssl_policy_enforcer test_ssl_policy_enforce_flows)
  if(TARGET ${t})
    target_include_directories(${t} PRIVATE ${CMAKE_CURRENT_LIST_DIR} ${CMAKE_CURRENT_LIST_DIR}/../test)
  endif()
endforeach()
