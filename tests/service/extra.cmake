# The page's side of the protocol (encrypted and chunked commands, a TLS
# client, the service as a child process), shared by the service tests.
file(GLOB _pageclient_src CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/client/*.cpp)
add_library(pageclient STATIC ${_pageclient_src})
target_include_directories(pageclient PUBLIC ${CMAKE_CURRENT_LIST_DIR}/client)
target_link_libraries(pageclient PUBLIC PkgConfig::JSONCPP OpenSSL::SSL OpenSSL::Crypto GTest::gtest)
target_compile_definitions(pageclient PRIVATE
  LOCKFERN_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
  LOCKFERN_BINARY_DIR="${CMAKE_BINARY_DIR}")

target_link_libraries(${t} PRIVATE pageclient)
target_compile_definitions(${t} PRIVATE LOCKFERN_SOURCE_DIR="${CMAKE_SOURCE_DIR}")

# Tests of the running executable. They bind the service's fixed ports: in a
# network namespace of each test's own, where the user who runs ctest may
# make one (root), they run side by side; elsewhere none of them may run
# beside another. ctest decides when it runs (ports_lock.cmake).
file(GLOB _e2e_src CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/e2e/*.cpp)
if(_e2e_src)
  add_executable(test_service_e2e ${_e2e_src})
  # device: the PKCS#11 test tokens are set up through the module layer;
  # provider: the names the traces give the signature forms.
  target_link_libraries(test_service_e2e PRIVATE testcommon pageclient device provider
                        GTest::gtest GTest::gmock)
  target_compile_definitions(test_service_e2e PRIVATE
    LOCKFERN_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
    LOCKFERN_BINARY_DIR="${CMAKE_BINARY_DIR}"
    LOCKFERN_TEST_DEVICE_DIR="${LOCKFERN_TEST_DEVICE_DIR}")
  add_dependencies(test_service_e2e lockfernservice)
  get_property(_e2e_devices GLOBAL PROPERTY LOCKFERN_TEST_DEVICES)
  if(_e2e_devices)
    add_dependencies(test_service_e2e ${_e2e_devices})
  endif()
  gtest_discover_tests(test_service_e2e DISCOVERY_TIMEOUT 60
    PROPERTIES ENVIRONMENT "LOCKFERN_BINARY_DIR=${CMAKE_BINARY_DIR}")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${CMAKE_CURRENT_LIST_DIR}/ports_lock.cmake)
endif()
