# vrx_engine: start-up, workers, the DOV v2 intake, streams, the plugin
# registry and stream API, the control-message sender and the DOV watchdog.
# vrx: the engine process (main alone).
if(NOT TARGET vrx_base OR NOT TARGET breakpad)
  message(STATUS "vrx_engine: waiting for the vrx_base and breakpad libraries")
  return()
endif()

pkg_check_modules(VRX_ENGINE_EVENT REQUIRED IMPORTED_TARGET
  libevent_core libevent_extra libevent_pthreads libevent_openssl)
pkg_check_modules(VRX_ENGINE_SYSTEMD REQUIRED IMPORTED_TARGET libsystemd)

set(VRX_VERSION_STRING "4.3.30.202103251012260800-7e54768")

add_library(vrx_engine STATIC
  ${CMAKE_CURRENT_LIST_DIR}/vrx_proxy.cc
  ${CMAKE_CURRENT_LIST_DIR}/vrx_startup.cc
  ${CMAKE_CURRENT_LIST_DIR}/proxy_config.cc
  ${CMAKE_CURRENT_LIST_DIR}/proxy_stat.cc
  ${CMAKE_CURRENT_LIST_DIR}/work_thread.cc
  ${CMAKE_CURRENT_LIST_DIR}/acceptor_dov_v2.cc
  ${CMAKE_CURRENT_LIST_DIR}/sender_scm.cc
  ${CMAKE_CURRENT_LIST_DIR}/watchdog_dov.cc
  ${CMAKE_CURRENT_LIST_DIR}/stream.cc
  ${CMAKE_CURRENT_LIST_DIR}/stream_conn.cc
  ${CMAKE_CURRENT_LIST_DIR}/stream_relay.cc
  ${CMAKE_CURRENT_LIST_DIR}/stream_tls.cc
  ${CMAKE_CURRENT_LIST_DIR}/stream_api.cc
  ${CMAKE_CURRENT_LIST_DIR}/plugin_registry.cc)
target_include_directories(vrx_engine
  PUBLIC ${VRX_PLATFORM_INCLUDE}
  PRIVATE ${CMAKE_CURRENT_LIST_DIR})
target_compile_definitions(vrx_engine PRIVATE VRX_VERSION_STRING="${VRX_VERSION_STRING}")
target_link_libraries(vrx_engine PUBLIC
  vrx_base vexo field_stat2 breakpad
  PkgConfig::VRX_ENGINE_EVENT PkgConfig::VRX_ENGINE_SYSTEMD Threads::Threads)

add_executable(vrx ${CMAKE_CURRENT_LIST_DIR}/main.cc)
target_include_directories(vrx PRIVATE ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(vrx PRIVATE vrx_engine)

# Unit tests reach the engine's inner headers; each one runs quickly.
set(_vrx_engine_test_dir ${CMAKE_CURRENT_LIST_DIR}/../test)
foreach(t config worker stream plugin_api acceptor dov_links)
  if(EXISTS ${_vrx_engine_test_dir}/test_vrx_engine_${t}.cc)
    vrx_add_test(test_vrx_engine_${t}
      SOURCES ${_vrx_engine_test_dir}/test_vrx_engine_${t}.cc ${_vrx_engine_test_dir}/engine_test_util.cc
      LIBS vrx_engine)
    if(TARGET test_vrx_engine_${t})
      target_include_directories(test_vrx_engine_${t} PRIVATE ${CMAKE_CURRENT_LIST_DIR} ${_vrx_engine_test_dir})
    endif()
  endif()
endforeach()
