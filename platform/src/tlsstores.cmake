# vrx_tls_stores: the stores the TLS legs share across workers: session
# caches toward servers and clients, the session-ticket key box, and the
# service cache with its JA3 policy table. The TLS manager creates them.
vrx_targets_ready(_ready vrx_tls_stores TARGETS vrx_ssl_utils vrx_resources vrx_engine nork)
if(NOT _ready)
  return()
endif()

find_package(OpenSSL 3.0 REQUIRED)
pkg_check_modules(VRX_TLS_STORES_EVENT REQUIRED IMPORTED_TARGET libevent_core)

add_library(vrx_tls_stores STATIC
  ${CMAKE_CURRENT_LIST_DIR}/ssl_sess_cache.cc
  ${CMAKE_CURRENT_LIST_DIR}/ssl_sess_ticket.cc
  ${CMAKE_CURRENT_LIST_DIR}/ssl_service_cache.cc
  ${CMAKE_CURRENT_LIST_DIR}/ssl_service_cache_stream.cc)
target_include_directories(vrx_tls_stores PUBLIC ${VRX_PLATFORM_INCLUDE} PRIVATE ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(vrx_tls_stores PUBLIC
  vrx_ssl_utils vrx_resources vrx_engine nork vexo vrx_base
  OpenSSL::SSL OpenSSL::Crypto PkgConfig::VRX_TLS_STORES_EVENT Threads::Threads)

set(_tlsstores_test_dir ${CMAKE_CURRENT_LIST_DIR}/../test)
vrx_add_test(test_ssl_sess_cache
  SOURCES ${_tlsstores_test_dir}/test_ssl_sess_cache.cc ${_tlsstores_test_dir}/tls_pair_util.cc
  LIBS vrx_tls_stores)
vrx_add_test(test_ssl_sess_ticket
  SOURCES ${_tlsstores_test_dir}/test_ssl_sess_ticket.cc ${_tlsstores_test_dir}/tls_pair_util.cc
  LIBS vrx_tls_stores)
vrx_add_test(test_ssl_service_cache
  SOURCES ${_tlsstores_test_dir}/test_ssl_service_cache.cc ${_tlsstores_test_dir}/engine_test_util.cc
  LIBS vrx_tls_stores)
if(TARGET test_ssl_service_cache)
  target_include_directories(test_ssl_service_cache PRIVATE ${CMAKE_CURRENT_LIST_DIR} ${_tlsstores_test_dir})
endif()
