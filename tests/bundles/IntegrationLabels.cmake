# Read by ctest after the discovered tests of bundles_tests: those against the Swift peer (named Swift...) carry the
# label integration as well as bundles.
foreach(test IN LISTS bundles_tests_TESTS)
  if(test MATCHES "^Swift")
    set_tests_properties("${test}" PROPERTIES LABELS "bundles;integration")
  endif()
endforeach()
