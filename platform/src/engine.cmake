# vrx_engine: workers, the DOV v2 intake, streams, the plugin registry and
# stream API, the control-message sender and the DOV watchdog.
# vrx_startup: the process's start-up in its fixed order, which wires the
# engine to the services built on it (key keeper, business resources, TLS
# manager and legs, decryption policy). vrx: the engine process (main alone).
if(NOT TARGET vrx_base OR NOT TARGET breakpad OR NOT TARGET vrx_tls_keys)
  message(STATUS "vrx_engine: waiting for the vrx_base, breakpad and vrx_tls_keys libraries")
  return()
endif()

pkg_check_modules(VRX_ENGINE_EVENT REQUIRED IMPORTED_TARGET
  libevent_core libevent_extra libevent_pthreads libevent_openssl)
pkg_check_modules(VRX_ENGINE_SYSTEMD REQUIRED IMPORTED_TARGET libsystemd)

set(VRX_VERSION_STRING "4.3.30.202103251012260800-7e54768")

add_library(vrx_engine STATIC
  ${CMAKE_CURRENT_LIST_DIR}/vrx_proxy.cc
  ${CMAKE_CURRENT_LIST_DIR}/proxy_config.cc
  ${CMAKE_CURRENT_LIST_DIR}/proxy_stat.cc
  ${CMAKE_CURRENT_LIST_DIR}/work_thread.cc
  ${CMAKE_CURRENT_LIST_DIR}/acceptor_dov_v2.cc
  ${CMAKE_CURRENT_LIST_DIR}/sender_scm.cc
  ${CMAKE_CURRENT_LIST_DIR}/watchdog_dov.cc
  ${CMAKE_CURRENT_LIST_DIR}/stream.cc
  ${CMAKE_CURRENT_LIST_DIR}/stream_conn.cc
  ${CMAKE_CURRENT_LIST_DIR}/stream_relay.cc
  ${CMAKE_CURRENT_LIST_DIR}/stream_splice.cc
  ${CMAKE_CURRENT_LIST_DIR}/stream_tls.cc
  ${CMAKE_CURRENT_LIST_DIR}/stream_api.cc
  ${CMAKE_CURRENT_LIST_DIR}/plugin_registry.cc)
target_include_directories(vrx_engine
  PUBLIC ${VRX_PLATFORM_INCLUDE}
  PRIVATE ${CMAKE_CURRENT_LIST_DIR})
target_compile_definitions(vrx_engine PRIVATE VRX_VERSION_STRING="${VRX_VERSION_STRING}")
# Each worker keeps an HTTP client of the key keeper.
target_link_libraries(vrx_engine PUBLIC
  vrx_base vexo field_stat2 breakpad vrx_tls_keys
  PkgConfig::VRX_ENGINE_EVENT PkgConfig::VRX_ENGINE_SYSTEMD Threads::Threads)

# The services start-up wires in build on vrx_engine and are declared by
# fragments read after this one: the process is declared once the whole
# directory has been read (and once more after late fragments, see below).
set(_vrx_engine_dir ${CMAKE_CURRENT_LIST_DIR})
function(_vrx_declare_process)
  if(TARGET vrx)
    return()
  endif()
  set(_missing "")
  foreach(dep vrx_tls_legs vrx_tls_manager vrx_resources)
    if(NOT TARGET ${dep})
      list(APPEND _missing ${dep})
    endif()
  endforeach()
  if(_missing)
    get_property(_retried GLOBAL PROPERTY _VRX_PROCESS_RETRIED)
    if(NOT _retried)
      # A fragment that waits for others declares its library in a deferred
      # call of its own; come back after those.
      set_property(GLOBAL PROPERTY _VRX_PROCESS_RETRIED TRUE)
      cmake_language(DEFER CALL _vrx_declare_process)
    else()
      message(STATUS "vrx: waiting for ${_missing}")
    endif()
    return()
  endif()
  add_library(vrx_startup STATIC
    ${_vrx_engine_dir}/vrx_startup.cc
    ${_vrx_engine_dir}/vrx_proxy_ssl.cc)
  target_include_directories(vrx_startup PRIVATE ${_vrx_engine_dir})
  target_link_libraries(vrx_startup PUBLIC vrx_engine vrx_tls_legs vrx_tls_manager vrx_tls_keys vrx_resources)
  if(TARGET vrx_policy)
    target_link_libraries(vrx_startup PUBLIC vrx_policy)
    target_compile_definitions(vrx_startup PRIVATE VRX_HAVE_POLICY_ENFORCER=1)
  else()
    message(STATUS "vrx: built without the decryption policy enforcer (vrx_policy): every TLS flow is intercepted")
  endif()
  add_executable(vrx ${_vrx_engine_dir}/main.cc)
  target_include_directories(vrx PRIVATE ${_vrx_engine_dir})
  # The plugins build on the engine, never the reverse: only the process
  # links them (their modules come after platform, hence names, not targets).
  target_link_libraries(vrx PRIVATE vrx_startup vrx_http)
endfunction()
cmake_language(DEFER CALL _vrx_declare_process)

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
