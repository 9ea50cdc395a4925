# Read by ctest after the discovered tests of objectstore_tests: those against the Swift peer (named Swift...)
# carry the label integration as well as objectstore.
foreach(test IN LISTS objectstore_tests_TESTS)
  if(test MATCHES "^Swift")
    set_tests_properties("${test}" PROPERTIES LABELS "objectstore;integration")
  endif()
endforeach()
