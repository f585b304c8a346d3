# The image checks make their PNG and JPEG files with cairo and GdkPixbuf.
if(NOT TARGET PkgConfig::TEST_PIXBUF)
  pkg_check_modules(TEST_PIXBUF REQUIRED IMPORTED_TARGET GLOBAL cairo gdk-pixbuf-2.0)
endif()
target_link_libraries(${target} PRIVATE PkgConfig::TEST_PIXBUF)
