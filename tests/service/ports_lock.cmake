# Read by ctest each time it runs, after the discovered end-to-end tests:
# whether they may run side by side is a question of who runs them, not of
# who configured the build. Where ctest's user may make a network namespace
# (root), each test program makes one of its own and the service's ports
# there are its own; elsewhere the tests bind the machine's ports 5526..5530
# and run one at a time.
execute_process(COMMAND unshare --net true RESULT_VARIABLE _own_network
                OUTPUT_QUIET ERROR_QUIET)
if(NOT _own_network EQUAL 0 AND test_service_e2e_TESTS)
  set_tests_properties(${test_service_e2e_TESTS} PROPERTIES RESOURCE_LOCK lockfern_service_ports)
endif()
