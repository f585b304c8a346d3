# The frame-buffer comparison reads the kit's snapshot back with cairo.
if(NOT TARGET PkgConfig::TEST_CAIRO)
  pkg_check_modules(TEST_CAIRO REQUIRED IMPORTED_TARGET GLOBAL cairo)
endif()
target_link_libraries(${target} PRIVATE PkgConfig::TEST_CAIRO)
add_dependencies(${target} test_helper_window_holder)
