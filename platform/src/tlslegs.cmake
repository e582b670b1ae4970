# vrx_tls_legs: the two TLS legs of an intercepted flow (server side, client
# side), their per-worker TLS contexts, and the stream layer's engagement of
# them (futures "ssl_up" and "ssl_down", close, half-close and error hooks).
# Start-up hands them to the engine with ssl_stream_engine_attach().
#
# The TLS manager may be declared in a deferred call; this fragment then
# comes back after it.
vrx_targets_ready(_ready vrx_tls_legs DEFER TARGETS vrx_tls_manager vrx_engine)
if(NOT _ready)
  return()
endif()

pkg_check_modules(VRX_TLSLEGS_EVENT REQUIRED IMPORTED_TARGET libevent_core libevent_openssl)

add_library(vrx_tls_legs STATIC
  ${CMAKE_CURRENT_LIST_DIR}/ssl_stream.cc
  ${CMAKE_CURRENT_LIST_DIR}/ssl_stream_ctx.cc
  ${CMAKE_CURRENT_LIST_DIR}/ssl_stream_upstream.cc
  ${CMAKE_CURRENT_LIST_DIR}/ssl_stream_downstream.cc
  ${CMAKE_CURRENT_LIST_DIR}/ssl_stream_engage.cc
  ${CMAKE_CURRENT_LIST_DIR}/ssl_stream_io.cc)
target_include_directories(vrx_tls_legs PUBLIC ${VRX_PLATFORM_INCLUDE} PRIVATE ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(vrx_tls_legs PUBLIC
  vrx_tls_manager vrx_tls_stores vrx_trust vrx_tls_keys vrx_engine vrx_ssl_utils vrx_base vexo
  OpenSSL::SSL OpenSSL::Crypto PkgConfig::VRX_TLSLEGS_EVENT)

set(_tlslegs_test_dir ${CMAKE_CURRENT_LIST_DIR}/../test)
foreach(t intercept faults)
  if(EXISTS ${_tlslegs_test_dir}/test_ssl_stream_${t}.cc)
    vrx_add_test(test_ssl_stream_${t}
      SOURCES ${_tlslegs_test_dir}/test_ssl_stream_${t}.cc ${_tlslegs_test_dir}/tls_legs_test_util.cc
              ${_tlslegs_test_dir}/engine_test_util.cc ${_tlslegs_test_dir}/ssl_manager_test_util.cc
      LIBS vrx_tls_legs)
    if(TARGET test_ssl_stream_${t})
      target_include_directories(test_ssl_stream_${t} PRIVATE ${CMAKE_CURRENT_LIST_DIR} ${_tlslegs_test_dir})
    endif()
  endif()
endforeach()
