# vrx_base: the helpers every other engine module builds on (utilities,
# control messages, futures). Futures keep their statistics in field_stat2,
# keyed through a Vexo hash table, so the library needs both.
vrx_targets_ready(_ready vrx_base TARGETS vexo field_stat2)
if(NOT _ready)
  return()
endif()

add_library(vrx_base STATIC
  ${CMAKE_CURRENT_LIST_DIR}/vrx_utils.cc
  ${CMAKE_CURRENT_LIST_DIR}/vrx_cmsg.cc
  ${CMAKE_CURRENT_LIST_DIR}/future.cc)
target_include_directories(vrx_base PUBLIC ${VRX_PLATFORM_INCLUDE})
target_link_libraries(vrx_base PUBLIC vexo field_stat2 Threads::Threads)

vrx_add_test(test_vrx_utils SOURCES test/test_vrx_utils.cc LIBS vrx_base)
vrx_add_test(test_vrx_cmsg SOURCES test/test_vrx_cmsg.cc LIBS vrx_base)
vrx_add_test(test_future SOURCES test/test_future.cc LIBS vrx_base)
vrx_add_test(test_future_no_stats SOURCES test/test_future_no_stats.cc LIBS vrx_base)
