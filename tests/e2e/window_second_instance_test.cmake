# The holder of the installer's name and window.
add_dependencies(${target} test_helper_window_holder)
