// The shared library vireon_sdk has no code of its own: it is every object
// of vireon_sdk_static (see CMakeLists.txt).
