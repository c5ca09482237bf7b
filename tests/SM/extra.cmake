# SM4's constant-time check: the key schedule, the block functions and the
# cipher records run under valgrind's memcheck with the key and the data
# marked undefined; any address or branch that depends on them fails it
# (sm4_ct_check.c). The second test shows that the check sees a table
# lookup indexed by a secret.
find_program(LOCKFERN_VALGRIND valgrind)
find_path(LOCKFERN_VALGRIND_INCLUDE valgrind/memcheck.h)
# Not in the sanitizer build: valgrind cannot run AddressSanitizer's runtime.
if(LOCKFERN_SANITIZE)
  message(STATUS "sanitizer build: SM4's constant-time check runs in the normal build only")
elseif(LOCKFERN_VALGRIND AND LOCKFERN_VALGRIND_INCLUDE)
  add_executable(sm4_ct_check ${CMAKE_CURRENT_LIST_DIR}/sm4_ct_check.c)
  target_include_directories(sm4_ct_check PRIVATE ${LOCKFERN_VALGRIND_INCLUDE})
  target_link_libraries(sm4_ct_check PRIVATE sm OpenSSL::Crypto)
  add_test(NAME SM4.ConstantTime
           COMMAND ${LOCKFERN_VALGRIND} --quiet --error-exitcode=3 $<TARGET_FILE:sm4_ct_check>)
  add_test(NAME SM4.ConstantTimeCheckSeesTableLookups
           COMMAND ${LOCKFERN_VALGRIND} $<TARGET_FILE:sm4_ct_check> --leak)
  set_tests_properties(SM4.ConstantTimeCheckSeesTableLookups PROPERTIES
    PASS_REGULAR_EXPRESSION "Use of uninitialised value of size")
else()
  message(STATUS "valgrind or valgrind/memcheck.h not found: SM4's constant-time check is skipped")
endif()

# SM2's constant-time check: signing and decryption under memcheck with the
# private number marked undefined (sm2_ct_check.c). The SM2 sources are
# built into the program with LOCKFERN_CT_CHECK, so that the library itself
# carries no valgrind code. The second test shows that the check sees the
# Euclidean inverse that signing once used.
if(NOT LOCKFERN_SANITIZE AND LOCKFERN_VALGRIND AND LOCKFERN_VALGRIND_INCLUDE)
  add_executable(sm2_ct_check ${CMAKE_CURRENT_LIST_DIR}/sm2_ct_check.c
    ${CMAKE_SOURCE_DIR}/SM/sm2.c ${CMAKE_SOURCE_DIR}/SM/sm2_ecp.c ${CMAKE_SOURCE_DIR}/SM/sm2_scalar.c)
  target_compile_definitions(sm2_ct_check PRIVATE LOCKFERN_CT_CHECK)
  target_include_directories(sm2_ct_check PRIVATE ${LOCKFERN_VALGRIND_INCLUDE})
  target_link_libraries(sm2_ct_check PRIVATE sm OpenSSL::Crypto)
  add_test(NAME SM2.ConstantTime
           COMMAND ${LOCKFERN_VALGRIND} --quiet --error-exitcode=3
                   --suppressions=${CMAKE_CURRENT_LIST_DIR}/sm2_ct_check.supp $<TARGET_FILE:sm2_ct_check>)
  add_test(NAME SM2.ConstantTimeCheckSeesEuclid
           COMMAND ${LOCKFERN_VALGRIND} --suppressions=${CMAKE_CURRENT_LIST_DIR}/sm2_ct_check.supp
                   $<TARGET_FILE:sm2_ct_check> --euclid)
  set_tests_properties(SM2.ConstantTimeCheckSeesEuclid PROPERTIES
    PASS_REGULAR_EXPRESSION "Conditional jump or move depends on uninitialised value")
endif()
