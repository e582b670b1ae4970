# vrx_tls_manager: the TLS manager (section "ssl"): it creates and owns the
# stores both TLS legs share, applies the shared context options, forwards
# trust-store changes, keeps the master-key log and publishes the TLS
# statistics from a timer of the main loop.
#
# The stores come from fragments listed before or after this one; when they
# are not declared yet, this fragment runs again at the end of the directory.
vrx_targets_ready(_ready vrx_tls_manager DEFER TARGETS vrx_tls_stores vrx_trust vrx_tls_keys vrx_engine)
if(NOT _ready)
  return()
endif()

pkg_check_modules(VRX_TLSMGR_EVENT REQUIRED IMPORTED_TARGET libevent_core)

add_library(vrx_tls_manager STATIC
  ${CMAKE_CURRENT_LIST_DIR}/ssl_manager.cc
  ${CMAKE_CURRENT_LIST_DIR}/ssl_manager_stat.cc)
target_include_directories(vrx_tls_manager PUBLIC ${VRX_PLATFORM_INCLUDE} PRIVATE ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(vrx_tls_manager PUBLIC
  vrx_tls_stores vrx_trust vrx_tls_keys vrx_engine vrx_ssl_utils vrx_base vexo field_stat2
  OpenSSL::SSL OpenSSL::Crypto PkgConfig::VRX_TLSMGR_EVENT)

vrx_add_test(test_ssl_manager
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/../test/test_ssl_manager.cc ${CMAKE_CURRENT_LIST_DIR}/../test/ssl_manager_test_util.cc
  LIBS vrx_tls_manager)
