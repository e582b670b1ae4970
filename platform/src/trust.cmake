# vrx_trust: the trusted certificate store (CA files and CRLs, run-time
# updates from the policy tables, verification of server chains) and the
# report of unknown intermediate CAs to Kafka.
vrx_targets_ready(_ready vrx_trust TARGETS vrx_ssl_utils vrx_resources nork)
if(NOT _ready)
  return()
endif()

pkg_check_modules(VRX_TRUST_CJSON REQUIRED IMPORTED_TARGET libcjson)

add_library(vrx_trust STATIC
  ${CMAKE_CURRENT_LIST_DIR}/ssl_trusted_cert_storage.cc
  ${CMAKE_CURRENT_LIST_DIR}/ssl_trusted_cert_verify.cc
  ${CMAKE_CURRENT_LIST_DIR}/ssl_trusted_cert_update.cc
  ${CMAKE_CURRENT_LIST_DIR}/ssl_mid_cert_logger.cc)
target_include_directories(vrx_trust PUBLIC ${VRX_PLATFORM_INCLUDE})
target_link_libraries(vrx_trust PUBLIC vrx_ssl_utils vrx_resources nork vexo PRIVATE PkgConfig::VRX_TRUST_CJSON)

vrx_add_test(test_ssl_trusted_cert_storage
  SOURCES test/test_ssl_trusted_cert_storage.cc test/trust_test_pki.cc
  LIBS vrx_trust)
vrx_add_test(test_ssl_trusted_cert_update
  SOURCES test/test_ssl_trusted_cert_update.cc test/trust_test_pki.cc
  LIBS vrx_trust)
vrx_add_test(test_ssl_mid_cert_logger
  SOURCES test/test_ssl_mid_cert_logger.cc test/trust_test_pki.cc
  LIBS vrx_trust)
