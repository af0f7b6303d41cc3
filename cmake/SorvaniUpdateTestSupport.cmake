# The updater's test support, shared by tests and benchmarks (and by the statistics tests): the
# fake build facts, the scripted loopback web server and the fake installer program.
include_guard(GLOBAL)
find_package(Qt6 REQUIRED COMPONENTS Network)
add_library(sorvani_fake_update_build STATIC
    "${PROJECT_SOURCE_DIR}/testkit/fake_update_build.h"
    "${PROJECT_SOURCE_DIR}/testkit/fake_update_build.cpp")
target_include_directories(sorvani_fake_update_build PUBLIC "${PROJECT_SOURCE_DIR}")
target_link_libraries(sorvani_fake_update_build PUBLIC Qt6::Core)
add_library(sorvani_test_update_server STATIC
    "${PROJECT_SOURCE_DIR}/testkit/update_server.h"
    "${PROJECT_SOURCE_DIR}/testkit/update_server.cpp")
target_include_directories(sorvani_test_update_server PUBLIC "${PROJECT_SOURCE_DIR}")
target_link_libraries(sorvani_test_update_server PUBLIC Qt6::Network)
add_executable(sorvani_fake_installer "${PROJECT_SOURCE_DIR}/tests/support/fake_installer.cpp")
target_link_libraries(sorvani_fake_installer PRIVATE sorvani_platform)
