# vrx_tls_keys: the key keeper (keyrings forged with the local CA or fetched
# from the certificate store, their cache, the store health check) and the
# pool of keys made ahead of time for forged certificates.
vrx_targets_ready(_ready vrx_tls_keys TARGETS vrx_base vrx_ssl_utils vrx_rpc vexo)
if(NOT _ready)
  return()
endif()

pkg_check_modules(VRX_KEYS_EVENT REQUIRED IMPORTED_TARGET libevent_core libevent_extra)
pkg_check_modules(VRX_KEYS_CJSON REQUIRED IMPORTED_TARGET libcjson)

add_library(vrx_tls_keys STATIC
  ${CMAKE_CURRENT_LIST_DIR}/key_keeper.cc
  ${CMAKE_CURRENT_LIST_DIR}/key_keeper_cache.cc
  ${CMAKE_CURRENT_LIST_DIR}/key_keeper_store.cc
  ${CMAKE_CURRENT_LIST_DIR}/key_keeper_health.cc
  ${CMAKE_CURRENT_LIST_DIR}/key_pool.cc)
target_include_directories(vrx_tls_keys
  PUBLIC ${VRX_PLATFORM_INCLUDE}
  PRIVATE ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(vrx_tls_keys PUBLIC
  vrx_base vrx_ssl_utils vrx_rpc vexo
  PkgConfig::VRX_KEYS_EVENT PkgConfig::VRX_KEYS_CJSON Threads::Threads)

set(_kk_test_dir ${CMAKE_CURRENT_LIST_DIR}/../test)
add_library(key_keeper_test_util STATIC EXCLUDE_FROM_ALL ${_kk_test_dir}/key_keeper_test_util.cc)
target_include_directories(key_keeper_test_util PUBLIC ${_kk_test_dir})
target_link_libraries(key_keeper_test_util PUBLIC vrx_tls_keys vrx_test_support)

vrx_add_test(test_key_keeper_local SOURCES ${_kk_test_dir}/test_key_keeper_local.cc LIBS key_keeper_test_util)
# Store mode runs against the certstore tool, started by the test.
vrx_add_test(test_key_keeper_store SOURCES ${_kk_test_dir}/test_key_keeper_store.cc LIBS key_keeper_test_util)
if(TARGET test_key_keeper_store AND EXISTS ${CMAKE_SOURCE_DIR}/tools/certstore/CMakeLists.txt)
  add_dependencies(test_key_keeper_store certstore)
endif()
