# HTTP RPC client: one asynchronous evhttp request per future.
vrx_targets_ready(_ready vrx_rpc TARGETS vrx_base)
if(NOT _ready)
  return()
endif()

pkg_check_modules(VRX_RPC_EVENT REQUIRED IMPORTED_TARGET libevent_core libevent_extra)

add_library(vrx_rpc STATIC ${CMAKE_CURRENT_LIST_DIR}/vrx_rpc.cc)
target_include_directories(vrx_rpc PUBLIC ${VRX_PLATFORM_INCLUDE})
target_link_libraries(vrx_rpc PUBLIC vrx_base PkgConfig::VRX_RPC_EVENT)

vrx_add_test(test_vrx_rpc SOURCES test/test_vrx_rpc.cc LIBS vrx_rpc)
