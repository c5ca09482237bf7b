# A program that links the device layer and names nothing of it, watching
# its exit-handler registrations: the loader's instance must be built and
# destroyed there too.
add_executable(ukey_lifetime ${CMAKE_CURRENT_LIST_DIR}/lifetime/ukey_lifetime.cpp)
target_link_libraries(ukey_lifetime PRIVATE device ${CMAKE_DL_LIBS})
target_link_options(ukey_lifetime PRIVATE "LINKER:--wrap=__cxa_atexit")
set_target_properties(ukey_lifetime PROPERTIES
  ENABLE_EXPORTS ON
  RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
add_dependencies(${t} ukey_lifetime lockfernservice)
