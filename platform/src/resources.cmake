# Business resources shared by the business parts: the shared rule instance,
# the Kafka logger of policy events, the device id and the data-centre name.
vrx_targets_ready(_ready vrx_resources TARGETS vrx_base nork vexo)
if(NOT _ready)
  return()
endif()

pkg_check_modules(VRX_RES_RDKAFKA REQUIRED IMPORTED_TARGET rdkafka)
pkg_check_modules(VRX_RES_CJSON REQUIRED IMPORTED_TARGET libcjson)

add_library(vrx_resources STATIC
  ${CMAKE_CURRENT_LIST_DIR}/vrx_business_resource.cc
  ${CMAKE_CURRENT_LIST_DIR}/vrx_kafka_logger.cc)
# The start-up entry reads the engine's worker count; the engine links it in.
if(EXISTS ${VRX_PLATFORM_INCLUDE}/vrx_proxy.h)
  target_sources(vrx_resources PRIVATE ${CMAKE_CURRENT_LIST_DIR}/vrx_business_resource_startup.cc)
endif()
target_include_directories(vrx_resources PUBLIC ${VRX_PLATFORM_INCLUDE})
target_link_libraries(vrx_resources PUBLIC nork vrx_base vexo PkgConfig::VRX_RES_RDKAFKA PkgConfig::VRX_RES_CJSON)

vrx_add_test(test_vrx_kafka_logger SOURCES test/test_vrx_kafka_logger.cc LIBS vrx_resources)
vrx_add_test(test_vrx_business_resource SOURCES test/test_vrx_business_resource.cc LIBS vrx_resources)
